// The device name dialog in a window over a fake shell: the limit in
// user-perceived characters, the save as typed and its answers, Enter
// while saving, a generated name in the interface language, and
// screenshots.
#include <gtest/gtest.h>

#include <QQuickItem>

#include "fake_shell.hpp"
#include "features_test_env.hpp"
#include "tarnuvo/ui/core/device_name.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"
#include "tarnuvo/ui/features/device_name_model.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"

namespace tarnuvo::ui {
namespace {

using testing::environment;
using testing::FakeShell;
using testing::QuickKit;

// The dialog's seams and name are bound to properties of the root, so a test can set them after
// loading. The finished counter shows how often the dialog reported its end, which tells one
// report from two.
QByteArray nameScene() {
  return R"(
    import QtQuick
    import Tarnuvo.App
    import Tarnuvo.Features
    Rectangle {
      id: root
      color: Theme.background
      property alias dialog: dialog
      property ShellDialogSeams seams
      property string currentName: "Calm Brook"
      property int finished: 0
      DeviceNameDialog {
        id: dialog
        seams: root.seams
        currentName: root.currentName
        onFinished: root.finished += 1
      }
    }
  )";
}

// Runs the dialog over a fake shell that collects rename requests. A request stays unanswered
// until the test calls its done, so a test can look at the dialog while a save is still running.
class DeviceNameDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en));
    UiClock::setCurrent(&clock_);
  }
  // The clock is a member of the fixture, so the global pointer is reset before the clock is
  // destroyed; otherwise it would dangle after the test.
  void TearDown() override { UiClock::setCurrent(nullptr); }

  ::testing::AssertionResult open(QuickKit& kit, const QString& name = QStringLiteral("Calm Brook")) {
    auto loaded = kit.load(nameScene());
    if (!loaded) return loaded;
    // The scene receives the address of a fixture member. The kit is a local of the test body, so
    // it is gone before shell_ is destroyed; keep that order.
    kit.root()->setProperty("seams", QVariant::fromValue(&shell_.seams));
    kit.root()->setProperty("currentName", name);
    QMetaObject::invokeMethod(dialogOf(kit), "open");
    // Waits until the dialog is fully open, so that the clicks and focus checks after open() do
    // not run against a dialog still on its way in.
    return kit.waitUntil([&] { return dialogOf(kit)->property("opened").toBool(); }, testing::kDefaultWaitMs,
                         "the dialog's opening");
  }
  static QObject* dialogOf(QuickKit& kit) { return kit.root()->property("dialog").value<QObject*>(); }
  // A missing item also counts as not enabled, so a mistyped key would let an EXPECT_FALSE pass.
  // The tests also expect true for the Save key, which shows that key does exist.
  static bool enabled(QuickKit& kit, const char* key) {
    QQuickItem* item = kit.find(QString::fromLatin1(key));
    return item && item->isEnabled();
  }
  static QString text(QuickKit& kit, const char* key) { return kit.property(QString::fromLatin1(key), "text").toString(); }
  // Replaces the whole text in one change, as a paste over everything would, without sending keys.
  // Settling afterwards lets the limit and the counter react before the test reads them.
  static void setText(QuickKit& kit, const QString& text) {
    kit.find(QStringLiteral("device-name-input"))->setProperty("text", text);
    kit.settle();
  }

  ManualUiClock clock_;
  FakeShell shell_;
};

TEST(DeviceNameLimitTest, KeepsWholeCharactersUpToTheLimit) {
  const QString flag = QStringLiteral("\U0001F1EF\U0001F1F5");                    // one character, four code units
  // Three emoji joined by two zero-width joiners: 2 + 1 + 2 + 1 + 2 = 8 UTF-16 code units, yet one
  // character to the user. Counting code units would exceed the limit far too early.
  const QString family = QStringLiteral("\U0001F469\u200D\U0001F469\u200D\U0001F467");  // one character
  const QString accented = QStringLiteral("e\u0301");                            // one character
  // The text before the edit, the text the edit would give, and the text that must remain.
  struct Case {
    const char* name;
    QString before, after, kept;
  };
  const QString thirtyOne = QString(31, QLatin1Char('a'));
  // The cases show two outcomes for an edit that goes past 32. If the field was already full, the
  // old text stays: typing b before 31 letters and a flag must not push the flag out. If there was
  // room, the new text is cut after its 32nd character: 31 letters, an accented e and xyz make 35
  // characters, and the cut falls after the accent, not between the e and its mark.
  const Case cases[] = {
      {"within the limit", QString(), QStringLiteral("Calm Brook"), QStringLiteral("Calm Brook")},
      {"32 wide characters", QString(), QString(31, QLatin1Char('a')) + family, thirtyOne + family},
      {"a 33rd typed at the end", thirtyOne + flag, thirtyOne + flag + QLatin1Char('b'), thirtyOne + flag},
      {"a 33rd typed in the middle", thirtyOne + flag, QLatin1Char('b') + thirtyOne + flag, thirtyOne + flag},
      {"a paste cut between characters", QStringLiteral("ab"), thirtyOne + flag + family, thirtyOne + flag},
      {"a paste cut after an accent", QString(), QString(31, QLatin1Char('a')) + accented + QStringLiteral("xyz"),
       thirtyOne + accented},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(limitedEdit(c.before, c.after, kDeviceNameCharacterLimit), c.kept) << c.name;
  }
}

