/*
 * Drives an X server over a separate xcb connection and offers second readings of what is on
 * screen to compare with captures. An XClient connects in its constructor, and ok() has to be true
 * before anything that uses the screen is called. Requests without a reply wait in xcb's buffer,
 * so sync(), or another call that waits for an answer, is what pushes them through.
 * paintRootPattern() combines rootFormat(), PatternAt() and IntoMask() to give pixels a
 * predictable colour, while XwininfoFrame() and ImportArea() obtain geometry and pixels from
 * command line tools instead of the capture code.
 */
#pragma once
// X servers and clients for the capture and shortcut tests: an xcb client of
// their own (another program, as far as the server knows), a root painted
// with a pattern whose colours encode x and y, windows with chosen
// properties.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/host/testing/x_session.hpp"
#include "tarnuvo/screenshot/x11_capture.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::screenshot::testing {

using host::testing::ChildProcess;
using host::testing::waitUntil;

// Red is x, green is y, blue holds both high nibbles: unique up to 4096.
struct Rgb {
  std::uint8_t r, g, b;
};
// For x = 300 and y = 513 red is 44, green is 1 and blue is 0x12: high nibble 1 from x, low nibble
// 2 from y.
inline Rgb PatternAt(std::int32_t x, std::int32_t y) {
  return Rgb{static_cast<std::uint8_t>(x & 255), static_cast<std::uint8_t>(y & 255),
             static_cast<std::uint8_t>((((x >> 8) & 15) << 4) | ((y >> 8) & 15))};
}

// A value scaled down into a mask's bits (rounded), in place.
inline std::uint32_t IntoMask(std::uint8_t value, std::uint32_t mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1u) == 0) ++shift;
  const std::uint32_t max = mask >> shift;
  // Adding 127 before dividing by 255 rounds to the nearest step. With mask 0xF800 the shift is 11
  // and max is 31, so 200 becomes 6327 / 255 = 24, stored as 0xC000. An eight-bit mask leaves the
  // value unchanged.
  return ((std::uint32_t{value} * max + 127) / 255) << shift;
}

// An X client of the test's own.
class XClient {
 public:
  explicit XClient(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    // xcb_connect returns an object even when it fails, so the error has to be asked for. Leaving
    // here keeps screen_ null, which is what ok() reports.
    if (xcb_connection_has_error(connection_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  }
  // A connection in the error state must be released with xcb_disconnect too, so there is no check
  // here.
  ~XClient() { xcb_disconnect(connection_); }
  // The destructor closes the connection, so a copy would close it a second time.
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const { return screen_ != nullptr; }
  xcb_connection_t* connection() const { return connection_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }

  // The server handles one client's requests in order, so once this reply arrives all earlier
  // requests of this client have been processed. The focus itself is of no interest and the reply
  // is just freed.
  void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

  xcb_atom_t atom(const std::string& name) {
    // The 0 means the atom is created if the server does not know the name yet. A failed request
    // yields XCB_ATOM_NONE.
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t a = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  }

  // The count is in units of the format (8, 16 or 32 bits), not in bytes. Looking up the atom
  // waits for the server, but the change itself is only queued; call sync() before another client
  // is expected to see it.
  void setProperty(xcb_window_t w, const std::string& name, xcb_atom_t type, std::uint8_t format,
                   const void* data, std::uint32_t items) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, w, atom(name), type, format, items, data);
  }
  void setCardinals(xcb_window_t w, const std::string& name, std::vector<std::uint32_t> values) {
    setProperty(w, name, XCB_ATOM_CARDINAL, 32, values.data(), static_cast<std::uint32_t>(values.size()));
  }

