// The diagnostics dialog in a window over a fake shell: the no-events text,
// lines that follow the snapshots, the fixed storage report, Copy all, the
// feedback dialog opened from it, long lines, and screenshots.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QFont>
#include <QGuiApplication>
#include <QQuickItem>

#include "fake_shell.hpp"
#include "features_test_env.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"
#include "tarnuvo/ui/testing/clipboard_host.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"

namespace tarnuvo::ui {
namespace {

using testing::environment;
using testing::FakeShell;
using testing::QuickKit;

// fixedLines is pasted into the dialog's body as QML source, so it must be a complete property
// binding, or empty to leave the dialog following the live snapshots.
QByteArray diagnosticsScene(const char* fixedLines) {
  return QByteArray(R"(
    import QtQuick
    import Tarnuvo.App
    import Tarnuvo.Features
    Rectangle {
      id: root
      color: Theme.background
      property alias dialog: dialog
      property ShellDialogSeams seams
      property int finished: 0
      DiagnosticsDialog {
        id: dialog
        seams: root.seams
        )") + fixedLines + R"(
        onNotice: (text) => snack.show(text)
        onFinished: root.finished += 1
      }
      SnackBar { id: snack }
    }
  )";
}

// Joins three controlled parts: the shell publishes snapshots, the manual clock decides when the
// Copied label ends, and the clipboard host can refuse a write.
class DiagnosticsDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en));
    // The uploads live in the environment shared between tests, so leftovers would break the
    // checks on their count and on uploads[0].
    environment().uploads.clear();
    UiClock::setCurrent(&clock_);
  }
  void TearDown() override { UiClock::setCurrent(nullptr); }

  ::testing::AssertionResult open(QuickKit& kit, const char* fixedLines = "") {
    auto loaded = kit.load(diagnosticsScene(fixedLines));
    if (!loaded) return loaded;
    kit.root()->setProperty("seams", QVariant::fromValue(&shell_.seams));
    QMetaObject::invokeMethod(dialogOf(kit), "open");
    return kit.waitUntil([&] { return dialogOf(kit)->property("opened").toBool(); }, testing::kDefaultWaitMs,
                         "the dialog's opening");
  }
  static QObject* dialogOf(QuickKit& kit) { return kit.root()->property("dialog").value<QObject*>(); }
  static QObject* feedbackOf(QuickKit& kit) { return dialogOf(kit)->property("feedback").value<QObject*>(); }
  static QString text(QuickKit& kit, const QString& key) { return kit.property(key, "text").toString(); }
  // Collects the line texts by index from 0 and stops at the first missing item. With two lines it
  // finds 0 and 1, fails on 2 and returns both; lines after a gap would not be seen.
  static QStringList shownLines(QuickKit& kit) {
    QStringList lines;
    for (int i = 0;; ++i) {
      QQuickItem* line = kit.find(QStringLiteral("diagnostics-line-%1").arg(i));
      if (!line) return lines;
      lines << line->property("text").toString();
    }
  }

  ManualUiClock clock_;
  FakeShell shell_;
  testing::ClipboardHostStandIn clipboardHost_;
};

TEST_F(DiagnosticsDialogTest, NoEventsBeforeTheFirstSnapshotThenTheLinesFollowEverySnapshot) {
  QuickKit kit(QSize(720, 800));
  ASSERT_TRUE(open(kit));
  EXPECT_TRUE(kit.isShown(QStringLiteral("diagnostics-empty")));
  EXPECT_EQ(text(kit, QStringLiteral("diagnostics-empty")), QStringLiteral("No routing or session events yet."));
  // Copy all with nothing shown copies the empty text.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  // The clipboard holds other text beforehand, so finding it empty proves that the press really
  // wrote.
  ASSERT_TRUE(kit.click(QStringLiteral("copy-diagnostics")));
  EXPECT_TRUE(kit.waitUntil([&] { return QGuiApplication::clipboard()->text() == QString(); }));

  // The second line contains markup on purpose. Its text property would read the same if it were
  // rendered as bold, so the text format is checked as well.
  shell_.publish({"engine started", "discovery <b>ready</b>"});
  kit.settle();
  EXPECT_FALSE(kit.isShown(QStringLiteral("diagnostics-empty")));
  EXPECT_EQ(shownLines(kit), QStringList({QStringLiteral("engine started"), QStringLiteral("discovery <b>ready</b>")}));
  EXPECT_EQ(kit.property(QStringLiteral("diagnostics-line-1"), "textFormat").toInt(), Qt::PlainText);
  EXPECT_EQ(kit.property(QStringLiteral("diagnostics-line-0"), "font").value<QFont>().family(),
            QStringLiteral("monospace"));

  // A snapshot carries the whole list, not just the new lines: three published lines must give
  // three shown, not five.
  shell_.publish({"engine started", "discovery <b>ready</b>", "session 3 opened"});
  kit.settle();
  EXPECT_EQ(shownLines(kit).size(), 3);
  EXPECT_TRUE(dialogOf(kit)->property("visible").toBool());
  EXPECT_EQ(dialogOf(kit)->property("heading").toString(), QStringLiteral("Live diagnostics"));
}

