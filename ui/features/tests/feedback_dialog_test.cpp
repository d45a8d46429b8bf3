// The feedback dialog in a window: Send follows the text, what is sent,
// the character limit, the controls while sending, failure and success,
// and screenshots in both themes and two languages.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPalette>
#include <QQuickItem>
#include <QTemporaryDir>

#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/app/app_module.hpp"
#include "tarnuvo/ui/core/device_preferences.hpp"
#include "tarnuvo/ui/features/feedback_dialog_model.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"
#include "features_test_env.hpp"

namespace tarnuvo::ui {
namespace {

using testing::environment;
using testing::QuickKit;

// Builds the QML scene around one dialog. The logs argument is pasted in as a QML expression, so
// it must be a JavaScript array literal such as [] and not plain text. The outcome property reads
// "open" until closedWith fires. Then undefined becomes "no value" and true becomes "true", which
// lets a test tell a waiting dialog, a cancel and a success apart.
QByteArray scene(const char* logs) {
  return QByteArray(R"(
    import QtQuick
    import Tarnuvo.App
    import Tarnuvo.Features
    Rectangle {
      color: Theme.background
      property alias dialog: dialog
      property string outcome: "open"
      FeedbackDialog {
        id: dialog
        logs: )") + logs + R"(
        onClosedWith: (answer) => outcome = answer === undefined ? "no value" : String(answer)
      }
    }
  )";
}

class FeedbackDialogTest : public ::testing::Test {
 protected:
  // The environment lives as long as the process, so the language and the uploads of an earlier
  // test would still be there. The screenshot test, for one, ends with en_XA set. Clearing the
  // uploads also makes uploads[0] the first one of the running test.
  void SetUp() override {
    environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en));
    environment().uploads.clear();
  }
  ::testing::AssertionResult open(QuickKit& kit, const char* logs = R"(["engine started", "dial 192.168.1.*:5000"])") {
    // A load error is handed back as it is, so the caller's ASSERT_TRUE prints the reason.
    auto loaded = kit.load(scene(logs));
    if (!loaded) return loaded;
    QMetaObject::invokeMethod(dialogOf(kit), "open");
    // Calling open only starts the opening. Waiting for the opened property keeps the following
    // clicks and keys from reaching a dialog that is not ready.
    return kit.waitUntil([&] { return dialogOf(kit)->property("opened").toBool(); }, testing::kDefaultWaitMs,
                         "the dialog's opening");
  }
  // Looked up from the current root at each call, because a test may load a second scene into the
  // same kit and a kept pointer would mean the earlier dialog.
  static QObject* dialogOf(QuickKit& kit) { return kit.root()->property("dialog").value<QObject*>(); }
  static ::testing::AssertionResult setText(QuickKit& kit, const QString& text) {
    QQuickItem* input = kit.find(QStringLiteral("feedback-input"));
    if (!input) return ::testing::AssertionFailure() << "the dialog has no input field";
    // Assigns the whole text in one change, as a paste would, where typeInto goes through the
    // keyboard. The limit test uses this to go past the maximum in a single step.
    input->setProperty("text", text);
    kit.settle();
    return ::testing::AssertionSuccess();
  }
  static QString text(QuickKit& kit) { return kit.property(QStringLiteral("feedback-input"), "text").toString(); }
  static bool enabled(QuickKit& kit, const char* key) {
    // An item that is not found counts as disabled, so a false result alone does not prove that
    // the control exists. isEnabled is also false when a parent item is disabled.
    QQuickItem* item = kit.find(QString::fromLatin1(key));
    return item && item->isEnabled();
  }
};

