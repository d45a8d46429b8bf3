/*
 * Gets the X server's current timestamp by causing a harmless property change on a window of its
 * own and reading the time from the notice. Each call opens its own connection, which is closed on
 * every return, and gives nothing if the server cannot be reached or no notice came.
 */
#include "tarnuvo/host/clipboard/x_server_time.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace tarnuvo::host {

std::optional<std::uint32_t> x_server_time(const std::string& display) {
  int screen_number = 0;
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> c(
      xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number), xcb_disconnect);
  if (xcb_connection_has_error(c.get()) != 0) return std::nullopt;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return std::nullopt;
  const xcb_window_t window = xcb_generate_id(c.get());
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c.get(), 0, window, screens.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  // Appending zero bytes changes nothing but still raises PropertyNotify, which carries the
  // server's time.
  xcb_change_property(c.get(), XCB_PROP_MODE_APPEND, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
  // The server answers in order: once this reply is in, so is the event.
  std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
  std::optional<std::uint32_t> time;
  // Looks only at events already read in, which the reply above guarantees for ours. The loop runs
  // the queue empty because each event has to be freed.
  while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c.get())) {
    if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
      const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      if (notify->window == window) time = notify->time;
    }
    std::free(event);
  }
  return time;
}

}  // namespace tarnuvo::host
