// The prompt dialog in the shell over the fake engine: it hosts the
// receive page's offer and conflict cards in dialog form, so each kind of
// offer shows its title, preview and size-and-sender line and a conflict
// its name and help line, names cleaned of bidi controls; offers and a
// conflict prompted one at a time in order, the offer's actions stacked in
// the dialog, a decision closing the prompt and sent, a vanished offer's
// prompt replaced by the next, actions disabled while another command
// runs, a conflict over an unreadable file with two actions in a row, the
// sender's remark followed at once; screenshots of both kinds.
#include <gtest/gtest.h>

#include <QQmlContext>
#include <QQuickItem>

#include <memory>
#include <string>

#include "../../app/tests/shell_fixture.hpp"
#include "shell_test_env.hpp"
#include "tarnuvo/ui/features/receive_cards.hpp"
#include "tarnuvo/ui/shell/shell_page.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"

namespace tarnuvo::ui {
namespace {

using testing::QuickKit;

// The page holds raw pointers to the four fakes, so they are declared before it: members are
// destroyed in reverse order, and the page goes first while its collaborators still exist.
struct Page {
  testing::FakeEngineApi engine;
  testing::FakeFiles files;
  testing::RecordingDesktop desktop;
  testing::RecordingClipboard clipboard;
  std::unique_ptr<ShellPage> page;

