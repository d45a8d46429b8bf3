/*
 * Copies the pixels of an X11 screen, one picture per monitor, along with the window rectangles a
 * selection can snap to. CaptureScreens lists the monitors, collects window frames front to back,
 * cuts them to each monitor in scaled units, and then copies each monitor's part of the root
 * window. Copying tries shared memory first and falls back to GetImage; both routes end in
 * ConvertToBgra, which yields tightly packed rows. The shared segment sits in a cache that can
 * serve several copies, and it has to be detached while its connection is still open.
 */
#include "tarnuvo/screenshot/x11_capture.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace tarnuvo::screenshot {
namespace {

// xcb hands out replies allocated with malloc, so they must be released with free, not delete.
template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

std::unexpected<ScreenshotError> Fail(ScreenshotErrorKind kind) { return fail(ScreenshotError{kind, {}}); }

// Returns null when the number is negative or too large. The result points into the connection's
// own setup data, so it must not be freed and ends with the connection.
xcb_screen_t* ScreenOf(xcb_connection_t* connection, int screenNumber) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
    if (i == screenNumber) return it.data;
  }
  return nullptr;
}

// Frame extents are 32-bit values set by other programs, so the edges are summed in 64 bits and
// limited here instead of wrapping round.
std::int32_t Clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Reads `bytes` bytes of one pixel in the server's byte order.
std::uint32_t ReadPixel(const std::uint8_t* p, unsigned bytes, bool msbFirst) {
  // The bytes 12 34 (hex) read as 0x1234 with the most significant byte first, and as 0x3412
  // otherwise.
  std::uint32_t v = 0;
  if (msbFirst) {
    for (unsigned i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  } else {
    for (unsigned i = bytes; i > 0; --i) v = (v << 8) | p[i - 1];
  }
  return v;
}

}  // namespace

// Stretches a channel of any width to 0..255, rounding to nearest. With mask 0xF800 the channel
// has 5 bits and max is 31, so a value of 16 gives (4080 + 15) / 31 = 132. The mask's bits must be
// adjacent, since max is simply the shifted mask.
std::uint8_t ScaleMaskedChannel(std::uint32_t pixel, std::uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const std::uint64_t max = mask >> shift;
  const std::uint64_t value = (pixel & mask) >> shift;
  return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
}

// Checks format and sizes before reading any pixel, and builds the picture in a separate vector.
// On false, out is left untouched.
bool ConvertToBgra(const std::uint8_t* src, std::size_t srcSize, std::uint32_t width, std::uint32_t height,
                   std::size_t srcStride, const XPixelFormat& format, std::vector<std::uint8_t>& out) {
  if (!format.trueColor || width == 0 || height == 0 || src == nullptr) return false;
  if (format.bitsPerPixel != 8 && format.bitsPerPixel != 16 && format.bitsPerPixel != 24 &&
      format.bitsPerPixel != 32) {
    return false;
  }
  if (format.redMask == 0 || format.greenMask == 0 || format.blueMask == 0) return false;
  const unsigned bytes = format.bitsPerPixel / 8u;
  // Computed in 64 bits, because width * bytes could wrap in 32 bits and let a short stride
  // through.
  if (srcStride < std::uint64_t{width} * bytes) return false;
  // The last row needs no padding. For 5 pixels of 3 bytes, a stride of 16 and 3 rows, 2 * 16 + 15
  // = 47 bytes are enough.
  if (srcSize < srcStride * (height - 1) + std::size_t{width} * bytes) return false;
  std::vector<std::uint8_t> converted(std::size_t{width} * height * 4);
  const bool plain = bytes == 4 && !format.msbFirst && format.redMask == 0xff0000 && format.greenMask == 0xff00 &&
                     format.blueMask == 0xff;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = src + srcStride * y;
    std::uint8_t* dst = converted.data() + std::size_t{width} * 4 * y;
    if (plain) {
      // The common case: the bytes are already blue, green, red, pad.
      std::memcpy(dst, row, std::size_t{width} * 4);
      // The fourth byte is padding without a defined value, so it is set to opaque.
      for (std::uint32_t x = 0; x < width; ++x) dst[x * 4 + 3] = 255;
      continue;
    }
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t pixel = ReadPixel(row + std::size_t{x} * bytes, bytes, format.msbFirst);
      dst[x * 4 + 0] = ScaleMaskedChannel(pixel, format.blueMask);
      dst[x * 4 + 1] = ScaleMaskedChannel(pixel, format.greenMask);
      dst[x * 4 + 2] = ScaleMaskedChannel(pixel, format.redMask);
      dst[x * 4 + 3] = 255;
    }
  }
  out = std::move(converted);
  return true;
}

