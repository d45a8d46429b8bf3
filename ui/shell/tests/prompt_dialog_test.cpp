// The prompt dialog in the shell over the fake engine: offers and a
// conflict prompted one at a time in order, the offer's actions stacked in
// the dialog, a decision closing the prompt and sent, a vanished offer's
// prompt replaced by the next, actions disabled while another command
// runs, and a conflict over an unreadable file with two actions in a row.
#include <gtest/gtest.h>

#include <QQmlContext>
#include <QQuickItem>

#include <memory>
#include <string>

#include "../../app/tests/shell_fixture.hpp"
#include "shell_test_env.hpp"
#include "tarnuvo/ui/shell/shell_page.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"

namespace tarnuvo::ui {
namespace {

using testing::QuickKit;

const QByteArray kScene = R"(
  import QtQuick
  import Tarnuvo.App
  import "qrc:/tarnuvo/shell"
  Rectangle {
    color: Theme.background
    ShellView { anchors.fill: parent; shell: shellUnderTest }
  }
)";

struct Page {
  testing::FakeEngineApi engine;
  testing::FakeFiles files;
  testing::RecordingDesktop desktop;
  testing::RecordingClipboard clipboard;
  std::unique_ptr<ShellPage> page;

  Page() {
    testing::shellEnvironment();
    ShellCollaborators with;
    with.engine = &engine;
    with.files = &files;
    with.desktop = &desktop;
    with.clipboard = &clipboard;
    with.receive = &testing::shellEnvironment().receive;
    with.startUpdates = [] {};
    with.services = AppShellController::Services{};
    page = std::make_unique<ShellPage>(std::move(with));
  }
  bool start(DashboardSnapshot first) {
    engine.firstSnapshot = testing::share(std::move(first));
    bool done = false;
    page->start([&done] { done = true; });
    return testing::spinUntil([&] { return done; });
  }
};

DashboardSnapshot prompts(std::int64_t revision, std::vector<std::string> offers, std::vector<ConflictRequest> conflicts = {}) {
  DashboardSnapshot made = testing::snapshot(revision);
  for (auto& id : offers) made.incomingOffers.push_back(testing::offer(id));
  made.conflictRequests = std::move(conflicts);
  return made;
}

QPointF place(QuickKit& kit, const char* key) {
  QQuickItem* item = kit.find(QString::fromLatin1(key));
  return item == nullptr ? QPointF(-1, -1) : item->mapToScene(QPointF(0, 0));
}

::testing::AssertionResult showScene(QuickKit& kit, Page& page) {
  kit.engine().rootContext()->setContextProperty(QStringLiteral("shellUnderTest"), page.page.get());
  return kit.load(kScene);
}

TEST(PromptDialogTest, OffersThenTheConflictOneAtATimeWithTheDecisionSent) {
  Page page;
  ConflictRequest c{"C", "report.pdf", 0};
  ASSERT_TRUE(page.start(prompts(1, {"A", "B"}, {c})));
  QuickKit kit({960, 600});
  ASSERT_TRUE(showScene(kit, page));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("incoming-prompt-offer:A"); }));
  kit.settle();
  // In the dialog the offer's three actions always stack: Receive, Reject,
  // Block this device.
  const QPointF accept = place(kit, "prompt-accept");
  const QPointF reject = place(kit, "prompt-reject");
  const QPointF block = place(kit, "prompt-block");
  EXPECT_LT(accept.y(), reject.y());
  EXPECT_LT(reject.y(), block.y());
  EXPECT_EQ(accept.x(), block.x());
  EXPECT_TRUE(kit.screenshot(QStringLiteral("shell-offer-prompt"), QStringLiteral("light"), QStringLiteral("en")));

  page.engine.commandAnswer = testing::CommandAnswer(DashboardCommandResult{testing::share(prompts(2, {"B"}, {c})), {}});
  ASSERT_TRUE(kit.click("prompt-reject"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("incoming-prompt-offer:B"); }));
  EXPECT_EQ(page.engine.calls.back(), "decideIncoming 1 A");

  // B is withdrawn while shown: the conflict follows.
  page.engine.push(prompts(3, {}, {c}));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("incoming-prompt-conflict:C"); }));
  kit.settle();
  EXPECT_TRUE(kit.isShown("prompt-overwrite"));
  EXPECT_TRUE(kit.screenshot(QStringLiteral("shell-conflict-prompt"), QStringLiteral("light"), QStringLiteral("en")));
  ASSERT_TRUE(kit.click("prompt-skip"));
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("incoming-prompt-conflict:C"); }));
  EXPECT_EQ(page.engine.calls.back(), "decideConflict C");
  // Closed by a decision, it does not come back while still pending.
  testing::settle();
  kit.settle();
  EXPECT_FALSE(kit.isShown("incoming-prompt-conflict:C"));
}