  Page() {
    testing::ShellEnvironment& env = testing::shellEnvironment();
    // The preferences and the device store come from the shared environment, not from this struct,
    // so what a test writes into the store outlives its page and has to be taken back by that
    // test.
    env.devices.initialize();
    ShellCollaborators with;
    with.engine = &engine;
    with.files = &files;
    with.desktop = &desktop;
    with.clipboard = &clipboard;
    with.receive = &env.receive;
    with.devices = &env.devices;
    with.startUpdates = [] {};
    with.services = AppShellController::Services{};
    page = std::make_unique<ShellPage>(std::move(with));
  }
  // Puts the first snapshot into the fake engine before starting the page, then runs the event
  // loop until the start callback has come. The result is false if it did not come, so callers
  // assert on it.
  bool start(DashboardSnapshot first) {
    engine.firstSnapshot = testing::share(std::move(first));
    bool done = false;
    page->start([&done] { done = true; });
    return testing::spinUntil([&done] { return done; });
  }
};

// Builds on the plain fixture snapshot and replaces only its offers and conflicts. Tests raise the
// revision with each further snapshot they hand to the engine.
DashboardSnapshot prompts(std::int64_t revision, std::vector<IncomingOffer> offers,
                          std::vector<ConflictRequest> conflicts = {}) {
  DashboardSnapshot made = testing::snapshot(revision);
  made.incomingOffers = std::move(offers);
  made.conflictRequests = std::move(conflicts);
  return made;
}

// The same from bare ids, for tests that do not care what an offer holds. Callers spell out the
// vector's type because an empty pair of braces would fit both overloads equally well.
DashboardSnapshot prompts(std::int64_t revision, std::vector<std::string> offers,
                          std::vector<ConflictRequest> conflicts = {}) {
  std::vector<IncomingOffer> made;
  for (auto& id : offers) made.push_back(testing::offer(id));
  // The argument is now a vector of offers, so this picks the overload above and does not call
  // itself.
  return prompts(revision, std::move(made), std::move(conflicts));
}

// Gives the item's top left corner in scene coordinates, so that items with different parents can
// be compared. A missing item gives (-1, -1), and two missing ones therefore look aligned; the
// tests pair each equality with a strict comparison, which fails in that case.
QPointF place(QuickKit& kit, const QString& key) {
  QQuickItem* item = kit.find(key);
  return item == nullptr ? QPointF(-1, -1) : item->mapToScene(QPointF(0, 0));
}

QString textOf(QuickKit& kit, const QString& key) { return kit.property(key, "text").toString(); }

::testing::AssertionResult showScene(QuickKit& kit, Page& page) {
  // The property is set before the scene loads, so that its bindings find the page when they are
  // first evaluated. The context does not own the page: tests declare the Page before the
  // QuickKit, which is then destroyed first.
  kit.engine().rootContext()->setContextProperty(QStringLiteral("shellUnderTest"), page.page.get());
  return kit.load(testing::kMirroredShellScene);
}

// The sender of each offer made by offerOf. A remark stored under this key therefore changes the
// name shown for all of them.
const std::string kPeerKey = "0123456789abcdef0123456789abcdef";

// Leaves the text and clipboard flags and the preview at their defaults; a test that wants a text
// offer sets them on the result.
IncomingOffer offerOf(std::string id, std::string peerName, std::string itemName, std::int64_t count,
                      std::int64_t bytes) {
  IncomingOffer made;
  made.id = std::move(id);
  made.peerName = std::move(peerName);
  made.peerId = kPeerKey;
  made.itemName = std::move(itemName);
  made.itemCount = count;
  made.totalBytes = bytes;
  return made;
}

// Each offer is checked twice: against offerCardView, so that dialog and card cannot drift apart,
// and against a literal fragment, so that a mistake shared by both is still noticed.
TEST(PromptDialogTest, EachKindShowsWhatItsCardShowsWithNamesCleaned) {
  const l10n::AppLocalizations en = l10n::catalogueFor(l10n::CatalogueLocale::en);
  IncomingOffer folder = offerOf("f", "Ann", "Holiday", 3, 5 * 1024 * 1024);
  IncomingOffer single = offerOf("s", "Ann", "report.pdf", 1, 2048);
  IncomingOffer text = offerOf("t", "Ann", "note.txt", 1, 11);
  text.isText = true;
  text.textPreview = "hello there";
  IncomingOffer clip = offerOf("c", "Ann", "clip.txt", 1, 5);
  // Flagged as text but given no preview, so this case also covers a text offer whose preview line
  // must stay hidden.
  clip.isText = clip.isClipboard = true;
  // A name that would read as a PDF if its right-to-left override stayed.
  IncomingOffer spoofed = offerOf("x", "Ann\u202Egpj.exe", "invoice\u202Efdp.exe", 1, 100);
  struct Case {
    IncomingOffer offer;
    QString title;     // what the title holds
    QString preview;   // empty: no preview line
  };
  const Case cases[] = {
      {folder, QStringLiteral("(3 files)"), {}},
      {single, QStringLiteral("report.pdf"), {}},
      {text, QStringLiteral("Text"), QStringLiteral("hello there")},
      {clip, QStringLiteral("Clipboard text"), {}},
      {spoofed, QStringLiteral("invoicefdp.exe"), {}},
  };
  // A new page and scene for each case, so that a prompt closed or shown in one round has no say
  // in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offer.id);
    Page page;
    ASSERT_TRUE(page.start(prompts(1, std::vector<IncomingOffer>{c.offer})));
    QuickKit kit({960, 600});
    ASSERT_TRUE(showScene(kit, page));
    const QString id = QString::fromStdString(c.offer.id);
    // The dialog's key ends in the prompt's queue key, kind and id together, which keeps an offer
    // and a conflict with the same id apart.
    ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown(QStringLiteral("incoming-prompt-offer:") + id); }));
    kit.settle();
    // The expected texts are made with the same device store the page uses, because the sender's
    // name may be replaced by a remark from there.
    const OfferCardView card = offerCardView(c.offer, en, &testing::shellEnvironment().devices);
    const QString title = textOf(kit, QStringLiteral("prompt-incoming-") + id + QStringLiteral("-title"));
    const QString line = textOf(kit, QStringLiteral("prompt-offer-line-") + id);
    EXPECT_EQ(title, card.title);
    EXPECT_TRUE(title.contains(c.title)) << title.toStdString();
    EXPECT_EQ(line, card.line);
    // This holds for the spoofed sender too: without its override character the name reads
    // "Anngpj.exe", so the line still contains "From Ann".
    EXPECT_TRUE(line.contains(QStringLiteral("From Ann"))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral(" \u00B7 "))) << line.toStdString();
    // In the spoofed case the file name feeds the title and the peer name feeds the line, so both
    // have to be searched for the override character.
    for (const QString& shown : {title, line}) {
      EXPECT_FALSE(shown.contains(QChar(0x202E))) << shown.toStdString();
    }
    // Checked in both directions: the preview line must appear when a text is expected and must be
    // absent otherwise, not just empty.
    EXPECT_EQ(kit.isShown(QStringLiteral("prompt-offer-preview-") + id), !c.preview.isEmpty());
    if (!c.preview.isEmpty()) {
      EXPECT_EQ(textOf(kit, QStringLiteral("prompt-offer-preview-") + id), c.preview);
    }
  }

  // A conflict: its file name, cleaned, and the help line of its reason.
  for (std::int64_t reason : {0, 1}) {
    SCOPED_TRACE(reason);
    Page page;
    ASSERT_TRUE(page.start(prompts(1, std::vector<IncomingOffer>{}, {ConflictRequest{"C", "report\u202Efdp.exe", reason}})));
    QuickKit kit({960, 600});
    ASSERT_TRUE(showScene(kit, page));
    ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("incoming-prompt-conflict:C"); }));
    kit.settle();
    EXPECT_EQ(textOf(kit, "prompt-conflict-request-C-title"), QStringLiteral("reportfdp.exe"));
    EXPECT_EQ(textOf(kit, "prompt-conflict-help-C"),
              QString::fromUtf8(reason == 1 ? en.conflictHelpUnreadable() : en.conflictHelp()));
  }
}

