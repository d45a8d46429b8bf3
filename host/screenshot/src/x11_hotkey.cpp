/*
 * Keeps one key chord grabbed on the X root window and runs a callback when it is pressed. Grab
 * checks the chord, drops the previous registration and has GrabKeys ask the server for each
 * keycode and lock combination; grabbed_ records that set, so that UngrabKeys can release the same
 * one later. Events arrive through nativeEventFilter in HandleEvent, which answers presses and
 * releases, or calls Regrab when the keyboard mapping changes. chord_ is set only while a
 * registration lives, and down_ tells a first press from its repeats.
 */
#include "tarnuvo/screenshot/x11_hotkey.hpp"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// The XKB header names a field `explicit`, which C++ reserves.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <QByteArray>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace tarnuvo::screenshot {
namespace {

constexpr std::uint32_t kNumLockKeysym = 0xff7f;  // XK_Num_Lock
// The core X error BadAccess: for a key grab it means that another client already holds the same
// key with the same modifiers.
constexpr std::uint8_t kBadAccess = 10;
// HandleEvent compares only these bits, so lock and mouse button bits do not matter. A state of
// 0x14 (Control 0x04 with Mod2 0x10) masks to 0x04 and still matches a Control chord.
constexpr std::uint16_t kChordMask =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

std::uint16_t ModifiersOf(const HotkeyChord& chord) {
  std::uint16_t m = 0;
  if (chord.shift) m |= XCB_MOD_MASK_SHIFT;
  if (chord.control) m |= XCB_MOD_MASK_CONTROL;
  if (chord.alt) m |= XCB_MOD_MASK_1;
  if (chord.meta) m |= XCB_MOD_MASK_4;
  return m;
}

// A passive grab fires only for its exact modifier state, so a chord must be grabbed once per
// combination of Caps Lock and Num Lock. A numLock of 0x10 gives 0, 0x02, 0x10 and 0x12; a numLock
// of 0 gives just the first two.
std::vector<std::uint16_t> LockVariants(std::uint16_t numLock) {
  std::vector<std::uint16_t> v{0, XCB_MOD_MASK_LOCK};
  if (numLock != 0 && numLock != XCB_MOD_MASK_LOCK) {
    v.push_back(numLock);
    v.push_back(static_cast<std::uint16_t>(numLock | XCB_MOD_MASK_LOCK));
  }
  return v;
}

}  // namespace

X11HotkeyGrab::X11HotkeyGrab(xcb_connection_t* connection, int screenNumber) : connection_(connection) {
  // A null connection_ marks an object that can do nothing: Grab then answers failed, while
  // UngrabKeys and HandleEvent return early.
  if (connection_ == nullptr || xcb_connection_has_error(connection_)) {
    connection_ = nullptr;
    return;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  // A screen number past the last one runs the iterator out, which leaves rem at 0 and the object
  // without a connection.
  for (int i = 0; it.rem > 0 && i < screenNumber; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    connection_ = nullptr;
    return;
  }
  root_ = it.data->root;
  symbols_ = xcb_key_symbols_alloc(connection_);
  const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(connection_, &xcb_xkb_id);
  if (xkb != nullptr && xkb->present) {
    // A client must announce its XKB version before it sends other XKB requests.
    std::unique_ptr<xcb_xkb_use_extension_reply_t, decltype(&std::free)> use(
        xcb_xkb_use_extension_reply(connection_, xcb_xkb_use_extension(connection_, 1, 0), nullptr), &std::free);
    if (use && use->supported) {
      haveXkb_ = true;
      xkbEventBase_ = xkb->first_event;
      // A held key then repeats as presses without releases in between.
      std::free(xcb_xkb_per_client_flags_reply(
          connection_,
          xcb_xkb_per_client_flags(connection_, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                   XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
          nullptr));
      // Map events are wanted only for key symbols and the modifier map, because these decide the
      // chord's keycodes and the Num Lock bit.
      const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
      const std::uint16_t parts = XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
      xcb_xkb_select_events(connection_, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, parts, parts, nullptr);
      // The selection has no reply to wait for, so it could otherwise linger in the output buffer.
      xcb_flush(connection_);
    }
  }
}

// The connection is the caller's: it is not closed here, and it must still be open because Ungrab
// sends requests on it.
X11HotkeyGrab::~X11HotkeyGrab() {
  Ungrab();
  if (symbols_ != nullptr) xcb_key_symbols_free(symbols_);
}

// Returns once the server has handled every request sent so far: a grab
// released here is free for other programs when the caller goes on.
void X11HotkeyGrab::Sync() {
  // The focus itself is of no interest. The server handles a connection's requests in order, so
  // this reply proves that the earlier ones are done.
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

// Finds the modifier row that holds a Num Lock keycode. The table has 8 rows of
// keycodes_per_modifier entries: with 4 per row, a match at index 17 lies in row 4 and gives 0x10.
// Without a match the result is 0, and LockVariants then covers Caps Lock alone.
std::uint16_t X11HotkeyGrab::NumLockMask() {
  std::unique_ptr<xcb_get_modifier_mapping_reply_t, decltype(&std::free)> map(
      xcb_get_modifier_mapping_reply(connection_, xcb_get_modifier_mapping(connection_), nullptr), &std::free);
  if (!map || symbols_ == nullptr) return 0;
  std::unique_ptr<xcb_keycode_t, decltype(&std::free)> numLock(xcb_key_symbols_get_keycode(symbols_, kNumLockKeysym),
                                                               &std::free);
  if (!numLock) return 0;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map.get());
  const int perModifier = map->keycodes_per_modifier;
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int i = 0; i < perModifier; ++i) {
      const xcb_keycode_t code = codes[modifier * perModifier + i];
      if (code == 0) continue;
      for (const xcb_keycode_t* n = numLock.get(); *n != 0; ++n) {
        if (*n == code) return static_cast<std::uint16_t>(1u << modifier);
      }
    }
  }
  return 0;
}