// Returns one list per monitor, in the order of monitors, each from front to back. A window that
// spans two monitors leaves a piece in both lists.
std::vector<std::vector<DipRect>> SnapRectangles(const std::vector<WindowFrame>& frontToBack,
                                                 const std::vector<SnapMonitor>& monitors) {
  std::vector<std::vector<DipRect>> lists(monitors.size());
  for (const WindowFrame& frame : frontToBack) {
    if (frame.left >= frame.right || frame.top >= frame.bottom) continue;
    for (std::size_t m = 0; m < monitors.size(); ++m) {
      std::vector<DipRect>& list = lists[m];
      // Goes on instead of stopping, since the other monitors' lists may still have room.
      if (list.size() >= kMaxSnapRects) continue;
      const MonitorRect& r = monitors[m].rect;
      const std::int64_t left = std::max<std::int64_t>(frame.left, r.left);
      const std::int64_t top = std::max<std::int64_t>(frame.top, r.top);
      const std::int64_t right = std::min<std::int64_t>(frame.right, r.right);
      const std::int64_t bottom = std::min<std::int64_t>(frame.bottom, r.bottom);
      if (left >= right || top >= bottom) continue;
      const double scale = monitors[m].scale > 0 ? monitors[m].scale : 1.0;
      // Rounds each edge relative to its monitor. At scale 1.5, an edge at 2070 on a monitor
      // starting at 1920 becomes 150 / 1.5 = 100.
      auto unit = [scale](std::int64_t edge, std::int64_t origin) {
        return static_cast<float>(std::round(static_cast<double>(edge - origin) / scale));
      };
      const DipRect dip{unit(left, r.left), unit(top, r.top), unit(right, r.left), unit(bottom, r.top)};
      if (dip.Width() < kMinSnapSide || dip.Height() < kMinSnapSide) continue;
      // Edges are whole numbers by now, so a difference below 0.5 means equal. The front window's
      // entry stays and the one behind is dropped, as with a maximized window over another.
      const bool duplicate = std::any_of(list.begin(), list.end(), [&dip](const DipRect& o) {
        return std::fabs(o.left - dip.left) < 0.5f && std::fabs(o.top - dip.top) < 0.5f &&
               std::fabs(o.right - dip.right) < 0.5f && std::fabs(o.bottom - dip.bottom) < 0.5f;
      });
      if (!duplicate) list.push_back(dip);
    }
  }
  return lists;
}

// The result is empty only when the connection or the screen is unusable. Without usable monitor
// data from RandR, the whole root counts as one primary monitor.
std::vector<XMonitor> ListMonitors(xcb_connection_t* connection, int screenNumber) {
  std::vector<XMonitor> monitors;
  if (connection == nullptr || xcb_connection_has_error(connection)) return monitors;
  xcb_screen_t* screen = ScreenOf(connection, screenNumber);
  if (screen == nullptr || screen->width_in_pixels == 0 || screen->height_in_pixels == 0) return monitors;
  const MonitorRect whole{0, 0, screen->width_in_pixels, screen->height_in_pixels};

  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
  if (randr != nullptr && randr->present) {
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr));
    // The GetMonitors request exists from RandR 1.5 on, so older servers take the fallback below.
    if (version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5))) {
      Reply<xcb_randr_get_monitors_reply_t> reply(
          xcb_randr_get_monitors_reply(connection, xcb_randr_get_monitors(connection, screen->root, 1), nullptr));
      if (reply) {
        std::vector<xcb_get_atom_name_cookie_t> names;
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
          const xcb_randr_monitor_info_t* info = it.data;
          // Clipped to the root: pixels outside it cannot be read.
          MonitorRect rect{std::max<std::int32_t>(info->x, 0), std::max<std::int32_t>(info->y, 0),
                           std::min<std::int32_t>(std::int32_t{info->x} + info->width, whole.right),
                           std::min<std::int32_t>(std::int32_t{info->y} + info->height, whole.bottom)};
          if (rect.right <= rect.left || rect.bottom <= rect.top) continue;
          monitors.push_back(XMonitor{{}, rect, info->primary != 0});
          // Pushed together with the monitor, after the clipping test, so names[i] belongs to
          // monitors[i]. The replies are read in a second loop, which saves a round trip per
          // monitor.
          names.push_back(xcb_get_atom_name(connection, info->name));
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
          Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(connection, names[i], nullptr));
          // A name that cannot be read stays empty; the monitor itself is kept.
          if (name) {
            monitors[i].name.assign(xcb_get_atom_name_name(name.get()),
                                    static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
          }
        }
      }
    }
  }
  if (monitors.empty()) monitors.push_back(XMonitor{{}, whole, true});
  return monitors;
}