TEST_F(DeviceNameDialogTest, TheFieldRefusesA33rdCharacterAndAPasteKeeps32) {
  QuickKit kit(QSize(480, 480));
  // 30 letters, a flag and an accented e are 32 characters but 30 + 4 + 2 = 36 code units, so a
  // counter or limit based on QString::size() would fail here.
  const QString full = QString(30, QLatin1Char('n')) + QStringLiteral("\U0001F1EF\U0001F1F5e\u0301");
  ASSERT_TRUE(open(kit, full));
  EXPECT_TRUE(kit.property(QStringLiteral("device-name-input"), "activeFocus").toBool());
  EXPECT_EQ(text(kit, "device-name-counter"), QStringLiteral("32/32"));
  // The field is full, so the typed x would be the 33rd character and the text must come back
  // unchanged.
  ASSERT_TRUE(kit.typeInto(QStringLiteral("device-name-input"), QStringLiteral("x")));
  EXPECT_EQ(text(kit, "device-name-input"), full);

  // Emptying the field first gives the next edit room, so it is cut to the limit instead of being
  // refused as an edit to a full field.
  setText(kit, QString());
  setText(kit, QString(40, QLatin1Char('p')));
  EXPECT_EQ(text(kit, "device-name-input"), QString(32, QLatin1Char('p')));
  EXPECT_EQ(text(kit, "device-name-counter"), QStringLiteral("32/32"));
}

TEST_F(DeviceNameDialogTest, SavesAsTypedAndClosesOnSuccess) {
  QuickKit kit(QSize(480, 480));
  ASSERT_TRUE(open(kit));
  // An unchanged name still runs the rename.
  ASSERT_TRUE(kit.click(QStringLiteral("device-name-save")));
  // The request is now recorded but not answered, which is the state the next checks need: input
  // and buttons stay disabled until done is called.
  ASSERT_EQ(shell_.renames.size(), 1u);
  EXPECT_EQ(shell_.renames[0].text, "Calm Brook");
  kit.settle();
  EXPECT_FALSE(enabled(kit, "device-name-input"));
  EXPECT_FALSE(enabled(kit, "device-name-regenerate"));
  EXPECT_FALSE(enabled(kit, "device-name-save"));
  EXPECT_FALSE(enabled(kit, "device-name-cancel"));
  shell_.renames[0].done(true);
  ASSERT_TRUE(kit.waitUntil([&] { return !dialogOf(kit)->property("visible").toBool(); }));
  // Closing after a successful save must report the end exactly once.
  EXPECT_EQ(kit.root()->property("finished").toInt(), 1);

  // No trimming here: the engine decides.
  ASSERT_TRUE(open(kit));
  setText(kit, QStringLiteral("  Kitchen laptop "));
  // The key goes to the item with focus, so the field needs it for Return to count as Done.
  kit.find(QStringLiteral("device-name-input"))->forceActiveFocus();
  kit.key(Qt::Key_Return);  // Done saves
  // The first rename is still in the list, so this one is the second, at index 1.
  ASSERT_EQ(shell_.renames.size(), 2u);
  EXPECT_EQ(shell_.renames[1].text, "  Kitchen laptop ");
}

TEST_F(DeviceNameDialogTest, ARefusedNameKeepsTheDialogWithItsMessage) {
  QuickKit kit(QSize(480, 480));
  ASSERT_TRUE(open(kit));
  // U+202E is a right-to-left override, an invisible character that changes direction. The dialog
  // passes it on and leaves the refusal to the shell; at 8 characters the name is well below the
  // limit.
  const QString typed = QStringLiteral("Desk\u202Epot");
  setText(kit, typed);
  kit.find(QStringLiteral("device-name-input"))->forceActiveFocus();
  kit.key(Qt::Key_Return);
  ASSERT_EQ(shell_.renames.size(), 1u);
  // Enter (and a click) while the save runs start nothing.
  kit.key(Qt::Key_Return);
  // The click itself must succeed, but what matters is the count below: still one rename.
  ASSERT_TRUE(kit.click(QStringLiteral("device-name-save")));
  kit.settle();
  EXPECT_EQ(shell_.renames.size(), 1u);

  struct Case {
    std::optional<std::string> code;
    const char* message;  // nullptr: no error line
  };
  const Case cases[] = {
      {"invalid_device_name", "Use a name of up to 32 characters without control or direction-changing characters."},
      {"device_name_unavailable", "The device name could not be saved. Check storage access and try again."},
      {std::nullopt, nullptr},  // another command was running
  };
  // Pass i answers rename i. The first was started by Return above, so only later passes click
  // Save, and the list then holds i + 1 requests.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    if (i > 0) {
      ASSERT_TRUE(kit.click(QStringLiteral("device-name-save")));
    }
    ASSERT_EQ(shell_.renames.size(), i + 1);
    EXPECT_FALSE(kit.isShown(QStringLiteral("device-name-error")));  // cleared while saving
    // The code is set before the answer is given, so it is already there when the dialog handles
    // the failure.
    shell_.messageCode = c.code;
    shell_.renames[i].done(false);
    kit.settle();
    EXPECT_TRUE(dialogOf(kit)->property("visible").toBool());
    EXPECT_EQ(text(kit, "device-name-input"), typed);
    EXPECT_TRUE(enabled(kit, "device-name-save"));
    // The last case has no code, so the error line must stay hidden even though the pass before it
    // showed one.
    EXPECT_EQ(kit.isShown(QStringLiteral("device-name-error")), c.message != nullptr) << i;
    if (c.message) {
      EXPECT_EQ(text(kit, "device-name-error"), QString::fromUtf8(c.message));
    }
  }
  // A late answer after Cancel changes nothing.
  ASSERT_TRUE(kit.click(QStringLiteral("device-name-save")));
  // Cancel being disabled shows that the fourth save is running. The dialog is therefore closed
  // through its method, not by a click.
  ASSERT_TRUE(kit.waitUntil([&] { return !enabled(kit, "device-name-cancel"); }));
  QMetaObject::invokeMethod(dialogOf(kit), "close");
  kit.settle();
  shell_.renames.back().done(false);
  // The one report comes from the closing; the late failure must not add a second.
  EXPECT_EQ(kit.root()->property("finished").toInt(), 1);
}

