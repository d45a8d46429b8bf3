// The screenshot shortcut dialog in a window: the keys it records and
// refuses, Escape, a held key, Disable and Reset, a save the main program
// refuses and one it accepts, and screenshots.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>

#include "fake_shell.hpp"
#include "features_test_env.hpp"
#include "tarnuvo/ui/features/screenshot_hotkey_model.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"

namespace tarnuvo::ui {
namespace {

using testing::environment;
using testing::QuickKit;

// The model property starts empty and is filled by open(), so one scene serves every test. Each
// finished signal appends one entry to results, with a missing result turned into "none", so
// comparing the whole list also proves that the dialog finished exactly once.
const QByteArray kScene = R"(
  import QtQuick
  import Tarnuvo.App
  import Tarnuvo.Features
  Rectangle {
    id: root
    color: Theme.background
    property alias dialog: dialog
    property ScreenshotHotkeyModel model
    property var results: []
    ScreenshotHotkeyDialog {
      id: dialog
      model: root.model
      onFinished: (result) => { root.results = root.results.concat([result === undefined ? "none" : result]) }
    }
  }
)";

// The apply function's calls; each is answered by the test.
struct Applies {
  // A draft of std::nullopt is a request to store the shortcut as disabled.
  std::vector<std::optional<HotkeyBinding>> drafts;
  // Entry i answers drafts[i]. Keeping the callback instead of calling it leaves the save pending,
  // so a test can look at the dialog in between.
  std::vector<std::function<void(HotkeyRegistrationStatus)>> answers;
};

// Ties one model, its recorded applies and a window together. The apply lambda captures this, so
// an instance must stay where it was built. The kit is declared last and therefore destroyed
// first, which takes the scene down before the model it points to.
struct Dialog {
  Applies applies;
  ScreenshotHotkeyModel model;
  QuickKit kit{QSize(520, 420)};