TEST(PromptDialogTest, OfferActionsWaitWhileAnotherCommandRuns) {
  Page page;
  ASSERT_TRUE(page.start(prompts(1, {"A"})));
  QuickKit kit({960, 600});
  ASSERT_TRUE(showScene(kit, page));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("incoming-prompt-offer:A"); }));
  page.engine.commandAnswer.reset();  // the next command is held
  page.page->controller().refresh();
  ASSERT_TRUE(page.page->busy());
  kit.settle();
  for (const char* key : {"prompt-accept", "prompt-reject", "prompt-block"}) {
    EXPECT_FALSE(kit.property(QString::fromLatin1(key), "enabled").toBool()) << key;
  }
  // A decision taken now is refused and the prompt stays.
  EXPECT_FALSE(page.page->acceptFromPrompt(QStringLiteral("A")));
  EXPECT_FALSE(page.page->decideOffer(QStringLiteral("A"), QStringLiteral("reject")));
  kit.settle();
  EXPECT_TRUE(kit.isShown("incoming-prompt-offer:A"));

  page.engine.answerHeld(DashboardCommandResult{testing::share(prompts(2, {"A"})), {}});
  ASSERT_TRUE(kit.waitUntil([&] { return kit.property("prompt-accept", "enabled").toBool(); }));
  page.engine.commandAnswer = testing::CommandAnswer(DashboardCommandResult{testing::share(prompts(3, {})), {}});
  ASSERT_TRUE(kit.click("prompt-accept"));
  ASSERT_TRUE(kit.waitUntil([&] { return page.page->openDetailsId() == QStringLiteral("A"); }));
  // The last command (the details page that opened watches the transfer).
  std::vector<std::string> commands = page.engine.calls;
  std::erase_if(commands, [](const std::string& call) { return call.starts_with("watchTransferDetails"); });
  EXPECT_EQ(commands.back(), "decideIncoming 0 A");
  EXPECT_EQ(page.page->selectedTab(), DashboardTab::receive);
}

TEST(PromptDialogTest, AnUnreadableExistingFileGivesTwoActionsInARow) {
  Page page;
  ASSERT_TRUE(page.start(prompts(1, {}, {ConflictRequest{"C", "notes.txt", 1}})));
  QuickKit kit({960, 600});
  ASSERT_TRUE(showScene(kit, page));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("incoming-prompt-conflict:C"); }));
  kit.settle();
  EXPECT_FALSE(kit.isShown("prompt-overwrite"));
  const QPointF keep = place(kit, "prompt-keep-both");
  const QPointF skip = place(kit, "prompt-skip");
  EXPECT_EQ(keep.y(), skip.y());
  // The primary action at the trailing end.
  EXPECT_GT(keep.x(), skip.x());
  // An overwrite asked for all the same is refused, and the prompt stays.
  const auto calls = page.engine.calls.size();
  EXPECT_FALSE(page.page->decideConflict(QStringLiteral("C"), QStringLiteral("overwrite")));
  EXPECT_EQ(page.engine.calls.size(), calls);
  kit.settle();
  EXPECT_TRUE(kit.isShown("incoming-prompt-conflict:C"));
}

}  // namespace
}  // namespace tarnuvo::ui
