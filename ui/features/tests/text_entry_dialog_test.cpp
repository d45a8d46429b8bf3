// The text entry dialog with the process's clipboard: opening, typing,
// pasting into a selection or at the end, pastes refused as a whole past a
// limit, a clipboard without text, and the text handed out as typed.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QQuickItem>

#include "fake_shell.hpp"
#include "features_test_env.hpp"
#include "tarnuvo/ui/features/text_entry_model.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"

namespace tarnuvo::ui {
namespace {

using testing::QuickKit;

const QByteArray kTextEntryScene = R"(
  import QtQuick
  import Tarnuvo.App
  import Tarnuvo.Features
  Rectangle {
    id: root
    color: Theme.background
    property var results: []
    property QtObject dialog: entry
    TextEntryDialog {
      id: entry
      onFinished: (text) => root.results = root.results.concat([text === null ? "<none>" : text])
    }
  }
)";

// The reserve counts UTF-16 units, as QString::size does, so the large pastes below are built
// without regrowing the string.
QString repeated(const QString& unit, int times) {
  QString out;
  out.reserve(unit.size() * times);
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// Each test starts with the English catalogue and the dialog already open and settled. The
// clipboard belongs to the process and not to the fixture, so a test sets it before it pastes.
class TextEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en));
    ASSERT_TRUE(kit.load(kTextEntryScene));
    QMetaObject::invokeMethod(kit.root()->property("dialog").value<QObject*>(), "open");
    ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("text-entry-input"); }));
    kit.settle();
  }
  QString text() const { return kit.property("text-entry-input", "text").toString(); }
  bool saveEnabled() const { return kit.find("confirm-text")->isEnabled(); }
  // A hidden error line reads as an empty string, so comparing with QString() checks that no error
  // is on show.
  QString error() const {
    return kit.isShown("text-entry-error") ? kit.property("text-entry-error", "text").toString() : QString();
  }
  // Sets the text as a property instead of by key presses. Without a selection the caret goes to
  // position 2, inside the text, so that a paste landing at the end can't be explained by the
  // caret; the value therefore needs at least two characters.
  void setField(const QString& value, int selectFrom = -1, int selectTo = -1) {
    QQuickItem* field = kit.find("text-entry-input");
    field->setProperty("text", value);
    if (selectFrom >= 0) {
      QMetaObject::invokeMethod(field, "select", Q_ARG(int, selectFrom), Q_ARG(int, selectTo));
    } else {
      QMetaObject::invokeMethod(field, "deselect");
      field->setProperty("cursorPosition", 2);
    }
    kit.settle();
  }
  QStringList results() const { return kit.root()->property("results").toStringList(); }

  QuickKit kit{{720, 640}};
};

TEST_F(TextEntryTest, OpensEmptyAndFocusedAndSaveFollowsTheText) {
  EXPECT_EQ(text(), QString());
  EXPECT_TRUE(kit.find("text-entry-input")->hasActiveFocus());
  EXPECT_FALSE(saveEnabled());
  EXPECT_TRUE(kit.find("paste-text")->isEnabled());
  EXPECT_TRUE(kit.find("text-entry-cancel")->isEnabled());
  EXPECT_EQ(error(), QString());
  // The key goes to whatever has focus, which is why the focus is checked before it and no click
  // is needed.
  kit.key(Qt::Key_A);
  kit.settle();
  EXPECT_TRUE(saveEnabled());
  kit.key(Qt::Key_Backspace);
  kit.settle();
  EXPECT_FALSE(saveEnabled());
}

TEST_F(TextEntryTest, PasteReplacesTheSelectionElseAppendsWithTheCaretAfterIt) {
  QGuiApplication::clipboard()->setText(QStringLiteral("bye"));
  // The selection from 0 to 5 covers "hello". The three pasted characters take its place and leave
  // the caret at 3.
  setField(QStringLiteral("hello world"), 0, 5);
  ASSERT_TRUE(kit.click("paste-text"));
  kit.settle();
  EXPECT_EQ(text(), QStringLiteral("bye world"));
  EXPECT_EQ(kit.property("text-entry-input", "cursorPosition").toInt(), 3);

  // The caret stands at 2, yet the paste goes to the end: 5 characters and 3 more put the caret at
  // 8.
  setField(QStringLiteral("hello"));
  ASSERT_TRUE(kit.click("paste-text"));
  kit.settle();
  EXPECT_EQ(text(), QStringLiteral("hellobye"));
  EXPECT_EQ(kit.property("text-entry-input", "cursorPosition").toInt(), 8);
  EXPECT_TRUE(saveEnabled());

  // A clipboard without text: nothing changes, no error.
  auto* image = new QMimeData();
  image->setData(QStringLiteral("image/png"), QByteArray("\x89PNG", 4));
  // The clipboard takes ownership of the mime data, so the test must not delete it.
  QGuiApplication::clipboard()->setMimeData(image);
  ASSERT_TRUE(kit.click("paste-text"));
  kit.settle();
  EXPECT_EQ(text(), QStringLiteral("hellobye"));
  EXPECT_EQ(error(), QString());
}