  explicit Dialog(std::optional<HotkeyBinding> initial = HotkeyBinding::defaultForCurrentPlatform()) {
    environment();
    model.setup(initial, [this](std::optional<HotkeyBinding> draft, std::function<void(HotkeyRegistrationStatus)> done) {
      applies.drafts.push_back(std::move(draft));
      applies.answers.push_back(std::move(done));
    });
  }
  ::testing::AssertionResult open() {
    auto loaded = kit.load(kScene);
    if (!loaded) return loaded;
    // The model has to be in place before open() is invoked, because the dialog reads it through
    // its binding to root.model.
    kit.root()->setProperty("model", QVariant::fromValue<QObject*>(&model));
    QMetaObject::invokeMethod(dialog(), "open");
    // A Qt Quick popup reports opened only once its enter transition is over, so keys sent after
    // this reach a dialog that is fully up.
    return kit.waitUntil([&] { return dialog()->property("opened").toBool(); }, testing::kDefaultWaitMs,
                         "the dialog's opening");
  }
  QObject* dialog() { return kit.root()->property("dialog").value<QObject*>(); }
  QString label() { return kit.property(QStringLiteral("screenshot-hotkey-label"), "text").toString(); }
  // Gives an empty string when the error item is hidden, so text left in a hidden item does not
  // count as an error.
  QString error() {
    return kit.isShown(QStringLiteral("screenshot-hotkey-error"))
               ? kit.property(QStringLiteral("screenshot-hotkey-error"), "text").toString()
               : QString();
  }
  QVariantList results() { return kit.root()->property("results").toList(); }
};

// A press ends in one of three ways: it becomes the draft (F5), it is refused with a message and
// the old draft stays (S alone), or it is passed over silently (Ctrl alone, Shift+Tab). Each case
// builds its own Dialog, so the draft before the press is always Ctrl+Shift+A.
TEST(ScreenshotHotkeyDialogTest, TheKeysItRecordsAndRefuses) {
  struct Case {
    const char* what;
    int key;
    Qt::KeyboardModifiers modifiers;
    const char* label;  // the draft's label after the press
    const char* error;
  };
  const char* invalid = "Include ⌘, Ctrl, or Option with a letter/number, or use F1–F12.";
  const std::vector<Case> cases = {
      {"Ctrl alone", Qt::Key_Control, Qt::ControlModifier, "Ctrl+Shift+A", ""},
      {"Ctrl+Shift+S", Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier, "Ctrl+Shift+S", ""},
      {"S alone", Qt::Key_S, Qt::NoModifier, "Ctrl+Shift+A", invalid},
      {"F5 alone", Qt::Key_F5, Qt::NoModifier, "F5", ""},
      {"Alt+7", Qt::Key_7, Qt::AltModifier, "Alt+7", ""},
      {"Shift+Tab", Qt::Key_Tab, Qt::ShiftModifier, "Ctrl+Shift+A", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dialog d;
    ASSERT_TRUE(d.open());
    EXPECT_EQ(d.label(), QStringLiteral("Ctrl+Shift+A"));
    d.kit.key(c.key, c.modifiers);
    d.kit.settle();
    EXPECT_EQ(d.label(), QString::fromUtf8(c.label));
    EXPECT_EQ(d.error(), QString::fromUtf8(c.error));
    // No press in the table may close the dialog, neither a recorded one nor a refused one.
    EXPECT_TRUE(d.dialog()->property("opened").toBool());
  }
  {
    // S alone then Save applies the previous draft.
    Dialog d;
    ASSERT_TRUE(d.open());
    d.kit.key(Qt::Key_S);
    ASSERT_TRUE(d.kit.click("screenshot-hotkey-save"));
    ASSERT_EQ(d.applies.drafts.size(), 1u);
    // The refused S must not have replaced or cleared the draft, so Save hands over the binding
    // the dialog opened with.
    EXPECT_EQ(d.applies.drafts[0], HotkeyBinding::defaultForCurrentPlatform());
  }
  {
    // A held key is recorded once; its repeats are ignored.
    Dialog d;
    ASSERT_TRUE(d.open());
    d.kit.key(Qt::Key_F5);
    // The repeat goes straight to the model and uses F6 rather than F5: had it been recorded, the
    // label would read F6, while a repeated F5 would look the same either way.
    EXPECT_FALSE(d.model.handleKey(Qt::Key_F6, Qt::NoModifier, true));
    EXPECT_EQ(d.label(), QStringLiteral("F5"));
  }
  {
    // Escape closes with false, whatever was drafted, and applies nothing.
    Dialog d;
    ASSERT_TRUE(d.open());
    d.kit.key(Qt::Key_S, Qt::ControlModifier);
    d.kit.key(Qt::Key_Escape);
    ASSERT_TRUE(d.kit.waitUntil([&] { return !d.dialog()->property("visible").toBool(); }));
    // Ctrl+S was a valid draft, so false here shows that Escape drops it rather than saving it.
    EXPECT_EQ(d.results(), QVariantList{false});
    EXPECT_TRUE(d.applies.drafts.empty());
  }
}

// Follows a save through all its answers. Registered closes the dialog with true; conflict and
// failed leave it open with the draft and a message, ready for another try.
TEST(ScreenshotHotkeyDialogTest, DisableThenSaveStoresDisabledAndARefusalKeepsTheDraft) {
  {
    Dialog d;
    ASSERT_TRUE(d.open());
    ASSERT_TRUE(d.kit.click("screenshot-hotkey-disable"));
    EXPECT_EQ(d.label(), QStringLiteral("Disabled"));
    ASSERT_TRUE(d.kit.click("screenshot-hotkey-save"));
    ASSERT_EQ(d.applies.drafts.size(), 1u);
    EXPECT_EQ(d.applies.drafts[0], std::nullopt);
    // While it saves, nothing is recorded and the controls wait.
    EXPECT_FALSE(d.model.handleKey(Qt::Key_F2, Qt::NoModifier, false));
    EXPECT_FALSE(d.kit.find("screenshot-hotkey-save")->isEnabled());
    // Until this call the save is still pending. Answering registered is what lets the dialog
    // close.
    d.applies.answers[0](HotkeyRegistrationStatus::registered);
    ASSERT_TRUE(d.kit.waitUntil([&] { return !d.dialog()->property("visible").toBool(); }));
    EXPECT_EQ(d.results(), QVariantList{true});
  }
  {
    // Starting from no shortcut shows that the label reads Disabled for a stored value as well,
    // not only after the Disable button.
    Dialog d(std::nullopt);
    ASSERT_TRUE(d.open());
    EXPECT_EQ(d.label(), QStringLiteral("Disabled"));
    d.kit.key(Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(d.kit.click("screenshot-hotkey-save"));
    d.applies.answers[0](HotkeyRegistrationStatus::conflict);
    d.kit.settle();
    EXPECT_TRUE(d.dialog()->property("visible").toBool());
    EXPECT_EQ(d.error(), QStringLiteral("This shortcut is already used by another app or the system."));
    EXPECT_EQ(d.label(), QStringLiteral("Ctrl+Shift+S"));
    // Save has to be enabled again after a refusal, or the second save below could not be made.
    EXPECT_TRUE(d.kit.find("screenshot-hotkey-save")->isEnabled());
    d.kit.screenshot(QStringLiteral("screenshot-hotkey-dialog-conflict"), QStringLiteral("light"), QStringLiteral("en"));
    // Failed reads as its own text; Reset clears it and drafts the default.
    ASSERT_TRUE(d.kit.click("screenshot-hotkey-save"));
    // The second save appended its own callback, so its answer is at index 1; index 0 was used up
    // by the conflict.
    d.applies.answers[1](HotkeyRegistrationStatus::failed);
    d.kit.settle();
    EXPECT_EQ(d.error(), QStringLiteral("Could not register this shortcut. Try another combination."));
    ASSERT_TRUE(d.kit.click("screenshot-hotkey-reset"));
    EXPECT_EQ(d.error(), QString());
    EXPECT_EQ(d.label(), QStringLiteral("Ctrl+Shift+A"));
    // Cancel closes with false.
    ASSERT_TRUE(d.kit.click("screenshot-hotkey-cancel"));
    ASSERT_TRUE(d.kit.waitUntil([&] { return !d.dialog()->property("visible").toBool(); }));
    EXPECT_EQ(d.results(), QVariantList{false});
  }
}

TEST(ScreenshotHotkeyDialogTest, Screenshots) {
  for (const char* theme : {"light", "dark"}) {
    for (const char* locale : {"en", "en_XA", "ar"}) {
      SCOPED_TRACE(std::string(theme) + " " + locale);
      // Lives for one pass of the loop and selects the dark look and, for Arabic, the
      // right-to-left layout.
      testing::LookScope look(std::string(theme) == "dark", std::string(locale) == "ar");
      environment().scope.setCatalogue(*l10n::lookupAppLocalizations(icu::Locale(locale)));
      Dialog d;
      ASSERT_TRUE(d.open());
      // S alone is refused, so the picture includes the error message along with the unchanged
      // draft.
      d.kit.key(Qt::Key_S);
      d.kit.settle();
      EXPECT_TRUE(d.kit.screenshot(QStringLiteral("screenshot-hotkey-dialog"), QString::fromLatin1(theme),
                                   QString::fromLatin1(locale)));
    }
  }
  // The catalogue belongs to the environment that the tests share, and other tests compare English
  // texts, so English is put back after the last locale.
  environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en));
}

}  // namespace
}  // namespace tarnuvo::ui