TEST_F(DiagnosticsDialogTest, CopyAllCopiesTheLinesShownAtThePress) {
  QuickKit kit(QSize(720, 800));
  // Published before the dialog opens, so this also checks that an existing snapshot is shown
  // without waiting for the next one.
  shell_.publish({"one", "two"});
  ASSERT_TRUE(open(kit));
  ASSERT_TRUE(kit.click(QStringLiteral("copy-diagnostics")));
  // The label changes to Copied once the write has succeeded, so after this wait the clipboard can
  // be read directly.
  EXPECT_TRUE(kit.waitUntil([&] { return text(kit, QStringLiteral("copy-diagnostics")) == QStringLiteral("Copied"); }));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("one\ntwo"));
  // The label returns when the manual clock moves, not after real time, so the test need not
  // sleep.
  clock_.advance(1500);
  kit.settle();
  EXPECT_EQ(text(kit, QStringLiteral("copy-diagnostics")), QStringLiteral("Copy all"));
  // A snapshot while open: the next press copies the new lines.
  shell_.publish({"one", "two", "three"});
  kit.settle();
  ASSERT_TRUE(kit.click(QStringLiteral("copy-diagnostics")));
  EXPECT_TRUE(kit.waitUntil([&] { return QGuiApplication::clipboard()->text() == QStringLiteral("one\ntwo\nthree"); }));
  // Ends the second Copied label, so that the refused copy below starts from Copy all and a
  // wrongly shown Copied would be noticed.
  clock_.advance(1500);
  kit.settle();

  // A write the main program could not make (another program kept the
  // clipboard): no Copied, the clipboard as it was.
  clipboardHost_.refusal = "error:failed";
  ASSERT_TRUE(kit.click(QStringLiteral("copy-diagnostics")));
  // The host records a refused text too. Two presses succeeded before, so a third entry shows that
  // the request arrived, and only then do the unchanged label and clipboard mean anything.
  ASSERT_TRUE(kit.waitUntil([&] { return clipboardHost_.texts.size() == 3; }));
  kit.settle();
  EXPECT_EQ(text(kit, QStringLiteral("copy-diagnostics")), QStringLiteral("Copy all"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("one\ntwo\nthree"));
}

TEST_F(DiagnosticsDialogTest, TheStorageReportStaysFixed) {
  QuickKit kit(QSize(720, 800));
  // There is a live line before and another after opening, so the report is tested against both a
  // snapshot already present and one that arrives later.
  shell_.publish({"live line"});
  ASSERT_TRUE(open(kit, R"(fixedLines: ["Received files: 1.2 GB", "Cache: 14 MB"])"));
  // With fixed lines the dialog has a different heading from the live view.
  EXPECT_EQ(dialogOf(kit)->property("heading").toString(), QStringLiteral("Storage used"));
  const QStringList report = {QStringLiteral("Received files: 1.2 GB"), QStringLiteral("Cache: 14 MB")};
  EXPECT_EQ(shownLines(kit), report);
  shell_.publish({"another live line"});
  kit.settle();
  EXPECT_EQ(shownLines(kit), report);
  ASSERT_TRUE(kit.click(QStringLiteral("copy-diagnostics")));
  EXPECT_TRUE(kit.waitUntil([&] { return QGuiApplication::clipboard()->text() == report.join(QLatin1Char('\n')); }));
}

TEST_F(DiagnosticsDialogTest, AVeryLongLineWrapsAndIsNotCut) {
  QuickKit kit(QSize(720, 800));
  // 700 letters without a space leave no word boundary to wrap at, so the line must also break
  // inside a word.
  const std::string path(700, 'x');
  shell_.publish({"dial failed: " + path, "short"});
  ASSERT_TRUE(open(kit));
  QQuickItem* line = kit.find(QStringLiteral("diagnostics-line-0"));
  QQuickItem* shortLine = kit.find(QStringLiteral("diagnostics-line-1"));
  // Both items are needed for the comparison below; stopping here avoids using a null pointer.
  ASSERT_TRUE(line && shortLine);
  EXPECT_EQ(line->property("text").toString().toStdString(), "dial failed: " + path);
  // The short line gives the height of one row, so the long one must take more than four times
  // that, whatever the font size. The width check then makes sure it wraps instead of running out
  // of the list.
  EXPECT_GT(line->height(), 4 * shortLine->height());
  EXPECT_LE(line->width(), kit.find(QStringLiteral("diagnostics-list"))->width());
}