TEST_F(FeedbackDialogTest, SendFollowsTheTrimmedText) {
  QuickKit kit(QSize(560, 640));
  ASSERT_TRUE(open(kit));
  auto& uploads = environment().uploads;
  EXPECT_TRUE(kit.property(QStringLiteral("feedback-input"), "activeFocus").toBool());
  EXPECT_FALSE(enabled(kit, "submit-feedback"));

  // Spaces and line breaks alone keep Send disabled; a click sends nothing.
  ASSERT_TRUE(kit.typeInto(QStringLiteral("feedback-input"), QStringLiteral("   ")));
  ASSERT_TRUE(setText(kit, QStringLiteral("  \n\n \t\n")));
  EXPECT_FALSE(enabled(kit, "submit-feedback"));
  ASSERT_TRUE(kit.click(QStringLiteral("submit-feedback")));
  kit.settle();
  // That the click could be made says nothing about whether the button acted. The empty list shows
  // that it did not.
  EXPECT_TRUE(uploads.empty());

  // Surrounding blank lines are not sent; the lines and language go along.
  ASSERT_TRUE(setText(kit, QStringLiteral("\n\n  The send stopped at 40%\nafter a minute.  \n\n")));
  EXPECT_TRUE(enabled(kit, "submit-feedback"));
  ASSERT_TRUE(kit.click(QStringLiteral("submit-feedback")));
  ASSERT_EQ(uploads.size(), 1u);
  // Only the ends are trimmed: the leading "\n\n  " and the trailing "  \n\n" are gone, while the
  // line break inside the message stays.
  EXPECT_EQ(uploads[0].feedback, QStringLiteral("The send stopped at 40%\nafter a minute."));
  EXPECT_EQ(uploads[0].localeTag, QStringLiteral("en"));
  EXPECT_EQ(uploads[0].logs, QStringList({QStringLiteral("engine started"), QStringLiteral("dial 192.168.1.*:5000")}));
}

TEST_F(FeedbackDialogTest, TheFieldRefusesThe2001stCharacter) {
  QuickKit kit(QSize(560, 640));
  ASSERT_TRUE(open(kit));
  // 2,000 characters, one of them two code units (e and a combining accent).
  const QString full = QString(1999, QLatin1Char('a')) + QStringLiteral("e\u0301");
  // The string has 1999 + 2 = 2001 code units but 2000 characters as a reader counts them.
  // Counting by QString's size would refuse it, so the 2000/2000 below shows that the accent is
  // counted together with its letter.
  ASSERT_TRUE(setText(kit, full));
  EXPECT_EQ(text(kit), full);
  EXPECT_EQ(kit.property(QStringLiteral("feedback-counter"), "text").toString(), QStringLiteral("2000/2000"));
  ASSERT_TRUE(kit.typeInto(QStringLiteral("feedback-input"), QStringLiteral("b")));
  EXPECT_EQ(text(kit), full);
  // A paste past the limit is refused whole; removing one makes room again.
  ASSERT_TRUE(setText(kit, full + QStringLiteral("cd")));
  EXPECT_EQ(text(kit), full);
  // 1998 times "a" and a plain "e" make 1999 characters, so the "b" typed next is number 2000 and
  // still fits.
  ASSERT_TRUE(setText(kit, full.left(1998) + QStringLiteral("e")));
  ASSERT_TRUE(kit.typeInto(QStringLiteral("feedback-input"), QStringLiteral("b")));
  EXPECT_EQ(kit.property(QStringLiteral("feedback-counter"), "text").toString(), QStringLiteral("2000/2000"));
  EXPECT_TRUE(dialogOf(kit)->property("opened").toBool());
}

TEST_F(FeedbackDialogTest, DisabledWhileSendingFailureKeepsTheTextSuccessClosesWithTrue) {
  QuickKit kit(QSize(560, 640));
  ASSERT_TRUE(open(kit));
  auto& uploads = environment().uploads;
  ASSERT_TRUE(setText(kit, QStringLiteral("It broke")));
  ASSERT_TRUE(kit.click(QStringLiteral("submit-feedback")));
  // The test holds the upload's callback and has not called it yet, so the dialog stays in its
  // sending state until done is called below.
  ASSERT_EQ(uploads.size(), 1u);
  kit.settle();
  EXPECT_FALSE(enabled(kit, "feedback-input"));
  EXPECT_FALSE(enabled(kit, "cancel-feedback"));
  EXPECT_FALSE(enabled(kit, "submit-feedback"));
  EXPECT_TRUE(kit.isShown(QStringLiteral("feedback-progress")));
  // Neither a second click nor Escape does anything while it runs.
  ASSERT_TRUE(kit.click(QStringLiteral("submit-feedback")));
  kit.key(Qt::Key_Escape);
  kit.settle();
  EXPECT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(dialogOf(kit)->property("visible").toBool());

  uploads[0].done(false);
  kit.settle();
  EXPECT_TRUE(kit.isShown(QStringLiteral("feedback-failed")));
  // The text survives a failure so that the user can send it again without typing it anew.
  EXPECT_EQ(text(kit), QStringLiteral("It broke"));
  EXPECT_TRUE(enabled(kit, "feedback-input"));
  EXPECT_TRUE(enabled(kit, "cancel-feedback"));
  EXPECT_TRUE(enabled(kit, "submit-feedback"));
  EXPECT_EQ(kit.root()->property("outcome").toString(), QStringLiteral("open"));

  // The next try clears the failure line while it runs, then closes with true.
  ASSERT_TRUE(kit.click(QStringLiteral("submit-feedback")));
  ASSERT_EQ(uploads.size(), 2u);
  kit.settle();
  EXPECT_FALSE(kit.isShown(QStringLiteral("feedback-failed")));
  // The second try has a callback of its own. It is reached through the index again because adding
  // an upload may move the vector's elements.
  uploads[1].done(true);
  ASSERT_TRUE(kit.waitUntil([&] { return !dialogOf(kit)->property("visible").toBool(); }));
  EXPECT_EQ(kit.root()->property("outcome").toString(), QStringLiteral("true"));
}