// Walks the queue through the three ways a prompt can end here: A is rejected, B is withdrawn by a
// new snapshot, and C is decided but stays pending.
TEST(PromptDialogTest, OffersThenTheConflictOneAtATimeWithTheDecisionSent) {
  Page page;
  ConflictRequest c{"C", "report.pdf", 0};
  ASSERT_TRUE(page.start(prompts(1, std::vector<std::string>{"A", "B"}, {c})));
  QuickKit kit({960, 600});
  ASSERT_TRUE(showScene(kit, page));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("incoming-prompt-offer:A"); }));
  kit.settle();
  // In the dialog the offer's three actions always stack: Receive, Reject,
  // Block this device, each as wide as the others.
  const QPointF accept = place(kit, "prompt-accept-A");
  const QPointF reject = place(kit, "prompt-reject-A");
  const QPointF block = place(kit, "prompt-block-A");
  // Strictly growing y values show a column and its order; the equal x and width below show that
  // its first and last buttons line up.
  EXPECT_LT(accept.y(), reject.y());
  EXPECT_LT(reject.y(), block.y());
  EXPECT_EQ(accept.x(), block.x());
  EXPECT_EQ(kit.property("prompt-accept-A", "width"), kit.property("prompt-block-A", "width"));

  // Has to be in place before the click, since the fake answers the decision with it. The answer
  // no longer lists A, so B is the first prompt left.
  page.engine.commandAnswer =
      testing::CommandAnswer(DashboardCommandResult{testing::share(prompts(2, std::vector<std::string>{"B"}, {c})), {}});
  ASSERT_TRUE(kit.click("prompt-reject-A"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("incoming-prompt-offer:B"); }));
  // The number in the recorded call is the decision: these tests see 0 after accepting, 1 after
  // rejecting and 2 after blocking.
  EXPECT_EQ(page.engine.calls.back(), "decideIncoming 1 A");

  // B is withdrawn while shown: the conflict follows.
  page.engine.push(prompts(3, std::vector<std::string>{}, {c}));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("incoming-prompt-conflict:C"); }));
  kit.settle();
  EXPECT_TRUE(kit.isShown("prompt-overwrite-conflict-C"));
  // Revisions 2 and 3 both list C, so no snapshot takes this prompt away; it can only disappear
  // because of the decision.
  ASSERT_TRUE(kit.click("prompt-skip-conflict-C"));
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("incoming-prompt-conflict:C"); }));
  EXPECT_EQ(page.engine.calls.back(), "decideConflict C");
  // Closed by a decision, it does not come back while still pending.
  testing::settle();
  // The queue syncs on a later frame, so a prompt that wrongly came back would need some time to
  // show. Checking without settling first would pass too early.
  kit.settle();
  EXPECT_FALSE(kit.isShown("incoming-prompt-conflict:C"));
}

