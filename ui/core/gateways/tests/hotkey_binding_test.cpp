// The screenshot shortcut's value, its texts, key presses and its store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unordered_set>

#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/ui/gateways/hotkey_binding.hpp"

namespace tarnuvo::ui {
namespace {

namespace fs = std::filesystem;

// The flags go meta, control, alt, shift, which is not the order of the stored text (control, alt,
// shift, meta). Swapping two of them still compiles.
HotkeyBinding hk(std::string key, bool meta, bool control, bool alt, bool shift) {
  return HotkeyBinding{std::move(key), meta, control, alt, shift};
}

TEST(HotkeyBindingRules, ValidityNeedsASupportedKeyAndMoreThanShift) {
  struct Case {
    HotkeyBinding binding;
    bool valid;
  };
  // Two rules meet here. The key must be A to Z, 0 to 9 or F1 to F12 in either case, so F13 fails
  // even with control. A letter or digit also needs meta, control or alt, while a function key may
  // stand alone or with shift only.
  const std::vector<Case> cases = {
      {hk("A", false, false, false, true), false},  // Shift+A
      {hk("A", false, false, false, false), false},
      {hk("A", true, false, false, false), true},
      {hk("a", false, false, true, false), true},
      {hk("0", false, true, false, false), true},
      {hk("F5", false, false, false, false), true},
      {hk("F5", false, false, false, true), true},
      {hk("f12", false, false, false, false), true},
      {hk("F13", false, true, false, false), false},
      {hk("F0", false, true, false, false), false},
      {hk("AB", false, true, false, false), false},
      {hk("", false, true, false, false), false},
      {hk("\xC3\xA4", false, true, false, false), false},  // ä
  };
  // The storage text is also built for the invalid rows, the empty key included, so
  // toStorageString cannot demand a valid binding.
  for (const auto& c : cases) EXPECT_EQ(c.binding.isValid(), c.valid) << c.binding.toStorageString();
}

TEST(HotkeyBindingRules, AKeyIsComparedStoredAndSentUpperCased) {
  const HotkeyBinding lower = hk("a", false, true, false, true);
  const HotkeyBinding upper = hk("A", false, true, false, true);
  EXPECT_EQ(lower, upper);
  // Equal bindings must hash alike, or the set below could keep both "a" and "A".
  EXPECT_EQ(std::hash<HotkeyBinding>{}(lower), std::hash<HotkeyBinding>{}(upper));
  EXPECT_NE(lower, hk("A", true, true, false, true));
  EXPECT_EQ(lower.toStorageString(), "control+shift+A");
  // These are the names the host looks up for registerHotkey, so renaming one here would need the
  // same change there.
  EXPECT_EQ(lower.toMap(), (ValueMap{{"key", Value("A")}, {"meta", Value(false)}, {"control", Value(true)},
                                     {"alt", Value(false)}, {"shift", Value(true)}}));
  std::unordered_set<HotkeyBinding> set{lower, upper};
  EXPECT_EQ(set.size(), 1u);
  // Pins the default to Ctrl+Shift+A, which the store tests below use as their fallback.
  EXPECT_EQ(HotkeyBinding::defaultForCurrentPlatform(), upper);
}

TEST(HotkeyBindingRules, StorageTextAndLabelsFollowTheFixedModifierOrder) {
  struct Case {
    HotkeyBinding binding;
    std::string storage, words, symbols;
  };
  // The texts follow control, alt, shift, meta whatever order the flags are given in: F12 with
  // meta and alt is stored as "alt+meta+F12". The stored text says "meta" where the word label
  // says "Super".
  const std::vector<Case> cases = {
      {hk("A", false, true, false, true), "control+shift+A", "Ctrl+Shift+A", "\u2303\u21E7A"},
      {hk("F5", false, false, false, false), "F5", "F5", "F5"},
      {hk("F12", true, false, true, false), "alt+meta+F12", "Alt+Super+F12", "\u2325\u2318F12"},
      {hk("k", true, true, true, true), "control+alt+shift+meta+K", "Ctrl+Alt+Shift+Super+K",
       "\u2303\u2325\u21E7\u2318K"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.binding.toStorageString(), c.storage);
    EXPECT_EQ(c.binding.formatLabel(false), c.words);
    EXPECT_EQ(c.binding.formatLabel(true), c.symbols);
    // The round trip also holds for the lower-case "k", which comes back as "K", because
    // comparison ignores the case of the key.
    EXPECT_EQ(HotkeyBinding::parseStorageString(c.storage), c.binding);
  }
}

TEST(HotkeyBindingRules, ParseStorageStringTable) {
  struct Case {
    const char* text;
    std::optional<HotkeyBinding> expected;
  };
  // Names match in any case and blanks around a piece are ignored. cmd, command and meta mean the
  // same, as do option and alt, and ctrl and control. In "ctrl+ctrl+++B+" the repeated modifier
  // counts once and the empty pieces are skipped, which leaves control+B. Two keys, no key, or a
  // binding that is not valid give nothing. "super" is a label only and is not accepted as a
  // modifier.
  const std::vector<Case> cases = {
      {"control+shift+A", hk("A", false, true, false, true)},
      {"  Control + Shift + a  ", hk("A", false, true, false, true)},
      {"cmd+option+K", hk("K", true, false, true, false)},
      {"COMMAND+ctrl+1", hk("1", true, true, false, false)},
      {"Meta+Alt+f7", hk("F7", true, false, true, false)},
      {"ctrl+ctrl+++B+", hk("B", false, true, false, false)},
      {"F7", hk("F7", false, false, false, false)},
      {"shift+A", std::nullopt},
      {"A+B", std::nullopt},
      {"super+A", std::nullopt},
      {"control+shift", std::nullopt},
      {"+ +", std::nullopt},
      {"", std::nullopt},
      {"disabled", std::nullopt},
      {"control+F13", std::nullopt},
  };
  // "disabled" gives nothing here, just as broken text does. The store therefore has to tell the
  // two apart itself, since one switches the shortcut off and the other falls back to the default.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HotkeyBinding::parseStorageString(c.text), c.expected);
  }
}

TEST(HotkeyBindingKeys, KeyPressesGiveMainRowDigitsLettersAndFunctionKeysOnly) {
  struct Case {
    const char* name;
    int key;
    Qt::KeyboardModifiers eventModifiers;
    // What the keyboard reports as held, kept apart from the event's own modifiers so that a row
    // can make them disagree.
    Qt::KeyboardModifiers held;
    std::optional<HotkeyBinding> expected;
    // Last and with a default, so only the row for a key release has to name it.
    QEvent::Type type = QEvent::KeyPress;
  };
  // The binding's modifiers come from the held state. The event's own modifiers matter for the
  // keypad mark, which is all that separates keypad 5 from main-row 5, as both arrive as
  // Qt::Key_5. Validity is a separate step: shift+A is returned here although isValid would refuse
  // it.
  const std::vector<Case> cases = {
      {"keypad 5", Qt::Key_5, Qt::KeypadModifier | Qt::ControlModifier, Qt::ControlModifier, std::nullopt},
      {"main-row 5 with Ctrl", Qt::Key_5, Qt::ControlModifier, Qt::ControlModifier, hk("5", false, true, false, false)},
      {"modifiers come from the keyboard, not the event", Qt::Key_Q, Qt::NoModifier,
       Qt::MetaModifier | Qt::AltModifier | Qt::ShiftModifier, hk("Q", true, false, true, true)},
      {"F12 alone, not checked for validity here", Qt::Key_F12, Qt::NoModifier, Qt::NoModifier,
       hk("F12", false, false, false, false)},
      {"shift+A is answered, invalid", Qt::Key_A, Qt::ShiftModifier, Qt::ShiftModifier, hk("A", false, false, false, true)},
      {"F13", Qt::Key_F13, Qt::NoModifier, Qt::ControlModifier, std::nullopt},
      {"Ctrl itself", Qt::Key_Control, Qt::ControlModifier, Qt::ControlModifier, std::nullopt},
      {"Super", Qt::Key_Super_L, Qt::MetaModifier, Qt::MetaModifier, std::nullopt},
      {"Caps Lock", Qt::Key_CapsLock, Qt::NoModifier, Qt::NoModifier, std::nullopt},
      {"Space", Qt::Key_Space, Qt::NoModifier, Qt::ControlModifier, std::nullopt},
      {"a release", Qt::Key_A, Qt::ControlModifier, Qt::ControlModifier, std::nullopt, QEvent::KeyRelease},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QKeyEvent event(c.type, c.key, c.eventModifiers);
    auto held = c.held;
    // The held state is passed as a function, so the test needs no real keyboard.
    EXPECT_EQ(HotkeyBinding::fromKeyEvent(event, [held] { return held; }), c.expected);
  }
}

struct StoreFixture : ::testing::Test {
  tarnuvo::testing::TempDir dir;
  // The store gets its folder and its fallback through callbacks, which lets the tests below build
  // stores with a missing folder, no folder at all or another default.
  ScreenshotHotkeyStore store{[this] { return std::optional<fs::path>(dir.path()); },
                              [] { return HotkeyBinding::defaultForCurrentPlatform(); }};
  fs::path file() const { return dir / ScreenshotHotkeyStore::kFileName; }
};

using HotkeyStore = StoreFixture;

TEST_F(HotkeyStore, LoadTable) {
  const std::optional<HotkeyBinding> fallback = HotkeyBinding::defaultForCurrentPlatform();
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // nothing: no file
    std::optional<HotkeyBinding> expected;
  };
  // An empty result means the shortcut is switched off, which only the exact lower-case word
  // gives; text that cannot be used gives the fallback. A byte order mark, blanks and line ends
  // around a binding are ignored. The last row is two bytes over the cap and would trim to a valid
  // "F7", so getting the fallback shows that the size alone rejects it.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, fallback},
      {"disabled with a line end", "disabled\n", std::nullopt},
      {"Disabled with a capital", "Disabled", fallback},
      {"shift+A, not valid", "shift+A", fallback},
      {"F7", "F7", hk("F7", false, false, false, false)},
      {"a binding with a line end", "\xEF\xBB\xBF control+alt+S\r\n", hk("S", false, true, true, false)},
      {"not UTF-8", "control+\xFF", fallback},
      {"empty", "", fallback},
      {"larger than the cap", "F7" + std::string(ScreenshotHotkeyStore::kMaxFileBytes, ' '), fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's file, so the row without contents really has none. Removing a file
    // that does not exist is no error.
    fs::remove(file());
    if (c.contents) tarnuvo::testing::write_file(file(), *c.contents);
    EXPECT_EQ(store.load(), c.expected);
  }
}