// Grabs all combinations or none. The result goes to the out parameter, not to grabbed_, so the
// caller stores it only on ok.
HotkeyAnswer X11HotkeyGrab::GrabKeys(const HotkeyChord& chord, Grabbed& grabbed) {
  grabbed = Grabbed{};
  const std::uint32_t keysym = chord.Keysym();
  if (keysym == 0) return HotkeyAnswer::invalid;
  // One symbol can sit on several keys; the list ends with a 0 keycode.
  std::unique_ptr<xcb_keycode_t, decltype(&std::free)> codes(xcb_key_symbols_get_keycode(symbols_, keysym), &std::free);
  if (!codes || *codes.get() == 0) return HotkeyAnswer::failed;
  for (const xcb_keycode_t* c = codes.get(); *c != 0; ++c) {
    if (std::find(grabbed.keycodes.begin(), grabbed.keycodes.end(), *c) == grabbed.keycodes.end()) {
      grabbed.keycodes.push_back(*c);
    }
  }
  grabbed.modifiers = ModifiersOf(chord);
  grabbed.numLock = NumLockMask();

  struct Asked {
    std::uint8_t keycode;
    std::uint16_t modifiers;
    xcb_void_cookie_t cookie;
  };
  std::vector<Asked> asked;
  for (std::uint8_t keycode : grabbed.keycodes) {
    for (std::uint16_t lock : LockVariants(grabbed.numLock)) {
      const auto modifiers = static_cast<std::uint16_t>(grabbed.modifiers | lock);
      // All requests go out before the first check, which saves a round trip per grab: 2 keycodes
      // with 4 lock variants make 8 requests. The async modes keep keyboard and pointer events
      // flowing during the grab.
      asked.push_back({keycode, modifiers,
                       xcb_grab_key_checked(connection_, 1, root_, modifiers, keycode, XCB_GRAB_MODE_ASYNC,
                                            XCB_GRAB_MODE_ASYNC)});
    }
  }
  HotkeyAnswer answer = HotkeyAnswer::ok;
  // The pointers stay valid because asked no longer grows.
  std::vector<const Asked*> held;
  for (const Asked& a : asked) {
    std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(xcb_request_check(connection_, a.cookie),
                                                                     &std::free);
    if (!error) {
      held.push_back(&a);
    } else if (answer == HotkeyAnswer::ok || answer == HotkeyAnswer::conflict) {
      // A later error of another kind turns conflict into failed, but failed never turns back into
      // conflict.
      answer = error->error_code == kBadAccess ? HotkeyAnswer::conflict : HotkeyAnswer::failed;
    }
  }
  if (answer != HotkeyAnswer::ok) {
    // Nothing of a refused chord stays grabbed.
    for (const Asked* a : held) xcb_ungrab_key(connection_, a->keycode, root_, a->modifiers);
    Sync();
    grabbed = Grabbed{};
  }
  return answer;
}

void X11HotkeyGrab::UngrabKeys() {
  if (connection_ == nullptr) return;
  // Works from the recorded keycodes and Num Lock bit, since the current mapping may already
  // differ from the one the grabs were made with.
  for (std::uint8_t keycode : grabbed_.keycodes) {
    for (std::uint16_t lock : LockVariants(grabbed_.numLock)) {
      xcb_ungrab_key(connection_, keycode, root_, static_cast<std::uint16_t>(grabbed_.modifiers | lock));
    }
  }
  Sync();
  grabbed_ = Grabbed{};
}