// Blocking takes two clicks: the first only opens a question inside the prompt, and the command
// goes out when that question is confirmed.
TEST(PromptDialogTest, BlockingAsksFirstAndCancellingKeepsThePrompt) {
  Page page;
  ASSERT_TRUE(page.start(prompts(1, std::vector<std::string>{"A"})));
  QuickKit kit({960, 600});
  ASSERT_TRUE(showScene(kit, page));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("incoming-prompt-offer:A"); }));
  kit.settle();
  // Counted after the prompt is up, so that calls made during start-up do not disturb the
  // comparison below.
  const auto calls = page.engine.calls.size();
  ASSERT_TRUE(kit.click("prompt-block-A"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("prompt-cancel-block-A"); }));
  EXPECT_TRUE(textOf(kit, "prompt-block-message-A").contains(QStringLiteral("Peer of A")));
  ASSERT_TRUE(kit.click("prompt-cancel-block-A"));
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("prompt-cancel-block-A"); }));
  // An unchanged count shows that neither opening the question nor cancelling it reached the
  // engine.
  EXPECT_EQ(page.engine.calls.size(), calls);
  EXPECT_TRUE(kit.isShown("incoming-prompt-offer:A"));

  page.engine.commandAnswer = testing::CommandAnswer(DashboardCommandResult{testing::share(prompts(2, std::vector<std::string>{})), {}});
  // The same button is used again, which also shows that cancelling brought the prompt back to a
  // state where it can be decided.
  ASSERT_TRUE(kit.click("prompt-block-A"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("prompt-confirm-block-A"); }));
  ASSERT_TRUE(kit.click("prompt-confirm-block-A"));
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("incoming-prompt-offer:A"); }));
  EXPECT_EQ(page.engine.calls.back(), "decideIncoming 2 A");
}