TEST_F(HotkeyStore, OnlyARegularFileIsRead) {
  // The link's target holds a valid binding other than the default, so following the link would
  // show up as F7.
  tarnuvo::testing::write_file(dir / "elsewhere", "F7");
  fs::create_symlink(dir / "elsewhere", file());
  EXPECT_EQ(store.load(), HotkeyBinding::defaultForCurrentPlatform());
  fs::remove(file());
  // A FIFO with no writer would block an ordinary open for ever.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // Returning at all is part of this check, since a blocked open would hang the test here.
  EXPECT_EQ(store.load(), HotkeyBinding::defaultForCurrentPlatform());
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(store.load(), HotkeyBinding::defaultForCurrentPlatform());
}

TEST_F(HotkeyStore, SaveWritesTheChoiceThatLoadReads) {
  // Saved in the normal form: the key goes from "f3" to "F3", and the file has no line end.
  ASSERT_TRUE(store.save(hk("f3", false, false, true, false)));
  EXPECT_EQ(tarnuvo::testing::read_file(file()), "alt+F3");
  EXPECT_EQ(store.load(), hk("F3", false, false, true, false));
  // Saving no binding writes the word "disabled" rather than deleting the file, because a missing
  // file loads as the default and would switch the shortcut on again.
  ASSERT_TRUE(store.save(std::nullopt));
  EXPECT_EQ(tarnuvo::testing::read_file(file()), "disabled");
  EXPECT_EQ(store.load(), std::nullopt);
  // Nothing is left beside the file.
  std::size_t entries = 0;
  // A temporary file left behind by either save would make the count 2 or more.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(HotkeyStore, AFailedSaveReachesTheCallerAndKeepsTheOldChoice) {
  ASSERT_TRUE(store.save(hk("F7", false, false, false, false)));
  // Points at a folder that does not exist. Saving must report this as an io error, not create the
  // folder, and loading still gives the fallback.
  ScreenshotHotkeyStore missing([this] { return std::optional<fs::path>(dir / "no-such-folder"); },
                                [] { return HotkeyBinding::defaultForCurrentPlatform(); });
  auto saved = missing.save(std::nullopt);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ChannelErrorKind::io);
  EXPECT_EQ(missing.load(), HotkeyBinding::defaultForCurrentPlatform());

  // Here there is no folder at all. The fallback is F9 rather than the usual default, so the load
  // below shows that the store asks its own callback.
  ScreenshotHotkeyStore noSupport([] { return std::optional<fs::path>(); },
                                  [] { return hk("F9", false, false, false, false); });
  EXPECT_FALSE(noSupport.save(std::nullopt));
  EXPECT_EQ(noSupport.load(), hk("F9", false, false, false, false));

  // The target is a folder: the rename fails and the folder stays.
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_FALSE(store.save(hk("F8", false, false, false, false)));
  EXPECT_TRUE(fs::is_directory(file()));
}

}  // namespace
}  // namespace tarnuvo::ui
