/*
 * Checks the key names of a hotkey, maps them to X11 keysyms, and renders chords and registration
 * answers as text.
 */
#include "tarnuvo/screenshot/hotkey_chord.hpp"

namespace tarnuvo::screenshot {

bool IsFunctionKeyName(std::string_view key) {
  // At most two digits follow the F, so the number cannot overflow before the range test.
  if (key.size() < 2 || key.size() > 3 || key[0] != 'F') return false;
  int number = 0;
  for (char c : key.substr(1)) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  return number >= 1 && number <= 12;
}

bool HotkeyChord::IsFunctionKey() const { return IsFunctionKeyName(key); }

std::uint32_t HotkeyChord::Keysym() const {
  if (key.size() == 1) {
    const char c = key[0];
    // Only upper-case names are accepted, yet the lower-case keysym is returned: S gives the code
    // of s.
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A' + 'a');  // XK_a..XK_z
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c);              // XK_0..XK_9
    return 0;
  }
  if (!IsFunctionKey()) return 0;
  // F12 gives 12, hence 0xffbe + 11 = 0xffc9. IsFunctionKey has already ensured that these
  // characters are digits.
  const int number = key.size() == 2 ? key[1] - '0' : (key[1] - '0') * 10 + (key[2] - '0');
  return 0xffbeu + static_cast<std::uint32_t>(number - 1);  // XK_F1..XK_F12
}

std::string HotkeyChord::DisplayText() const {
  std::string text;
  if (control) text += "Ctrl+";
  if (alt) text += "Alt+";
  if (shift) text += "Shift+";
  if (meta) text += "Super+";
  return text + key;
}

std::string_view HotkeyAnswerWord(HotkeyAnswer answer) {
  switch (answer) {
    case HotkeyAnswer::ok: return "ok";
    case HotkeyAnswer::invalid: return "invalid";
    case HotkeyAnswer::conflict: return "conflict";
    case HotkeyAnswer::failed: return "failed";
  }
  // Reached only by a value outside the enumerators.
  return "failed";
}

}  // namespace tarnuvo::screenshot