namespace {

// The atoms the window list reads.
struct Atoms {
  // The fields follow the order of kNames in InternAtoms, which fills them by position. A new atom
  // has to be inserted at the same place in both.
  xcb_atom_t clientListStacking = XCB_ATOM_NONE;
  xcb_atom_t frameExtents = XCB_ATOM_NONE;
  xcb_atom_t gtkFrameExtents = XCB_ATOM_NONE;
  xcb_atom_t wmState = XCB_ATOM_NONE;
  xcb_atom_t wmStateHidden = XCB_ATOM_NONE;
  xcb_atom_t wmDesktop = XCB_ATOM_NONE;
  xcb_atom_t currentDesktop = XCB_ATOM_NONE;
  xcb_atom_t windowType = XCB_ATOM_NONE;
  xcb_atom_t typeDesktop = XCB_ATOM_NONE;
  xcb_atom_t typeDock = XCB_ATOM_NONE;
  xcb_atom_t opacity = XCB_ATOM_NONE;
};

// Sends every request before waiting for the first reply, so the whole set costs about one round
// trip.
Atoms InternAtoms(xcb_connection_t* c) {
  static constexpr const char* kNames[] = {
      "_NET_CLIENT_LIST_STACKING", "_NET_FRAME_EXTENTS",   "_GTK_FRAME_EXTENTS",
      "_NET_WM_STATE",             "_NET_WM_STATE_HIDDEN", "_NET_WM_DESKTOP",
      "_NET_CURRENT_DESKTOP",      "_NET_WM_WINDOW_TYPE",  "_NET_WM_WINDOW_TYPE_DESKTOP",
      "_NET_WM_WINDOW_TYPE_DOCK",  "_NET_WM_WINDOW_OPACITY"};
  constexpr std::size_t count = std::size(kNames);
  xcb_intern_atom_cookie_t cookies[count];
  for (std::size_t i = 0; i < count; ++i) {
    // The 0 asks the server to create a name it does not know yet, so XCB_ATOM_NONE below means
    // that the request failed.
    cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kNames[i])), kNames[i]);
  }
  xcb_atom_t values[count];
  for (std::size_t i = 0; i < count; ++i) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookies[i], nullptr));
    values[i] = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }
  return Atoms{values[0], values[1], values[2], values[3], values[4], values[5],
               values[6], values[7], values[8], values[9], values[10]};
}

// Only sends the request; the caller must collect the reply. Both longs and offset count 32-bit
// units, so 256 allows 1024 bytes.
xcb_get_property_cookie_t AskProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom, xcb_atom_t type,
                                      std::uint32_t longs, std::uint32_t offset = 0) {
  return xcb_get_property(c, 0, w, atom, type, offset, longs);
}

// A property of 32-bit items of the expected type; nothing when it is
// missing, of another type or format, or longer than asked for.
std::optional<std::vector<std::uint32_t>> Card32Items(xcb_connection_t* c, xcb_get_property_cookie_t cookie,
                                                      xcb_atom_t type, bool allowMore = false) {
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, nullptr));
  if (!r || r->type != type || r->format != 32 || (r->bytes_after != 0 && !allowMore)) return std::nullopt;
  const int bytes = xcb_get_property_value_length(r.get());
  // The value length in bytes has to match the item count before it is copied: 3 items must be 12
  // bytes.
  if (bytes < 0 || bytes % 4 != 0 || static_cast<std::uint32_t>(bytes) != r->value_len * 4u) return std::nullopt;
  std::vector<std::uint32_t> items(r->value_len);
  if (!items.empty()) std::memcpy(items.data(), xcb_get_property_value(r.get()), items.size() * 4);
  return items;
}