// Holds a refresh open to keep the page busy, checks that the offer can be decided neither by
// button nor by direct call, then lets the refresh finish and accepts.
TEST(PromptDialogTest, OfferActionsWaitWhileAnotherCommandRuns) {
  Page page;
  ASSERT_TRUE(page.start(prompts(1, std::vector<std::string>{"A"})));
  QuickKit kit({960, 600});
  ASSERT_TRUE(showScene(kit, page));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("incoming-prompt-offer:A"); }));
  page.engine.commandAnswer.reset();  // the next command is held
  page.page->controller().refresh();
  // The checks below mean nothing unless the refresh is really still running, so this stops the
  // test if it is not.
  ASSERT_TRUE(page.page->busy());
  kit.settle();
  for (const char* key : {"prompt-accept-A", "prompt-reject-A", "prompt-block-A"}) {
    EXPECT_FALSE(kit.property(QString::fromLatin1(key), "enabled").toBool()) << key;
  }
  // A decision taken now is refused and the prompt stays.
  EXPECT_FALSE(page.page->acceptFromPrompt(QStringLiteral("A")));
  // Calling the page directly goes around the disabled buttons, so this tests the page's own
  // refusal and not the look of the dialog.
  EXPECT_FALSE(page.page->decideOffer(QStringLiteral("A"), QStringLiteral("reject")));
  kit.settle();
  EXPECT_TRUE(kit.isShown("incoming-prompt-offer:A"));

  // The answer still lists A. The prompt therefore remains the same one, and only the end of the
  // busy state can enable its buttons.
  page.engine.answerHeld(DashboardCommandResult{testing::share(prompts(2, std::vector<std::string>{"A"})), {}});
  ASSERT_TRUE(kit.waitUntil([&] { return kit.property("prompt-accept-A", "enabled").toBool(); }));
  page.engine.commandAnswer = testing::CommandAnswer(DashboardCommandResult{testing::share(prompts(3, std::vector<std::string>{})), {}});
  ASSERT_TRUE(kit.click("prompt-accept-A"));
  // Accepting opens the details page under the offer's own id, switches to the receive tab and
  // closes the prompt; the checks after this cover all three.
  ASSERT_TRUE(kit.waitUntil([&] { return page.page->openDetailsId() == QStringLiteral("A"); }));
  // The last command (the details page that opened watches the transfer).
  std::vector<std::string> commands = page.engine.calls;
  std::erase_if(commands, [](const std::string& call) { return call.starts_with("watchTransferDetails"); });
  EXPECT_EQ(commands.back(), "decideIncoming 0 A");
  EXPECT_EQ(page.page->selectedTab(), DashboardTab::receive);
  EXPECT_FALSE(kit.isShown("incoming-prompt-offer:A"));
}

TEST(PromptDialogTest, AnUnreadableExistingFileGivesTwoActionsInARow) {
  Page page;
  ASSERT_TRUE(page.start(prompts(1, std::vector<std::string>{}, {ConflictRequest{"C", "notes.txt", 1}})));
  QuickKit kit({960, 600});
  ASSERT_TRUE(showScene(kit, page));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("incoming-prompt-conflict:C"); }));
  kit.settle();
  // The button must not exist at all; one that is merely hidden would still be found.
  EXPECT_EQ(kit.find("prompt-overwrite-conflict-C"), nullptr);
  const QPointF keep = place(kit, "prompt-rename-conflict-C");
  const QPointF skip = place(kit, "prompt-skip-conflict-C");
  // Equal y values mean one row, unlike the offer's stacked actions. With both buttons missing
  // this would hold as well, and the comparison of x is what fails then.
  EXPECT_EQ(keep.y(), skip.y());
  // The primary action at the trailing end.
  EXPECT_GT(keep.x(), skip.x());
  // An overwrite asked for all the same is refused, and the prompt stays.
  const auto calls = page.engine.calls.size();
  // Goes past the dialog, which has no such button, to the page itself. The unchanged call count
  // shows the refusal happens before the engine is asked.
  EXPECT_FALSE(page.page->decideConflict(QStringLiteral("C"), QStringLiteral("overwrite")));
  EXPECT_EQ(page.engine.calls.size(), calls);
  kit.settle();
  EXPECT_TRUE(kit.isShown("incoming-prompt-conflict:C"));
}