TEST_F(DeviceNameDialogTest, RegenerateDrawsFromTheInterfaceLanguageAndClearsTheError) {
  struct Case {
    const char* locale;
    const char* words;
  };
  for (const Case c : {Case{"ja", "ja"}, Case{"de", "de"}, Case{"en", "en"}}) {
    SCOPED_TRACE(c.locale);
    environment().scope.setCatalogue(*l10n::lookupAppLocalizations(icu::Locale(c.locale)));
    // The fake shell is shared by the three passes while the code below reads renames[0], so the
    // requests of the pass before must go.
    shell_.renames.clear();
    QuickKit kit(QSize(480, 480));
    ASSERT_TRUE(open(kit));
    // A refused save comes first, so that there is an error for the new name to clear.
    ASSERT_TRUE(kit.click(QStringLiteral("device-name-save")));
    shell_.messageCode = "invalid_device_name";
    shell_.renames[0].done(false);
    kit.settle();
    ASSERT_TRUE(kit.isShown(QStringLiteral("device-name-error")));

    ASSERT_TRUE(kit.click(QStringLiteral("device-name-regenerate")));
    kit.settle();
    EXPECT_FALSE(kit.isShown(QStringLiteral("device-name-error")));
    const QString name = text(kit, "device-name-input");
    const DeviceNameWords& words = deviceNameWordsFor(c.words);
    // The drawn name is not fixed, so the test builds each adjective and noun pair of the
    // language, in its word order and with its separator, and accepts a match with one of them.
    bool fromTheList = false;
    for (std::string_view adjective : words.adjectives) {
      for (std::string_view noun : words.nouns) {
        const std::string expected = words.adjectiveFirst
                                         ? std::string(adjective) + std::string(words.separator) + std::string(noun)
                                         : std::string(noun) + std::string(words.separator) + std::string(adjective);
        fromTheList = fromTheList || name.toStdString() == expected;
      }
    }
    EXPECT_TRUE(fromTheList) << name.toStdString();
    // The cursor must stand at the end of the new name. Both numbers count UTF-16 code units, so
    // they agree for Japanese words too.
    EXPECT_EQ(kit.property(QStringLiteral("device-name-input"), "cursorPosition").toInt(), name.size());
    EXPECT_EQ(shell_.renames.size(), 1u);  // nothing saved
  }
}

TEST_F(DeviceNameDialogTest, Screenshots) {
  // Two themes and four locales give eight pictures. The look, the catalogue and the kit are set
  // up anew in each pass.
  for (const char* theme : {"light", "dark"}) {
    for (const char* locale : {"en", "en_XA", "ar", "ja"}) {
      SCOPED_TRACE(std::string(theme) + " " + locale);
      testing::LookScope look(std::string(theme) == "dark", std::string(locale) == "ar");
      environment().scope.setCatalogue(*l10n::lookupAppLocalizations(icu::Locale(locale)));
      shell_.renames.clear();
      QuickKit kit(QSize(480, 420));
      // The name carries a direction override, so the refusal message in the picture fits the text
      // above it.
      ASSERT_TRUE(open(kit, QStringLiteral("Calm Brook\u202E")));
      ASSERT_TRUE(kit.click(QStringLiteral("device-name-save")));
      shell_.messageCode = "invalid_device_name";
      shell_.renames[0].done(false);
      kit.settle();
      EXPECT_TRUE(kit.screenshot(QStringLiteral("device-name-dialog"), QString::fromLatin1(theme),
                                 QString::fromLatin1(locale)));
    }
  }
}

}  // namespace
}  // namespace tarnuvo::ui