TEST_F(FeedbackDialogTest, EmptyLogsAreSentAndCancelClosesWithoutValue) {
  QuickKit kit(QSize(560, 640));
  ASSERT_TRUE(open(kit, "[]"));
  auto& uploads = environment().uploads;
  ASSERT_TRUE(setText(kit, QStringLiteral("Hello")));
  ASSERT_TRUE(kit.click(QStringLiteral("submit-feedback")));
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].logs.isEmpty());
  uploads[0].done(false);
  kit.settle();
  ASSERT_TRUE(kit.click(QStringLiteral("cancel-feedback")));
  ASSERT_TRUE(kit.waitUntil([&] { return !dialogOf(kit)->property("visible").toBool(); }));
  // Cancel passes undefined, which the scene turns into "no value". The failed upload before it
  // leaves no answer behind.
  EXPECT_EQ(kit.root()->property("outcome").toString(), QStringLiteral("no value"));

  // An answer that arrives after the dialog is gone changes nothing.
  ASSERT_TRUE(open(kit));
  ASSERT_TRUE(setText(kit, QStringLiteral("Late")));
  ASSERT_TRUE(kit.click(QStringLiteral("submit-feedback")));
  // The first upload of this test is still in the list, so the late one is at index 1.
  ASSERT_EQ(uploads.size(), 2u);
  auto late = uploads[1].done;
  // Replaces the scene while the upload is still unanswered, so the callback outlives the dialog
  // that asked for it.
  kit.load("import QtQuick\nItem {}");
  kit.settle();
  // No expectation follows: the test passes when this call returns without touching the dialog
  // that was replaced.
  late(true);
}

TEST_F(FeedbackDialogTest, ScreenshotsInBothThemesAndTwoLanguages) {
  // The palette belongs to the whole application, so it is kept here and put back after the loops
  // for the tests that follow.
  const QPalette original = QGuiApplication::palette();
  for (const char* theme : {"light", "dark"}) {
    QPalette palette = original;
    palette.setColor(QPalette::Window, QString::fromLatin1(theme) == "dark" ? QColor(0x20, 0x20, 0x24) : QColor(Qt::white));
    QGuiApplication::setPalette(palette);
    for (const char* locale : {"en", "en_XA"}) {
      SCOPED_TRACE(std::string(theme) + " " + locale);
      // Set before the kit is made, so the dialog is built in this language. The lookup's result
      // is dereferenced directly, so the list may hold only locales that it finds. en_XA is the
      // accented pseudo-locale, which makes untranslated text stand out.
      environment().scope.setCatalogue(*l10n::lookupAppLocalizations(icu::Locale(locale)));
      // SetUp runs once for the four passes of this test, so the list is emptied here for the size
      // check below.
      environment().uploads.clear();
      QuickKit kit(QSize(560, 640));
      ASSERT_TRUE(open(kit));
      ASSERT_TRUE(setText(
          kit, QStringLiteral("Sending a folder to my laptop stops at 40% every time.\nThe other device shows no offer.")));
      ASSERT_TRUE(kit.click(QStringLiteral("submit-feedback")));
      ASSERT_EQ(environment().uploads.size(), 1u);
      // Failing the upload puts the failure line and the kept text into the picture together.
      environment().uploads[0].done(false);
      kit.settle();
      EXPECT_TRUE(kit.screenshot(QStringLiteral("feedback-dialog"), QString::fromLatin1(theme), QString::fromLatin1(locale)));
    }
  }
  QGuiApplication::setPalette(original);
}

}  // namespace
}  // namespace tarnuvo::ui