TEST(PromptDialogTest, TheSendersRemarkShowsAtOnceAndAVanishedOfferKeepsItsCard) {
  testing::ShellEnvironment& env = testing::shellEnvironment();
  Page page;
  // Comes after the Page because its constructor is what initializes the store.
  ASSERT_TRUE(testing::spinUntil([&] { return env.devices.isLoaded(); }));
  IncomingOffer offer = offerOf("A", "Ann", "report.pdf", 1, 10);
  ASSERT_TRUE(page.start(prompts(1, std::vector<IncomingOffer>{offer}, {ConflictRequest{"C", "x.txt", 0}})));
  QuickKit kit({960, 600});
  ASSERT_TRUE(showScene(kit, page));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("incoming-prompt-offer:A"); }));
  EXPECT_TRUE(textOf(kit, "prompt-offer-line-A").contains(QStringLiteral("From Ann")));
  // No new snapshot: only the store changes.
  ASSERT_TRUE(env.devices.setRemark(QString(), QString::fromStdString(kPeerKey), QStringLiteral("Desk")));
  ASSERT_TRUE(kit.waitUntil([&] { return textOf(kit, "prompt-offer-line-A").contains(QStringLiteral("From Desk")); }));
  // Takes the remark back. The store is shared between tests, and others use offers with the same
  // peer key and expect "From Ann".
  env.devices.setRemark(QString(), QString::fromStdString(kPeerKey), QString());

  // The offer leaves the snapshot while its prompt is up: until the shell
  // closes it, the card keeps what it showed instead of going blank.
  page.engine.push(prompts(2, std::vector<IncomingOffer>{}, {ConflictRequest{"C", "x.txt", 0}}));
  // Waits for the controller's revision and not for the dialog, because the check that follows is
  // about the short time between the snapshot's arrival and the queue's next sync.
  ASSERT_TRUE(testing::spinUntil([&] { return page.page->controller().snapshot()->revision == 2; }));
  EXPECT_EQ(textOf(kit, "prompt-incoming-A-title"), QStringLiteral("report.pdf"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("incoming-prompt-conflict:C"); }));
}

// Two themes by three languages by three prompts give 18 images. Nothing compares them here; the
// test fails only if a prompt does not appear or an image is not saved.
TEST(PromptDialogTest, ScreenshotsOfBothKindsInBothThemesAndThreeLanguages) {
  struct Language {
    l10n::CatalogueLocale locale;
    const char* name;
  };
  IncomingOffer folder = offerOf("A", "Ann's laptop", "Holiday photos", 12, 48 * 1024 * 1024);
  IncomingOffer text = offerOf("T", "Ann's laptop", "note.txt", 1, 42);
  text.isText = true;
  text.textPreview = "The meeting moved to 3 pm, room 4.";
  for (bool dark : {false, true}) {
    for (const Language& language : {Language{l10n::CatalogueLocale::en, "en"},
                                     Language{l10n::CatalogueLocale::en_XA, "en_XA"},
                                     Language{l10n::CatalogueLocale::ar, "ar"}}) {
      SCOPED_TRACE(::testing::Message() << (dark ? "dark " : "light ") << language.name);
      const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
      const QString locale = QString::fromLatin1(language.name);
      // Declared before the page and the scene, so that both are created under this theme and
      // language and are gone before the look is.
      testing::Look look(dark, language.locale);
      Page page;
      ASSERT_TRUE(page.start(prompts(1, std::vector<IncomingOffer>{folder, text},
                                     {ConflictRequest{"C", "quarterly report.pdf", 1}})));
      QuickKit kit({960, 600});
      ASSERT_TRUE(showScene(kit, page));
      struct Shot {
        const char* key;
        const char* screen;
        const char* close;
      };
      // The order has to be the queue's own, offers before conflicts, since each round waits for
      // the prompt that the previous close let through. The conflict uses reason 1 and so shows
      // its two-action form.
      for (const Shot& shot : {Shot{"incoming-prompt-offer:A", "shell-offer-prompt", "prompt-reject-A"},
                               Shot{"incoming-prompt-offer:T", "shell-text-prompt", "prompt-reject-T"},
                               Shot{"incoming-prompt-conflict:C", "shell-conflict-prompt", nullptr}}) {
        ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown(QString::fromLatin1(shot.key)); }));
        kit.settle();
        EXPECT_TRUE(kit.screenshot(QString::fromLatin1(shot.screen), theme, locale));
        // Closes the prompt without deciding it, so no command is sent. The offer stays pending,
        // but a closed prompt is not offered again and the next one opens. After the last shot
        // nothing is waited for, hence its null.
        if (shot.close != nullptr) page.page->promptQueue().closeActive();
      }
    }
  }
}

}  // namespace
}  // namespace tarnuvo::ui