  // A plain window; mapped when asked.
  xcb_window_t createWindow(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                            const std::string& wmClass = std::string("tarnuvo-test\0TarnuvoTest", 24)) {
    const xcb_window_t window = xcb_generate_id(connection_);
    const std::uint32_t values[] = {screen_->white_pixel};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root(), x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL, values);
    // WM_CLASS is two strings, instance and class, each ended by a NUL. The default text is 24
    // characters with the first NUL inside it, and size() + 1 adds the closing one, 25 bytes in
    // all.
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(wmClass.size() + 1), wmClass.c_str());
    // Ask the window manager for this very place.
    struct {
      // The fields follow the layout of WM_SIZE_HINTS: 18 words of 32 bits, which is the item
      // count sizeof(hints) / 4 gives below. Adding or reordering fields would shift what the
      // window manager reads.
      std::uint32_t flags, pad[4];
      std::int32_t min_w, min_h, max_w, max_h, inc_w, inc_h, min_aspect_n, min_aspect_d, max_aspect_n,
          max_aspect_d, base_w, base_h;
      std::uint32_t gravity;
    } hints{};
    hints.flags = 1 | 2;  // USPosition, USSize
    hints.pad[0] = static_cast<std::uint32_t>(x);
    hints.pad[1] = static_cast<std::uint32_t>(y);
    hints.pad[2] = w;
    hints.pad[3] = h;
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, sizeof(hints) / 4, &hints);
    return window;
  }
  void map(xcb_window_t w) {
    xcb_map_window(connection_, w);
    // Waits until the server has processed the map request. A window manager may still be framing
    // the window then; managed() tells how far it has come.
    sync();
  }

  // Whether the server still has the window `w` (of any client).
  bool exists(xcb_window_t w) {
    // A window that is gone is an expected answer here, so its error is collected and freed.
    // Whichever of the two pointers stays null is harmless to free.
    xcb_generic_error_t* error = nullptr;
    auto* attributes =
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, w), &error);
    const bool found = attributes != nullptr;
    std::free(attributes);
    std::free(error);
    return found;
  }

  // How far the window manager has taken `w` in: listed among its clients,
  // framed (reparented, its frame's extents set), and shown (viewable, in
  // the normal state).
  struct Managed {
    bool listed = false;
    bool framed = false;
    bool extents = false;
    bool normal = false;
    bool viewable = false;
    bool done() const { return listed && framed && extents && normal && viewable; }
    std::string text() const {
      return std::string("listed ") + (listed ? "yes" : "no") + ", framed " + (framed ? "yes" : "no") +
             ", frame extents " + (extents ? "yes" : "no") + ", normal state " + (normal ? "yes" : "no") +
             ", viewable " + (viewable ? "yes" : "no");
    }
  };
  Managed managed(xcb_window_t w) {
    Managed m;
    const auto items = [&](xcb_window_t of, const char* name, xcb_atom_t type) {
      std::vector<std::uint32_t> values;
      auto* reply = xcb_get_property_reply(
          connection_, xcb_get_property(connection_, 0, of, atom(name), type, 0, 4096), nullptr);
      // A missing property or one of another type gives no values, and a failed request gives no
      // reply; both end as an empty list. The request reads at most 4096 values.
      if (reply != nullptr && reply->format == 32) {
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        values.assign(data, data + xcb_get_property_value_length(reply) / 4);
      }
      std::free(reply);
      return values;
    };
    const auto clients = items(root(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
    m.listed = std::find(clients.begin(), clients.end(), w) != clients.end();
    // The extents are left, right, top and bottom, so four values count as set even if they are
    // zero.
    m.extents = items(w, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL).size() == 4;
    const auto state = items(w, "WM_STATE", atom("WM_STATE"));
    m.normal = !state.empty() && state.front() == 1;
    // A reparenting window manager puts its frame between the window and the root, so a parent
    // other than the root means framed.
    auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, w), nullptr);
    m.framed = tree != nullptr && tree->parent != root();
    std::free(tree);
    auto* attributes =
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, w), nullptr);
    // Viewable requires the ancestors to be mapped as well, so a window inside an unmapped frame
    // does not count.
    m.viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    return m;
  }

  // Paints the root's background with PatternAt in the root visual's format.
  bool paintRootPattern() {
    const auto format = rootFormat();
    if (!format) return false;
    const std::uint16_t width = screen_->width_in_pixels;
    const std::uint16_t height = screen_->height_in_pixels;
    const unsigned bytes = format->bitsPerPixel / 8u;
    // Rows are padded to a multiple of four bytes: 5 pixels of 3 bytes take 15 and are stored as
    // 16.
    const std::size_t stride = (std::size_t{width} * bytes + 3) / 4 * 4;
    const xcb_pixmap_t pixmap = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, screen_->root_depth, pixmap, root(), width, height);
    const xcb_gcontext_t gc = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc, pixmap, 0, nullptr);
    // The image goes out in bands of about 128 KiB, below the roughly 256 KiB a core request can
    // hold. A screen of 800 pixels at 4 bytes has a stride of 3200, so a band is 40 rows; a longer
    // stride still gets one row.
    const std::uint16_t band = static_cast<std::uint16_t>(std::max<std::size_t>(1, (128 * 1024) / stride));
    for (std::uint16_t y0 = 0; y0 < height; y0 = static_cast<std::uint16_t>(y0 + band)) {
      const std::uint16_t rows = static_cast<std::uint16_t>(std::min<int>(band, height - y0));
      std::vector<std::uint8_t> data(stride * rows);
      for (std::uint16_t row = 0; row < rows; ++row) {
        for (std::uint16_t x = 0; x < width; ++x) {
          const Rgb c = PatternAt(x, y0 + row);
          const std::uint32_t pixel =
              IntoMask(c.r, format->redMask) | IntoMask(c.g, format->greenMask) | IntoMask(c.b, format->blueMask);
          std::uint8_t* p = data.data() + stride * row + std::size_t{x} * bytes;
          // Writes the pixel lowest byte first, matching the byte order rootFormat() assumes.
          for (unsigned i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(pixel >> (8 * i));
        }
      }
      xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, width, rows, 0,
                    static_cast<std::int16_t>(y0), 0, screen_->root_depth, static_cast<std::uint32_t>(data.size()),
                    data.data());
    }
    const std::uint32_t background[] = {pixmap};
    xcb_change_window_attributes(connection_, root(), XCB_CW_BACK_PIXMAP, background);
    // Changing the background does not repaint what is already shown. Clearing with zero width and
    // height covers the whole root and draws the new pixmap.
    xcb_clear_area(connection_, 0, root(), 0, 0, 0, 0);
    xcb_free_gc(connection_, gc);
    sync();
    return true;
  }

  // The root visual's layout (the server's byte order is taken to be LSB
  // first, as every server these tests start uses).
  std::optional<XPixelFormat> rootFormat() const {
    XPixelFormat format;
    format.depth = screen_->root_depth;
    bool found = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(xcb_get_setup(connection_)); it.rem > 0; xcb_format_next(&it)) {
      // Bits per pixel can exceed the depth, as with depth 24 stored in 32 bits, so the size comes
      // from the server's format list.
      if (it.data->depth == screen_->root_depth) {
        format.bitsPerPixel = it.data->bits_per_pixel;
        found = true;
      }
    }
    if (!found) return std::nullopt;
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem > 0; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
        if (v.data->visual_id != screen_->root_visual) continue;
        // Only a TrueColor visual has fixed masks that turn a colour directly into a pixel value.
        if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR) return std::nullopt;
        format.redMask = v.data->red_mask;
        format.greenMask = v.data->green_mask;
        format.blueMask = v.data->blue_mask;
        return format;
      }
    }
    return std::nullopt;
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

