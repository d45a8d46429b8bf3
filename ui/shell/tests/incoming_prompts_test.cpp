// The prompt queue over the shell controller and a frame pump: the order
// of offers and conflicts, one sync per frame, a vanished prompt closed and
// the next opened, a closed prompt not coming back while pending; and the
// texts of incoming notifications.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "../../app/tests/shell_fixture.hpp"
#include "tarnuvo/ui/shell/incoming_prompts.hpp"

namespace tarnuvo::ui {
namespace {

using testing::offer;
using testing::snapshot;

ConflictRequest conflict(std::string id) {
  ConflictRequest made;
  made.id = std::move(id);
  return made;
}

DashboardSnapshot withPrompts(std::int64_t revision, std::vector<std::string> offers,
                              std::vector<std::string> conflicts = {}) {
  DashboardSnapshot made = snapshot(revision);
  for (auto& id : offers) made.incomingOffers.push_back(offer(id));
  for (auto& id : conflicts) made.conflictRequests.push_back(conflict(id));
  return made;
}

// The controller with a queue whose frames the test draws.
struct Queue {
  testing::Shell shell;
  std::vector<std::function<void()>> frame;
  PromptQueue queue{shell.controller, [this](std::function<void()> run) { frame.push_back(std::move(run)); }};

  // Draws one frame: runs what waited for it.
  void drawFrame() {
    auto due = std::move(frame);
    frame.clear();
    for (auto& run : due) run();
  }
  std::string active() const { return queue.active() ? queue.active()->queueKey() : std::string("none"); }
};

TEST(IncomingPromptsTest, PendingListsOffersThenConflictsInTheEnginesOrder) {
  EXPECT_TRUE(IncomingPrompt::pending(nullptr).empty());
  DashboardSnapshot made = withPrompts(1, {"A", "B"}, {"C", "A"});
  made.missedOffers.push_back(offer("remembered"));
  std::vector<std::string> keys;
  for (const auto& prompt : IncomingPrompt::pending(testing::share(made))) keys.push_back(prompt.queueKey());
  EXPECT_EQ(keys, (std::vector<std::string>{"offer:A", "offer:B", "conflict:C", "conflict:A"}));
}

TEST(IncomingPromptsTest, OnePromptPerFrameInOrderAndAVanishedOneMakesWayForTheNext) {
  Queue q;
  ASSERT_TRUE(q.shell.start(withPrompts(1, {"A", "B"}, {"C"})));
  // Start-up's changes folded into one sync on the next frame.
  EXPECT_EQ(q.frame.size(), 1u);
  q.drawFrame();
  EXPECT_EQ(q.active(), "offer:A");

  q.queue.closeActive();  // the user decided
  EXPECT_EQ(q.active(), "none");
  q.drawFrame();
  EXPECT_EQ(q.active(), "offer:B");

  // B is withdrawn while its prompt is open: the same sync closes it and
  // opens C, which the sync its closing scheduled keeps.
  q.shell.stream(withPrompts(2, {"A"}, {"C"}));
  q.drawFrame();
  EXPECT_EQ(q.active(), "conflict:C");
  q.drawFrame();
  EXPECT_EQ(q.active(), "conflict:C");

  // A closed prompt stays closed while it is pending; once gone and back,
  // it is prompted again.
  q.queue.closeActive();
  q.drawFrame();
  EXPECT_EQ(q.active(), "none");
  q.shell.stream(withPrompts(3, {}, {}));
  q.drawFrame();
  q.shell.stream(withPrompts(4, {"A"}));
  q.drawFrame();
  EXPECT_EQ(q.active(), "offer:A");
}

TEST(IncomingPromptsTest, ManyChangesWithinAFrameGiveOneSync) {
  Queue q;
  ASSERT_TRUE(q.shell.start(withPrompts(1, {})));
  q.drawFrame();
  q.shell.stream(withPrompts(2, {"A"}));
  q.shell.stream(withPrompts(3, {"A", "B"}));
  q.shell.stream(withPrompts(4, {"B"}));
  EXPECT_EQ(q.frame.size(), 1u);
  q.drawFrame();
  EXPECT_EQ(q.active(), "offer:B");
  EXPECT_EQ(q.queue.shownKeys(), (std::set<std::string>{"offer:B"}));
}

TEST(IncomingPromptsTest, NotificationTexts) {
  const l10n::AppLocalizations en = l10n::catalogueFor(l10n::CatalogueLocale::en);
  const std::string name48(48, 'x');
  const std::string name49(49, 'y');
  struct Case {
    std::string given;
    std::string expected;
  };
  for (const Case& c : {Case{name48, name48}, Case{name49, std::string(47, 'y') + "\u2026"},
                        Case{"\t\r\n \t", "Tarnuvo"}, Case{"", "Tarnuvo"}, Case{" Ann\r\n\tLee ", "Ann Lee"},
                        Case{std::string(48, 'a') + "\u00e9", std::string(47, 'a') + "\u2026"},
                        Case{"\u00e9" + std::string(47, 'b'), "\u00e9" + std::string(47, 'b')},
                        // Bidi controls would make "invoice\u202Efdp.exe" read as a PDF.
                        Case{"invoice\u202Efdp.exe", "invoicefdp.exe"},
                        Case{"\u2067Ann\u2069 \u202ALee\u202C", "Ann Lee"}, Case{"\u202E\u2066\t", "Tarnuvo"},
                        Case{std::string(47, 'c') + "\u202Ed", std::string(47, 'c') + "d"}}) {
    EXPECT_EQ(notificationSenderName(c.given, en), c.expected) << c.given;
  }

  IncomingNotificationEvent files{IncomingNotificationKind::offer, "o1", "Ann", "peer", 0, false};
  EXPECT_EQ(incomingNotificationText(files, "Ann", en),
            (NotificationText{std::string(en.incomingNotificationTitle()), en.incomingNotificationFilesBody("Ann", 1)}));
  // The body carries the cleaned name, whatever the kind.
  for (bool isText : {false, true}) {
    IncomingNotificationEvent event{IncomingNotificationKind::offer, "o3", "x", "peer", 2, isText};
    const auto shown = incomingNotificationText(event, "invoice\u202Efdp.exe", en);
    ASSERT_TRUE(shown.has_value());
    EXPECT_NE(shown->body.find("invoicefdp.exe"), std::string::npos) << shown->body;
    EXPECT_EQ(shown->body.find("\u202E"), std::string::npos) << shown->body;
  }
  IncomingNotificationEvent text{IncomingNotificationKind::offer, "o2", "Ann", "peer", 1, true};
  EXPECT_EQ(incomingNotificationText(text, "Remark", en)->body, en.incomingNotificationTextBody("Remark"));
  IncomingNotificationEvent automatic{IncomingNotificationKind::autoReceive, "t1", "Ann", "peer", 3, false};
  EXPECT_EQ(incomingNotificationText(automatic, "Ann", en),
            (NotificationText{std::string(en.incomingAutoReceiveNotificationTitle()),
                              en.incomingAutoReceiveNotificationFilesBody("Ann", 3)}));
  EXPECT_EQ(incomingNotificationText({IncomingNotificationKind::cancel, "o1", "", "", 0, false}, "", en), std::nullopt);
}

}  // namespace
}  // namespace tarnuvo::ui
