#pragma once
// The shortcut's grab on X11: a passive `GrabKey` on the root for every
// keycode that gives the chord's keysym, with the chord's modifiers plus
// none, Lock, NumLock (its bit read from the modifier map) and both, so that
// Caps Lock and Num Lock do not hide the press. Each grab is checked:
// BadAccess (another program holds it) answers conflict, any other error
// failed, and the grabs made before the error are released. Meta is Mod4.
//
// Key presses reach `HandleEvent` (the application's native event filter
// calls it on Qt's connection): a press of the grabbed chord runs the
// callback once; repeats while the key is held are dropped (XKB's
// detectable auto-repeat, and a key-down flag). A keyboard mapping change
// (core MappingNotify, or XKB's new-keyboard and map notifications, which
// `setxkbmap` sends) grabs the chord again under the new mapping.
#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "tarnuvo/screenshot/hotkey_chord.hpp"

struct xcb_connection_t;
struct _XCBKeySymbols;
typedef struct _XCBKeySymbols xcb_key_symbols_t;

namespace tarnuvo::screenshot {

class X11HotkeyGrab final : public HotkeyGrabber, public QAbstractNativeEventFilter {
 public:
  // `connection` must outlive the grab and be the one whose events reach
  // HandleEvent; null answers every Grab "failed".
  X11HotkeyGrab(xcb_connection_t* connection, int screenNumber = 0);
  ~X11HotkeyGrab() override;
  X11HotkeyGrab(const X11HotkeyGrab&) = delete;
  X11HotkeyGrab& operator=(const X11HotkeyGrab&) = delete;

  HotkeyAnswer Grab(const HotkeyChord& chord, std::function<void()> onPress) override;
  void Ungrab() override;

  // One event of the connection; true when it was the chord's (consumed).
  bool HandleEvent(const void* xcbEvent);
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

  bool grabbed() const { return chord_.has_value(); }
  // Presses that ran the callback (tests).
  int presses() const { return presses_; }

 private:
  struct Grabbed {
    std::vector<std::uint8_t> keycodes;
    std::uint16_t modifiers = 0;  // the chord's own
    std::uint16_t numLock = 0;
  };
  HotkeyAnswer GrabKeys(const HotkeyChord& chord, Grabbed& grabbed);
  void UngrabKeys();
  void Regrab();
  std::uint16_t NumLockMask();
  void Sync();

  xcb_connection_t* connection_;
  std::uint32_t root_ = 0;
  std::uint8_t xkbEventBase_ = 0;
  bool haveXkb_ = false;
  xcb_key_symbols_t* symbols_ = nullptr;
  std::optional<HotkeyChord> chord_;
  Grabbed grabbed_;
  std::function<void()> onPress_;
  bool down_ = false;
  int presses_ = 0;
};

}  // namespace tarnuvo::screenshot
