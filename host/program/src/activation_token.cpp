#include "tarnuvo/host/activation_token.hpp"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QScreen>
#include <qpa/qplatformnativeinterface.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "tarnuvo/host/clipboard/x_server_time.hpp"

namespace tarnuvo::host {
namespace {

bool onX11() { return qGuiApp != nullptr && QGuiApplication::platformName() == QLatin1String("xcb"); }

using SetStartupId = void (*)(const char*);
using SetScreenTime = void (*)(QScreen*, xcb_timestamp_t);
using AnyFunction = void (*)();

// Qt hands these functions out under a generic type; their real one is
// known by name.
template <class Function, class Generic>
Function realFunction(Generic generic) {
  return reinterpret_cast<Function>(reinterpret_cast<AnyFunction>(generic));
}

void setStartupId(const char* id) {
  QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
  if (native == nullptr) return;
  if (auto set = realFunction<SetStartupId>(native->nativeResourceFunctionForIntegration("setstartupid"))) set(id);
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return value;
}

// The startup notification message `text`, in pieces of 20 bytes to the
// root window: the first of type _NET_STARTUP_INFO_BEGIN, the rest
// _NET_STARTUP_INFO, the terminating NUL included.
void sendStartupMessage(xcb_connection_t* connection, xcb_window_t from, const std::string& text) {
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, from), nullptr);
  if (geometry == nullptr) return;
  const xcb_window_t root = geometry->root;
  std::free(geometry);
  const xcb_atom_t begin = atom(connection, "_NET_STARTUP_INFO_BEGIN");
  const xcb_atom_t more = atom(connection, "_NET_STARTUP_INFO");
  if (begin == XCB_ATOM_NONE || more == XCB_ATOM_NONE) return;
  const std::size_t total = text.size() + 1;
  for (std::size_t offset = 0; offset < total; offset += 20) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 8;
    event.window = from;
    event.type = offset == 0 ? begin : more;
    const std::size_t length = std::min<std::size_t>(20, total - offset);
    std::memcpy(event.data.data8, text.c_str() + offset, length);
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char*>(&event));
  }
  xcb_flush(connection);
}

}  // namespace

std::optional<std::uint32_t> startupIdTime(std::string_view id) {
  const std::size_t at = id.rfind("_TIME");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = id.substr(at + 5);
  if (digits.empty()) return std::nullopt;
  std::uint32_t time = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
  if (error != std::errc() || end != digits.data() + digits.size() || time == 0) return std::nullopt;
  return time;
}

bool useActivationToken(const std::string& token) {
  if (!onX11() || token.empty()) return false;
  setStartupId(token.c_str());
  if (auto time = startupIdTime(token)) {
    // Qt moves its times only forward: an older launch changes nothing. A
    // stamp the server's clock has not reached (a launcher's other clock)
    // would carry Qt's time past the server's, and the server ignores every
    // claim made with such a time (the clipboard's among them) until its
    // clock gets there: only a stamp the server has reached is taken.
    const std::optional<std::uint32_t> now = x_server_time();
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (now && !x_time_later(*time, *now) && native != nullptr && screen != nullptr) {
      for (const char* name : {"setappusertime", "setapptime"}) {
        if (auto set = realFunction<SetScreenTime>(native->nativeResourceFunctionForScreen(name))) {
          set(screen, *time);
        }
      }
    }
  }
  return true;
}

void endActivationToken(QWindow& window, const std::string& token, bool wasVisible) {
  if (!onX11()) return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
  if (connection != nullptr && wasVisible) {
    // The token holds no space, quote or backslash: no quoting needed.
    sendStartupMessage(connection, static_cast<xcb_window_t>(window.winId()), "remove: ID=" + token);
  }
  setStartupId("");
}

}  // namespace tarnuvo::host