HotkeyAnswer X11HotkeyGrab::Grab(const HotkeyChord& chord, std::function<void()> onPress) {
  if (chord.Keysym() == 0) return HotkeyAnswer::invalid;
  // Shift alone is not enough for an ordinary key, as Shift with a letter is normal typing.
  if (!chord.IsFunctionKey() && !chord.meta && !chord.control && !chord.alt) return HotkeyAnswer::invalid;
  if (connection_ == nullptr || xcb_connection_has_error(connection_)) return HotkeyAnswer::failed;
  // The checks above leave an existing registration in place; from here on it is gone, even if the
  // new chord is refused.
  Ungrab();
  Grabbed grabbed;
  const HotkeyAnswer answer = GrabKeys(chord, grabbed);
  if (answer != HotkeyAnswer::ok) return answer;
  grabbed_ = std::move(grabbed);
  chord_ = chord;
  onPress_ = std::move(onPress);
  down_ = false;
  return HotkeyAnswer::ok;
}

void X11HotkeyGrab::Ungrab() {
  UngrabKeys();
  chord_.reset();
  onPress_ = nullptr;
  down_ = false;
}

void X11HotkeyGrab::Regrab() {
  if (!chord_) return;
  UngrabKeys();
  // The symbol table is rebuilt because an XKB event, unlike a core mapping event, gets here
  // without a refresh.
  if (symbols_ != nullptr) xcb_key_symbols_free(symbols_);
  symbols_ = xcb_key_symbols_alloc(connection_);
  Grabbed grabbed;
  if (GrabKeys(*chord_, grabbed) == HotkeyAnswer::ok) {
    grabbed_ = std::move(grabbed);
  } else {
    // The new mapping puts the chord out of reach (or another program took
    // it meanwhile): the registration ends.
    chord_.reset();
    onPress_ = nullptr;
  }
  // The release of a key held during the change may carry a keycode that is no longer grabbed. A
  // kept down_ would then make the next press look like a repeat.
  down_ = false;
}

// True means the event is used up here; false leaves it to Qt.
bool X11HotkeyGrab::HandleEvent(const void* xcbEvent) {
  if (connection_ == nullptr || xcbEvent == nullptr) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(xcbEvent);
  // The top bit only marks events sent with SendEvent; the lower seven hold the type.
  const std::uint8_t type = event->response_type & 0x7f;
  if (type == XCB_MAPPING_NOTIFY) {
    const auto* mapping = reinterpret_cast<const xcb_mapping_notify_event_t*>(event);
    if (symbols_ != nullptr) {
      xcb_refresh_keyboard_mapping(symbols_, const_cast<xcb_mapping_notify_event_t*>(mapping));
    }
    if (mapping->request != XCB_MAPPING_POINTER) Regrab();
    return false;  // Qt reads it too
  }
  if (haveXkb_ && type == xkbEventBase_) {
    // Every XKB event shares the base code; the kind is its second byte.
    const std::uint8_t xkbType = reinterpret_cast<const std::uint8_t*>(event)[1];
    if (xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkbType == XCB_XKB_MAP_NOTIFY) Regrab();
    return false;
  }
  if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
  if (!chord_) return false;
  // Press and release events share one layout, so this cast serves both.
  const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
  if (key->root != root_) return false;
  if (std::find(grabbed_.keycodes.begin(), grabbed_.keycodes.end(), key->detail) == grabbed_.keycodes.end()) {
    return false;
  }
  if (type == XCB_KEY_RELEASE) {
    // The grab reports events as they would be reported without it: while
    // a window of this program has the focus, the release of the chord's
    // press goes to that window. It still ends the press (else every later
    // press reads as a repeat); a release without our press is the
    // window's.
    if (key->event != root_ && !down_) return false;
    down_ = false;
    return true;
  }
  if (key->event != root_) return false;
  if ((key->state & kChordMask) != grabbed_.modifiers) return false;
  if (down_) return true;  // a repeat of the held key
  // Set before the callback runs, because a Grab or Ungrab made inside it resets down_ and must
  // have the last word.
  down_ = true;
  ++presses_;
  if (onPress_) {
    // The callback may register again; it runs from a copy.
    auto callback = onPress_;
    callback();
  }
  return true;
}

bool X11HotkeyGrab::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  // The message is an xcb event only under this type name, so the check has to come before the
  // cast in HandleEvent.
  if (eventType != "xcb_generic_event_t") return false;
  return HandleEvent(message);
}

}  // namespace tarnuvo::screenshot