// Lists top-level windows front first. The window manager's stacking list is preferred; the root's
// children are used when that property is missing or malformed. A valid but empty list is returned
// as it is.
std::vector<xcb_window_t> StackedWindows(xcb_connection_t* c, xcb_window_t root, const Atoms& atoms) {
  std::vector<xcb_window_t> windows;
  if (atoms.clientListStacking != XCB_ATOM_NONE) {
    Reply<xcb_get_property_reply_t> head(xcb_get_property_reply(
        c, AskProperty(c, root, atoms.clientListStacking, XCB_ATOM_WINDOW, kMaxStackedWindows), nullptr));
    if (head && head->type == XCB_ATOM_WINDOW && head->format == 32) {
      // Items received plus items left on the server. With a limit of 4096 and 5000 windows, the
      // offset becomes 904 and a second request fetches the front 4096.
      const std::uint64_t total = head->value_len + head->bytes_after / 4u;
      std::uint32_t offset = 0;
      if (total > kMaxStackedWindows) offset = static_cast<std::uint32_t>(total - kMaxStackedWindows);
      // The front of the stack is the end of the list: keep the last 4096.
      auto items = offset == 0 ? std::optional<std::vector<std::uint32_t>>()
                               : Card32Items(c, AskProperty(c, root, atoms.clientListStacking, XCB_ATOM_WINDOW,
                                                            kMaxStackedWindows, offset),
                                             XCB_ATOM_WINDOW, true);
      // The first reply already holds the whole list, so it is used without asking again.
      if (offset == 0) {
        const int bytes = xcb_get_property_value_length(head.get());
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(bytes, 0)) / 4, head->value_len);
        items.emplace(n);
        if (n > 0) std::memcpy(items->data(), xcb_get_property_value(head.get()), n * 4);
      }
      if (items) {
        if (items->size() > kMaxStackedWindows) items->resize(kMaxStackedWindows);
        // The property runs from bottom to top, so it is reversed to put the front window first.
        windows.assign(items->rbegin(), items->rend());
      }
      return windows;
    }
  }
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (!tree) return windows;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int n = xcb_query_tree_children_length(tree.get());
  // Bottom to top: the last kMaxStackedWindows, front first.
  for (int i = n - 1; i >= 0 && windows.size() < kMaxStackedWindows; --i) windows.push_back(children[i]);
  return windows;
}

// The test for XCB_ATOM_NONE keeps an atom that could not be resolved from matching a zero in the
// list.
bool Contains(const std::optional<std::vector<std::uint32_t>>& items, xcb_atom_t atom) {
  return items && atom != XCB_ATOM_NONE && std::find(items->begin(), items->end(), atom) != items->end();
}