// The window manager's frame around `window` (the root's child above it),
// with its border, as `xwininfo` reports it.
inline std::optional<WindowFrame> XwininfoFrame(const std::string& display, xcb_window_t window) {
  XClient client(display);
  if (!client.ok()) return std::nullopt;
  xcb_window_t top = window;
  // Climbs from the client window to the ancestor directly below the root, at most 16 levels.
  for (int depth = 0; depth < 16; ++depth) {
    auto* tree = xcb_query_tree_reply(client.connection(), xcb_query_tree(client.connection(), top), nullptr);
    if (tree == nullptr) return std::nullopt;
    const xcb_window_t parent = tree->parent;
    const xcb_window_t root = tree->root;
    std::free(tree);
    if (parent == root || parent == XCB_WINDOW_NONE) break;
    top = parent;
  }
  const auto out = tarnuvo::testing::run_command("DISPLAY=" + display + " xwininfo -id " + std::to_string(top));
  // The search is case-sensitive, so "Width:" does not hit "Border width:". If the command fails
  // its labels are missing, and the caller gets no frame.
  auto number = [&](const std::string& label) -> std::optional<long> {
    const auto at = out.output.find(label);
    if (at == std::string::npos) return std::nullopt;
    return std::strtol(out.output.c_str() + at + label.size(), nullptr, 10);
  };
  const auto x = number("Absolute upper-left X:");
  const auto y = number("Absolute upper-left Y:");
  const auto w = number("Width:");
  const auto h = number("Height:");
  const auto border = number("Border width:");
  if (!x || !y || !w || !h || !border) return std::nullopt;
  // xwininfo gives the corner inside the border and a size without it. With x 101, width 400 and
  // border 1 the frame runs from 100 to 502, the right edge being exclusive.
  return WindowFrame{*x - *border, *y - *border, *x + *w + *border, *y + *h + *border};
}

// `import -window root -crop` of an area as RGB bytes.
inline std::optional<std::vector<std::uint8_t>> ImportArea(const std::string& display, const MonitorRect& area,
                                                           const std::filesystem::path& folder) {
  const auto file = folder / "import.rgb";
  // Right and bottom are exclusive: left 10, top 20, right 110, bottom 70 gives "100x50+10+20".
  const std::string geometry = std::to_string(area.right - area.left) + "x" + std::to_string(area.bottom - area.top) +
                               "+" + std::to_string(area.left) + "+" + std::to_string(area.top);
  // The rgb: output has no header, just three bytes per pixel row by row, so a 100x50 area gives
  // 15000 bytes. Calls that share a folder overwrite the same file.
  const auto result = tarnuvo::testing::run_command("DISPLAY=" + display + " import -window root -crop " + geometry +
                                                    " +repage -depth 8 rgb:" +
                                                    tarnuvo::testing::shell_quote(file.string()));
  if (result.exit_code != 0) return std::nullopt;
  const std::string bytes = tarnuvo::testing::read_file(file);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace tarnuvo::screenshot::testing