TEST_F(DiagnosticsDialogTest, FeedbackTakesTheLinesCancelReturnsSuccessClosesBoth) {
  QuickKit kit(QSize(720, 800));
  // The feedback takes the lines as they are when it is opened. The first opening sees two lines
  // and is cancelled; the second sees three, and those are the ones that must be sent.
  shell_.publish({"engine started", "dial 192.168.1.*:53317"});
  ASSERT_TRUE(open(kit));
  ASSERT_TRUE(kit.click(QStringLiteral("send-feedback")));
  ASSERT_TRUE(kit.waitUntil([&] { return feedbackOf(kit)->property("opened").toBool(); }));
  // Lines arriving now are not added to the feedback's.
  shell_.publish({"engine started", "dial 192.168.1.*:53317", "later"});
  kit.settle();
  ASSERT_TRUE(kit.click(QStringLiteral("cancel-feedback")));
  ASSERT_TRUE(kit.waitUntil([&] { return !feedbackOf(kit)->property("visible").toBool(); }));
  EXPECT_TRUE(dialogOf(kit)->property("visible").toBool());

  ASSERT_TRUE(kit.click(QStringLiteral("send-feedback")));
  ASSERT_TRUE(kit.waitUntil([&] { return feedbackOf(kit)->property("opened").toBool(); }));
  // This snapshot replaces the live lines while the feedback is open. If the feedback read them at
  // submit time, the upload would hold just this line.
  shell_.publish({"newest only"});
  kit.settle();
  kit.find(QStringLiteral("feedback-input"))->setProperty("text", QStringLiteral("Stops at 40%"));
  kit.settle();
  ASSERT_TRUE(kit.click(QStringLiteral("submit-feedback")));
  // A reference to the list itself, not to an entry: the second submit adds an entry, which may
  // move the others, so entries are looked up by index each time.
  auto& uploads = environment().uploads;
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].logs, QStringList({QStringLiteral("engine started"), QStringLiteral("dial 192.168.1.*:53317"),
                                          QStringLiteral("later")}));
  // A failed send keeps both open.
  uploads[0].done(false);
  kit.settle();
  EXPECT_TRUE(feedbackOf(kit)->property("visible").toBool());
  EXPECT_TRUE(dialogOf(kit)->property("visible").toBool());
  // The second submit follows without typing again, so the failed send must have left the form
  // ready to use.
  ASSERT_TRUE(kit.click(QStringLiteral("submit-feedback")));
  ASSERT_EQ(uploads.size(), 2u);
  uploads[1].done(true);
  // One successful send closes two dialogs, so the wait covers both before the finished count is
  // checked.
  ASSERT_TRUE(kit.waitUntil([&] {
    return !feedbackOf(kit)->property("visible").toBool() && !dialogOf(kit)->property("visible").toBool();
  }));
  EXPECT_EQ(kit.root()->property("finished").toInt(), 1);
  // The thanks come through the dialog's notice signal and are shown by the scene's snack bar,
  // which stays after the dialogs have closed.
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown(QStringLiteral("snack-bar-text")); }));
  EXPECT_EQ(text(kit, QStringLiteral("snack-bar-text")), QStringLiteral("Thanks! Your feedback was sent."));
}

TEST_F(DiagnosticsDialogTest, Screenshots) {
  for (const char* theme : {"light", "dark"}) {
    for (const char* locale : {"en", "en_XA", "ar", "ja"}) {
      SCOPED_TRACE(std::string(theme) + " " + locale);
      testing::LookScope look(std::string(theme) == "dark", std::string(locale) == "ar");
      environment().scope.setCatalogue(*l10n::lookupAppLocalizations(icu::Locale(locale)));
      // The same snapshot is published in each pass before the dialog opens, so the pictures
      // differ by theme and locale and not by content. The last entry is long enough to show
      // wrapping.
      shell_.publish({"12:00:01.204 engine started, listener on port 53317",
                      "12:00:01.380 discovery: multicast ready on 2 interfaces",
                      "12:00:04.911 session 7f3a: TLS handshake with Quiet Fox completed",
                      "12:00:05.002 transfer 41c2: offer sent, 3 items, 18.4 MB",
                      "12:00:09.713 relay: peer list from relay.example.net:8443 has 2 devices; a long line wraps "
                      "inside its entry and is never cut, whatever the width of the dialog"});
      QuickKit kit(QSize(720, 640));
      ASSERT_TRUE(open(kit));
      EXPECT_TRUE(kit.screenshot(QStringLiteral("diagnostics-dialog"), QString::fromLatin1(theme),
                                 QString::fromLatin1(locale)));
    }
  }
}

}  // namespace
}  // namespace tarnuvo::ui