// WM_CLASS names our overlay (either of its two strings, compared whole).
bool IsOverlayClass(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, nullptr));
  // A longer, missing or oddly typed value counts as not being the overlay, so such a window stays
  // a candidate.
  if (!r || r->type != XCB_ATOM_STRING || r->format != 8 || r->bytes_after != 0) return false;
  const int length = xcb_get_property_value_length(r.get());
  if (length <= 0) return false;
  const std::string_view value(static_cast<const char*>(xcb_get_property_value(r.get())),
                               static_cast<std::size_t>(length));
  // The value is two strings that each end in a zero byte. The loop compares one piece at a time
  // and also accepts a last piece without its zero.
  std::size_t start = 0;
  while (start < value.size()) {
    std::size_t end = value.find('\0', start);
    if (end == std::string_view::npos) end = value.size();
    if (value.substr(start, end - start) == kOverlayWindowClass) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// Returns the visible outer frames of ordinary windows in root pixels, front to back.
// SnapRectangles relies on that order when it drops duplicates and fills its limited lists.
std::vector<WindowFrame> ListSnapFrames(xcb_connection_t* c, int screenNumber, bool excludeOwnWindows) {
  std::vector<WindowFrame> frames;
  if (c == nullptr || xcb_connection_has_error(c)) return frames;
  xcb_screen_t* screen = ScreenOf(c, screenNumber);
  if (screen == nullptr) return frames;
  const Atoms atoms = InternAtoms(c);
  const std::vector<xcb_window_t> windows = StackedWindows(c, screen->root, atoms);

  // Stays empty when the window manager does not publish it, and then no window is skipped for its
  // desktop.
  std::optional<std::uint32_t> currentDesktop;
  if (atoms.currentDesktop != XCB_ATOM_NONE) {
    auto current = Card32Items(c, AskProperty(c, screen->root, atoms.currentDesktop, XCB_ATOM_CARDINAL, 1),
                               XCB_ATOM_CARDINAL);
    if (current && current->size() == 1) currentDesktop = (*current)[0];
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  const std::uint32_t idBase = setup->resource_id_base;
  const std::uint32_t idMask = setup->resource_id_mask;

  // Windows are read in batches: every request of a batch goes out before
  // the first reply is awaited.
  constexpr std::size_t kBatch = 64;
  // The outstanding requests of one window. Each cookie has to be redeemed exactly once in the
  // second loop.
  struct Asked {
    xcb_window_t window;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    xcb_get_property_cookie_t state, desktop, type, opacity, wmClass, frame, gtk;
  };
  for (std::size_t start = 0; start < windows.size(); start += kBatch) {
    std::vector<Asked> asked;
    for (std::size_t i = start; i < std::min(windows.size(), start + kBatch); ++i) {
      const xcb_window_t w = windows[i];
      // Ids created through this connection share its base. With base 0x4a00000 and mask 0x1fffff,
      // window 0x4a00003 reduces to 0x4a00000 and is skipped.
      if (excludeOwnWindows && (w & ~idMask) == idBase) continue;
      asked.push_back(Asked{w,
                            xcb_get_window_attributes(c, w),
                            xcb_get_geometry(c, w),
                            xcb_translate_coordinates(c, w, screen->root, 0, 0),
                            AskProperty(c, w, atoms.wmState, XCB_ATOM_ATOM, 64),
                            AskProperty(c, w, atoms.wmDesktop, XCB_ATOM_CARDINAL, 1),
                            AskProperty(c, w, atoms.windowType, XCB_ATOM_ATOM, 64),
                            AskProperty(c, w, atoms.opacity, XCB_ATOM_CARDINAL, 1),
                            // Two names of at most a few hundred bytes; anything longer is not ours.
                            AskProperty(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256),
                            AskProperty(c, w, atoms.frameExtents, XCB_ATOM_CARDINAL, 4),
                            AskProperty(c, w, atoms.gtkFrameExtents, XCB_ATOM_CARDINAL, 4)});
    }
    for (Asked& a : asked) {
      // Every reply is taken, whatever is decided, so none is left queued.
      Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, a.attributes, nullptr));
      Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, a.geometry, nullptr));
      Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(c, a.origin, nullptr));
      const auto state = Card32Items(c, a.state, XCB_ATOM_ATOM, true);
      const auto desktop = Card32Items(c, a.desktop, XCB_ATOM_CARDINAL);
      const auto type = Card32Items(c, a.type, XCB_ATOM_ATOM, true);
      const auto opacity = Card32Items(c, a.opacity, XCB_ATOM_CARDINAL);
      const bool overlay = IsOverlayClass(c, a.wmClass);
      const auto frame = Card32Items(c, a.frame, XCB_ATOM_CARDINAL);
      const auto gtk = Card32Items(c, a.gtk, XCB_ATOM_CARDINAL);

      // A window can be destroyed between listing and asking, in which case these replies are
      // null.
      if (!attributes || !geometry || !origin) continue;
      if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      // Input-only windows have no pixels, so there is nothing visible to snap to.
      if (attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
      if (Contains(state, atoms.wmStateHidden)) continue;
      // 0xFFFFFFFF means that the window is on all desktops. A window is skipped only when both
      // its desktop and the current one are known and differ.
      if (desktop && desktop->size() == 1 && (*desktop)[0] != 0xFFFFFFFFu && currentDesktop &&
          (*desktop)[0] != *currentDesktop) {
        continue;
      }
      if (Contains(type, atoms.typeDesktop) || Contains(type, atoms.typeDock)) continue;
      // Skips windows with an opacity below 4/255, which are practically invisible. The product is
      // formed in 64 bits because it does not fit into 32.
      if (opacity && opacity->size() == 1 && std::uint64_t{(*opacity)[0]} * 255 < std::uint64_t{0xFFFFFFFFu} * 4) {
        continue;
      }
      if (overlay) continue;

      const std::int64_t border = geometry->border_width;
      // The translated origin lies inside the border, and width and height leave the border out.
      // An origin of 100, width 300 and border 2 give edges 98 and 402.
      std::int64_t left = std::int64_t{origin->dst_x} - border;
      std::int64_t top = std::int64_t{origin->dst_y} - border;
      std::int64_t right = std::int64_t{origin->dst_x} + geometry->width + border;
      std::int64_t bottom = std::int64_t{origin->dst_y} + geometry->height + border;
      // Adds the window manager's decorations. The property's order is left, right, top, bottom,
      // not clockwise.
      if (frame && frame->size() == 4) {
        left -= (*frame)[0];
        right += (*frame)[1];
        top -= (*frame)[2];
        bottom += (*frame)[3];
      }
      // Here the extents are taken off: they cover the shadow that the program draws inside its
      // own window, around the visible frame.
      if (gtk && gtk->size() == 4) {
        left += (*gtk)[0];
        right -= (*gtk)[1];
        top += (*gtk)[2];
        bottom -= (*gtk)[3];
      }
      const WindowFrame clamped{Clamp32(left), Clamp32(top), Clamp32(right), Clamp32(bottom)};
      // Extents larger than the window can turn the rectangle inside out, so this is tested after
      // the adjustments.
      if (clamped.left >= clamped.right || clamped.top >= clamped.bottom) continue;
      frames.push_back(clamped);
    }
  }
  return frames;
}

