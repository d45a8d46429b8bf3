#pragma once
// The global screenshot shortcut: one key and four modifiers, its storage
// text, the argument map sent when it is registered, its label, its making
// from a key press, and the store that keeps the user's choice.
#include <QKeyEvent>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/ui/channel/error.hpp"
#include "tarnuvo/ui/channel/value.hpp"

namespace tarnuvo::ui {

// The modifiers held on the keyboard now (production:
// QGuiApplication::queryKeyboardModifiers; Meta is the Super key).
using KeyboardModifierReader = std::function<Qt::KeyboardModifiers()>;
KeyboardModifierReader systemKeyboardModifiers();

struct HotkeyBinding {
  std::string key;  // "A" to "Z", "0" to "9", "F1" to "F12"; upper-cased on every use
  bool meta = false;
  bool control = false;
  bool alt = false;
  bool shift = false;

  std::string upperKey() const;
  bool isSupportedKey() const;
  bool isFunctionKey() const;
  // A supported key with a function key, meta, control or alt (shift alone
  // is not enough).
  bool isValid() const;
  // {"key", "meta", "control", "alt", "shift"}
  ValueMap toMap() const;
  // "control", "alt", "shift", "meta" as set, then the key, joined by "+".
  std::string toStorageString() const;
  static std::optional<HotkeyBinding> parseStorageString(std::string_view text);
  // "⌃⌥⇧⌘" then the key with apple style, else "Ctrl+Alt+Shift+Super+" as set.
  std::string formatLabel(bool appleStyle) const;
  // The binding for a key press: none for a modifier key or a key outside the
  // letters, main-row digits and F1 to F12; the modifiers come from the
  // keyboard's state, not the event. Not checked for validity.
  static std::optional<HotkeyBinding> fromKeyEvent(const QKeyEvent& event,
                                                   const KeyboardModifierReader& keyboard);
  // Ctrl+Shift+A.
  static HotkeyBinding defaultForCurrentPlatform();

  bool operator==(const HotkeyBinding& other) const;
};

std::size_t hashValue(const HotkeyBinding& binding);

// The shortcut choice in the support folder's "screenshot-hotkey" file: the
// binding's storage text, or "disabled".
class ScreenshotHotkeyStore {
 public:
  using SupportDirectory = std::function<std::optional<std::filesystem::path>()>;
  using DefaultBinding = std::function<HotkeyBinding()>;

  static constexpr const char* kFileName = "screenshot-hotkey";
  static constexpr std::size_t kMaxFileBytes = 4096;

  ScreenshotHotkeyStore(SupportDirectory supportDirectory, DefaultBinding defaultBinding);

  // The stored binding, nothing when the user turned the shortcut off, or
  // the default when there is no usable file. Never fails.
  std::optional<HotkeyBinding> load() const;
  // Writes the choice (nothing = turned off) by atomic replacement.
  Result<void, ChannelError> save(const std::optional<HotkeyBinding>& binding) const;

 private:
  SupportDirectory supportDirectory_;
  DefaultBinding defaultBinding_;
};

}  // namespace tarnuvo::ui

template <>
struct std::hash<tarnuvo::ui::HotkeyBinding> {
  std::size_t operator()(const tarnuvo::ui::HotkeyBinding& b) const { return tarnuvo::ui::hashValue(b); }
};
