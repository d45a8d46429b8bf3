#pragma once
// The global screenshot shortcut's key combination: a key (A-Z, main-row
// 0-9, F1-F12) and four modifiers, how it is named in the tray menu, and
// the answer words of a registration.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarnuvo::screenshot {

struct HotkeyChord {
  std::string key;  // upper-case ASCII: one of A-Z or 0-9, or F and 1 or 2 digits naming 1..12
  bool meta = false;
  bool control = false;
  bool alt = false;
  bool shift = false;

  // The X keysym of the key: a-z (lower case), 0-9, F1-F12; 0 for anything else.
  std::uint32_t Keysym() const;
  bool IsFunctionKey() const;
  // "Ctrl+", "Alt+", "Shift+", "Super+" as set, then the key as given
  // ("F01" stays "F01").
  std::string DisplayText() const;
  bool operator==(const HotkeyChord&) const = default;
};

// Length 2 or 3, "F" then decimal digits forming 1..12.
bool IsFunctionKeyName(std::string_view key);

enum class HotkeyAnswer { ok, invalid, conflict, failed };
// "ok", "invalid", "conflict", "failed": the channel's answer.
std::string_view HotkeyAnswerWord(HotkeyAnswer answer);

// What holds the system-wide grab of one chord at a time (the X layer; a
// fake in tests). UI thread.
class HotkeyGrabber {
 public:
  virtual ~HotkeyGrabber() = default;
  // Releases any current grab, then grabs `chord`; `onPress` runs once per
  // press (repeats dropped) until the next Grab or Ungrab. Not ok: nothing
  // of ours stays grabbed and the callback is dropped.
  virtual HotkeyAnswer Grab(const HotkeyChord& chord, std::function<void()> onPress) = 0;
  virtual void Ungrab() = 0;
};

}  // namespace tarnuvo::screenshot