namespace {

struct RootFormat {
  XPixelFormat pixel;
  std::uint8_t scanlinePad = 32;
};

// Combines two lookups: the pixel size and row padding come from the pixmap format for the root's
// depth, the colour masks from the root's visual. If either is missing, nothing is returned.
std::optional<RootFormat> FormatOf(xcb_connection_t* c, const xcb_screen_t* screen) {
  RootFormat format;
  const xcb_setup_t* setup = xcb_get_setup(c);
  format.pixel.msbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  format.pixel.depth = screen->root_depth;
  bool found = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == screen->root_depth) {
      format.pixel.bitsPerPixel = it.data->bits_per_pixel;
      format.scanlinePad = it.data->scanline_pad;
      found = true;
    }
  }
  if (!found) return std::nullopt;
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0; xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0; xcb_visualtype_next(&visuals)) {
      const xcb_visualtype_t* v = visuals.data;
      if (v->visual_id != screen->root_visual) continue;
      format.pixel.trueColor = v->_class == XCB_VISUAL_CLASS_TRUE_COLOR;
      format.pixel.redMask = v->red_mask;
      format.pixel.greenMask = v->green_mask;
      format.pixel.blueMask = v->blue_mask;
      return format;
    }
  }
  return std::nullopt;
}

// Shows only that the server knows the extension. Attaching can still fail, for example with a
// server on another machine, and CopyByShm then returns nothing.
bool HaveShm(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  if (shm == nullptr || !shm->present) return false;
  Reply<xcb_shm_query_version_reply_t> version(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
  return version != nullptr;
}

// The pixels by MIT-SHM; nothing when any step fails (the caller then asks
// with GetImage).
std::optional<std::vector<std::uint8_t>> CopyByShm(xcb_connection_t* c, const xcb_screen_t* screen,
                                                   const RootFormat& format, const MonitorRect& area,
                                                   ShmSegmentCache& shm) {
  // The area must already be checked against the screen, as CopyRootArea does; the narrowing casts
  // below depend on it.
  const std::uint32_t width = static_cast<std::uint32_t>(area.right - area.left);
  const std::uint32_t height = static_cast<std::uint32_t>(area.bottom - area.top);
  const std::uint64_t padBits = format.scanlinePad == 0 ? 8 : format.scanlinePad;
  // Rounds each row up to the padding unit. For 5 pixels of 24 bits padded to 32, 120 bits become
  // 128, which is 16 bytes. A padding of 0 is replaced by 8 to avoid dividing by zero.
  const std::uint64_t stride = (std::uint64_t{width} * format.pixel.bitsPerPixel + padBits - 1) / padBits * padBits / 8;
  const std::uint64_t size = stride * height;
  if (size == 0 || size > std::uint64_t{1} << 31) return std::nullopt;
  const auto segment = shm.Acquire(c, static_cast<std::size_t>(size));
  if (!segment) return std::nullopt;
  const xcb_shm_seg_t seg = segment->seg;
  xcb_generic_error_t* error = nullptr;
  // The server writes the pixels into the segment before it replies, so the data may be read only
  // after a reply has arrived.
  Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
      c,
      xcb_shm_get_image(c, screen->root, static_cast<std::int16_t>(area.left), static_cast<std::int16_t>(area.top),
                        static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
      &error));
  std::free(error);
  if (!reply) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Converts out of the shared memory into a separate vector, so the result stays valid when the
  // segment is reused or detached.
  if (!ConvertToBgra(segment->data, static_cast<std::size_t>(size), width, height, static_cast<std::size_t>(stride),
                     format.pixel, out)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Unmaps only this process's side and sends nothing, as the connection may already be closed. Call
// Detach earlier to release the server's side.
ShmSegmentCache::~ShmSegmentCache() {
  if (data_ != nullptr) ::shmdt(data_);
}

// Reuses the segment when the connection is the same and it is large enough, so smaller areas
// after a large one cost nothing. The returned pointer belongs to the cache and holds until the
// next Acquire that replaces the segment, or Detach.
std::optional<ShmSegmentCache::Attached> ShmSegmentCache::Acquire(xcb_connection_t* c, std::size_t size) {
  if (data_ != nullptr && connection_ == c && size_ >= size) return Attached{seg_, data_};
  // Same connection but too small: both sides are released. This sets data_ to null, so the next
  // block is skipped.
  if (data_ != nullptr && connection_ == c) Detach();
  if (data_ != nullptr) {
    // Another connection: the old one's side is not ours to touch any more.
    ::shmdt(data_);
    data_ = nullptr;
    id_ = -1;
  }
  const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return std::nullopt;
  // This process only reads the pixels. The server is the writer, which is why the attach request
  // below passes 0 for read-only.
  void* at = ::shmat(id, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void*>(-1)) {
    ::shmctl(id, IPC_RMID, nullptr);
    return std::nullopt;
  }
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  // Waits for the server's answer. The id is marked for removal next, and a server that had not
  // attached by then could fail to find the segment.
  std::unique_ptr<xcb_generic_error_t, FreeDeleter<xcb_generic_error_t>> attachError(
      xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0)));
  // Both sides hold it now (or the server refused): from here the segment
  // lives only as long as its mappings.
  ::shmctl(id, IPC_RMID, nullptr);
  if (attachError) {
    ::shmdt(at);
    return std::nullopt;
  }
  // The members are set only after every step has succeeded, so a failed Acquire leaves no segment
  // in the cache.
  connection_ = c;
  seg_ = seg;
  id_ = id;
  data_ = static_cast<const std::uint8_t*>(at);
  size_ = size;
  return Attached{seg_, data_};
}