TEST_F(TextEntryTest, APastePastALimitChangesNothingAndBlocksSaveUntilTheNextEdit) {
  // Both limits show this one message, even when only the bytes are over.
  const QString limitText = QStringLiteral("Text must be 262,144 characters or fewer.");
  const struct {
    const char* what;
    QString pasted;
  } cases[] = {
      // 262,143 typed-in characters and two more.
      {"characters", QStringLiteral("ab")},
      // 131,073 clusters of eight bytes (an emoji with a skin tone): over
      // 1 MiB in fewer characters than the limit.
      {"bytes", repeated(QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"), 131073)},
  };
  for (const auto& c : cases) {
    // For "characters", 262,143 and 2 make 262,145, one too many; the one character that would
    // still fit is not taken either. For "bytes", "ok" and the paste are only 131,075 characters
    // but 1,048,586 bytes, over the 1,048,576 of 1 MiB.
    const QString before = std::string_view(c.what) == "characters" ? repeated(QStringLiteral("x"), 262143) : QStringLiteral("ok");
    setField(before);
    // Save must be enabled here, or its being disabled after the paste would prove nothing.
    ASSERT_TRUE(saveEnabled()) << c.what;
    QGuiApplication::clipboard()->setText(c.pasted);
    ASSERT_TRUE(kit.click("paste-text")) << c.what;
    kit.settle();
    EXPECT_EQ(text(), before) << c.what;
    EXPECT_EQ(error(), limitText) << c.what;
    EXPECT_FALSE(saveEnabled()) << c.what;
    // The next edit clears it.
    setField(before + QStringLiteral("!"));
    // In the "characters" case the added "!" makes exactly 262,144, which is still allowed.
    EXPECT_EQ(error(), QString()) << c.what;
    EXPECT_TRUE(saveEnabled()) << c.what;
  }
}

TEST_F(TextEntryTest, SaveHandsOutTheTextAsTypedAndCancelNothing) {
  setField(QStringLiteral("  two lines \n of text\n\n"));
  ASSERT_TRUE(kit.click("confirm-text"));
  ASSERT_TRUE(kit.waitUntil([&] { return !results().isEmpty(); }));
  EXPECT_EQ(results(), QStringList{QStringLiteral("  two lines \n of text\n\n")});

  QMetaObject::invokeMethod(kit.root()->property("dialog").value<QObject*>(), "open");
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("text-entry-input"); }));
  // The same dialog object is opened again, so this shows that the saved text does not come back.
  EXPECT_EQ(text(), QString());
  ASSERT_TRUE(kit.click("text-entry-cancel"));
  // The results pile up over both openings, so the cancel is the second entry.
  ASSERT_TRUE(kit.waitUntil([&] { return results().size() == 2; }));
  EXPECT_EQ(results().back(), QStringLiteral("<none>"));
}

TEST(TextEntryScreenshots, TheLimitError) {
  for (const char* theme : {"light", "dark"}) {
    for (const char* locale : {"en", "ar"}) {
      // Three pictures are taken: light in both languages, dark in English only.
      if (std::string(theme) == "dark" && std::string(locale) == "ar") continue;
      SCOPED_TRACE(std::string(theme) + " " + locale);
      testing::LookScope look(std::string(theme) == "dark", std::string(locale) == "ar");
      testing::environment().scope.setCatalogue(*l10n::lookupAppLocalizations(icu::Locale(locale)));
      QuickKit kit({720, 520});
      ASSERT_TRUE(kit.load(kTextEntryScene));
      QMetaObject::invokeMethod(kit.root()->property("dialog").value<QObject*>(), "open");
      ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("text-entry-input"); }));
      ASSERT_TRUE(kit.typeInto("text-entry-input", QStringLiteral("Meeting moved to 3 pm")));
      // The paste alone would just fit; the 21 characters typed before it push the total over.
      QGuiApplication::clipboard()->setText(repeated(QStringLiteral("x"), 262144));
      ASSERT_TRUE(kit.click("paste-text"));
      kit.settle();
      EXPECT_TRUE(kit.isShown("text-entry-error"));
      EXPECT_TRUE(kit.screenshot("text-entry-limit", theme, locale));
    }
  }
  // The environment is shared with the tests that follow, so English is put back.
  testing::environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en));
}

TEST(TextEntryLimitTest, TheLimitsCountCharactersAndUtf8Bytes) {
  // Four UTF-8 bytes but two UTF-16 units, so a limit measured with QString::size would fail the
  // cases below.
  const QString fourBytes = QString::fromUtf8("\xF0\x9F\x98\x80");
  const QString accent = QString::fromUtf8("e\xCC\x81");  // one character, three bytes
  // Both limits include their own value: 262,144 times four bytes is exactly 1,048,576 and passes.
  // In the last case the added three bytes join the character before them, so the count stays at
  // 262,144 and the bytes alone go over.
  const struct {
    const char* what;
    QString text;
    bool over;
  } cases[] = {
      {"empty", QString(), false},
      {"262,144 characters", repeated(QStringLiteral("a"), 262144), false},
      {"262,145 characters", repeated(QStringLiteral("a"), 262145), true},
      {"262,144 four-byte characters, exactly 1 MiB", repeated(fourBytes, 262144), false},
      {"262,144 characters of three bytes", repeated(accent, 262144), false},
      {"262,144 characters and 1 MiB and three bytes", repeated(fourBytes, 262143) + fourBytes + QString::fromUtf8("\xEF\xB8\x8F"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(textEntryOverLimit(c.text), c.over) << c.what;

  TextEntryModel model;
  // The model sits exactly on both limits and can still save. Its counter counts characters, not
  // UTF-16 units, and has no thousands separators, unlike the error message.
  model.update(repeated(fourBytes, 262144));
  EXPECT_TRUE(model.canSave());
  EXPECT_EQ(model.counterText(), QStringLiteral("262144/262144"));
}

}  // namespace
}  // namespace tarnuvo::ui