// The connection must still be open. Calling it without a segment does nothing, so repeated calls
// do no harm.
void ShmSegmentCache::Detach() {
  if (data_ == nullptr) return;
  xcb_shm_detach(connection_, seg_);
  // The detach request would otherwise wait in the client's buffer, and the server would keep the
  // memory mapped.
  xcb_flush(connection_);
  ::shmdt(data_);
  data_ = nullptr;
  connection_ = nullptr;
  id_ = -1;
  size_ = 0;
}

// Returns the area as blue, green, red, alpha, with rows of width * 4 bytes and no padding. The
// shm pointer may be null; a temporary segment then serves this one call.
Result<std::vector<std::uint8_t>, ScreenshotError> CopyRootArea(xcb_connection_t* c, int screenNumber,
                                                                const MonitorRect& area, bool useShm,
                                                                ShmSegmentCache* shm) {
  if (c == nullptr || xcb_connection_has_error(c)) return Fail(ScreenshotErrorKind::no_display);
  xcb_screen_t* screen = ScreenOf(c, screenNumber);
  if (screen == nullptr) return Fail(ScreenshotErrorKind::no_display);
  // An area reaching outside the root is refused, because the server rejects such image requests.
  // ListMonitors clips its rectangles for the same reason.
  if (area.left < 0 || area.top < 0 || area.right <= area.left || area.bottom <= area.top ||
      area.right > screen->width_in_pixels || area.bottom > screen->height_in_pixels) {
    return Fail(ScreenshotErrorKind::capture_failed);
  }
  const auto format = FormatOf(c, screen);
  if (!format || !format->pixel.trueColor) return Fail(ScreenshotErrorKind::capture_failed);
  if (useShm && HaveShm(c)) {
    ShmSegmentCache own;
    ShmSegmentCache& segment = shm != nullptr ? *shm : own;
    auto pixels = CopyByShm(c, screen, *format, area, segment);
    // The destructor alone would leave the server attached, so the temporary segment is detached
    // explicitly.
    if (shm == nullptr) own.Detach();
    if (pixels) return std::move(*pixels);
  }
  const std::uint32_t width = static_cast<std::uint32_t>(area.right - area.left);
  const std::uint32_t height = static_cast<std::uint32_t>(area.bottom - area.top);
  std::vector<std::uint8_t> out;
  out.reserve(std::size_t{width} * height * 4);
  // In bands, so no single reply grows past what the server may send.
  const std::uint32_t rowBytes = width * 4 + 4;
  // About 4 MiB per request. A width of 1920 gives 7684 bytes per row and 545 rows per band, so
  // 1080 rows take two requests of 545 and 535.
  const std::uint32_t band = std::max<std::uint32_t>(1, (4u << 20) / rowBytes);
  for (std::uint32_t y = 0; y < height; y += band) {
    const std::uint32_t rows = std::min(band, height - y);
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(area.left),
                      static_cast<std::int16_t>(area.top + static_cast<std::int32_t>(y)),
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(rows), ~0u),
        &error));
    std::free(error);
    // One failed band fails the whole copy, so a partly filled picture is never returned.
    if (!reply) return Fail(ScreenshotErrorKind::capture_failed);
    const int length = xcb_get_image_data_length(reply.get());
    if (length <= 0 || rows == 0) return Fail(ScreenshotErrorKind::capture_failed);
    // The rows share the reply's length equally, so the division yields the stride with the
    // server's padding included.
    const std::size_t stride = static_cast<std::size_t>(length) / rows;
    std::vector<std::uint8_t> part;
    if (!ConvertToBgra(xcb_get_image_data(reply.get()), static_cast<std::size_t>(length), width, rows, stride,
                       format->pixel, part)) {
      return Fail(ScreenshotErrorKind::capture_failed);
    }
    // Bands arrive from top to bottom without padding, so appending them rebuilds the picture.
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Snap frames are listed once, before any pixels are copied, and then divided among the monitors.
// The call succeeds if at least one monitor could be copied.
Result<std::vector<MonitorCapture>, ScreenshotError> CaptureScreens(xcb_connection_t* c, int screenNumber,
                                                                    const CaptureOptions& options) {
  if (c == nullptr || xcb_connection_has_error(c)) return Fail(ScreenshotErrorKind::no_display);
  const std::vector<XMonitor> monitors = ListMonitors(c, screenNumber);
  if (monitors.empty()) return Fail(ScreenshotErrorKind::no_display);
  std::vector<SnapMonitor> snapMonitors;
  for (const XMonitor& m : monitors) {
    float scale = options.scaleOf ? options.scaleOf(m.name) : 1.0f;
    // Written as !(scale > 0) so that NaN is caught along with zero and negative values.
    if (!(scale > 0) || !std::isfinite(scale)) scale = 1.0f;
    snapMonitors.push_back(SnapMonitor{m.rect, scale});
  }
  // snapMonitors follows the order of monitors, so snaps[i] belongs to monitors[i] in the loop
  // below.
  std::vector<std::vector<DipRect>> snaps =
      SnapRectangles(ListSnapFrames(c, screenNumber, options.excludeOwnWindows), snapMonitors);
  std::vector<MonitorCapture> captures;
  // One segment serves every monitor of the capture.
  ShmSegmentCache own;
  ShmSegmentCache* shm = options.shm != nullptr ? options.shm : &own;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    auto pixels = CopyRootArea(c, screenNumber, monitors[i].rect, options.useShm, shm);
    // A monitor that cannot be copied is left out, so positions in captures can differ from those
    // in monitors.
    if (!pixels) continue;
    MonitorCapture capture;
    capture.monitor = monitors[i].rect;
    capture.width = static_cast<std::uint32_t>(monitors[i].rect.right - monitors[i].rect.left);
    capture.height = static_cast<std::uint32_t>(monitors[i].rect.bottom - monitors[i].rect.top);
    capture.scale = snapMonitors[i].scale;
    // A scale of 1.5 gives 144.
    capture.dpi = static_cast<std::uint32_t>(std::lround(96.0 * capture.scale));
    capture.stride = capture.width * 4;
    capture.pixels = std::move(*pixels);
    capture.windowRects = std::move(snaps[i]);
    captures.push_back(std::move(capture));
  }
  // Does nothing when the caller supplied a cache, since own then never acquired a segment. The
  // caller's segment stays attached for the next capture.
  own.Detach();
  if (captures.empty()) return Fail(ScreenshotErrorKind::capture_failed);
  return captures;
}

}  // namespace tarnuvo::screenshot
