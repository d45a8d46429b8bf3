#pragma once
// Screen capture on X11: one `MonitorCapture` per monitor, with its pixels
// and the windows offered for snapping.
//
// Monitors come from RandR 1.5 (`GetMonitors`, active ones), in root-window
// pixels; without RandR or without any monitor the whole root counts as one.
// Pixels come from MIT-SHM (`ShmGetImage`) when the server offers it to us,
// else from `GetImage`; any TrueColor root visual is converted by its masks
// to blue, green, red, alpha 255. Other visuals fail with capture_failed.
//
// Snap rectangles: the window manager's stacking list read from its end
// (front to back), each window's frame (its geometry plus
// `_NET_FRAME_EXTENTS`, minus the drawn shadows of `_GTK_FRAME_EXTENTS`).
// Left out: windows not viewable, hidden (`_NET_WM_STATE_HIDDEN`), on
// another desktop, desktop and dock windows, opacity below 4/255, the
// overlay's own class, and, when asked, every window of our own connection.
// Without a window manager the root's viewable children count instead.
// Every property belongs to another program and is checked (type, format,
// length); at most 4096 windows are read; geometry is clamped in 64 bits.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/screenshot/monitor_capture.hpp"
#include "tarnuvo/screenshot/screenshot_error.hpp"

struct xcb_connection_t;

namespace tarnuvo::screenshot {

inline constexpr std::size_t kMaxSnapRects = 200;
inline constexpr float kMinSnapSide = 24;
inline constexpr std::size_t kMaxStackedWindows = 4096;

// --- window-free parts (tested on their own) ---

// How the server lays out a ZPixmap image of the root's visual.
struct XPixelFormat {
  std::uint8_t depth = 24;
  std::uint8_t bitsPerPixel = 32;  // 8, 16, 24 or 32
  std::uint32_t redMask = 0xff0000;
  std::uint32_t greenMask = 0x00ff00;
  std::uint32_t blueMask = 0x0000ff;
  bool msbFirst = false;  // the server's image byte order
  bool trueColor = true;
};

// One mask's channel scaled to 0..255 (rounded); 0 for an empty mask.
std::uint8_t ScaleMaskedChannel(std::uint32_t pixel, std::uint32_t mask);

// Converts `height` rows of `srcStride` bytes into top-down BGRA rows of
// width * 4 bytes, alpha 255. False (and `out` untouched) when the format is
// not a usable TrueColor one or `src` does not hold every row.
bool ConvertToBgra(const std::uint8_t* src, std::size_t srcSize, std::uint32_t width, std::uint32_t height,
                   std::size_t srcStride, const XPixelFormat& format, std::vector<std::uint8_t>& out);

// A monitor as the snap lists see it.
struct SnapMonitor {
  MonitorRect rect;
  float scale = 1;
};

// A window's frame in root pixels (64 bits: other programs' numbers).
struct WindowFrame {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t right = 0;
  std::int64_t bottom = 0;
};

// Each monitor's snap list from frames front to back: the frame clipped to
// the monitor, in its device-independent units rounded half away from zero,
// at least 24 by 24, no two within 0.5 on all four edges, at most 200.
std::vector<std::vector<DipRect>> SnapRectangles(const std::vector<WindowFrame>& frontToBack,
                                                 const std::vector<SnapMonitor>& monitors);

// --- the X layer ---

struct XMonitor {
  std::string name;  // the RandR monitor's name; empty for the whole root
  MonitorRect rect;
  bool primary = false;
};

// The System V segment that MIT-SHM copies go through, kept between
// captures while it is large enough and the connection is the same. It is
// marked for removal as soon as the X server has attached it, so it goes
// away with the last of the two mappings, even when this process dies in
// the middle of a copy. Not thread-safe; one per capturing thread.
class ShmSegmentCache {
 public:
  struct Attached {
    std::uint32_t seg = 0;  // the server's id (xcb_shm_seg_t)
    const std::uint8_t* data = nullptr;
  };
  ShmSegmentCache() = default;
  // Unmaps our side; the server's side goes with its connection or `Detach`.
  ~ShmSegmentCache();
  ShmSegmentCache(const ShmSegmentCache&) = delete;
  ShmSegmentCache& operator=(const ShmSegmentCache&) = delete;

  // A segment of at least `size` bytes attached on both sides; nothing when
  // the system or the server refuses one.
  std::optional<Attached> Acquire(xcb_connection_t* connection, std::size_t size);
  // Detaches the server's side and unmaps ours (the connection must still be
  // open).
  void Detach();

  int Id() const { return id_; }
  std::size_t Size() const { return size_; }

 private:
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t seg_ = 0;
  int id_ = -1;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

struct CaptureOptions {
  bool excludeOwnWindows = false;
  // Off: GetImage even when MIT-SHM is there (tests, the benchmark).
  bool useShm = true;
  // A monitor's scale by its name; empty or not above 0 gives 1.
  std::function<float(const std::string& name)> scaleOf;
  // Where MIT-SHM copies go; a segment of the capture's own when empty.
  ShmSegmentCache* shm = nullptr;
};

// The active monitors of the screen's root (whole root when none).
std::vector<XMonitor> ListMonitors(xcb_connection_t* connection, int screenNumber = 0);

// The frames offered for snapping, front to back, in root pixels.
std::vector<WindowFrame> ListSnapFrames(xcb_connection_t* connection, int screenNumber, bool excludeOwnWindows);

// Copies one area of the root into BGRA rows; capture_failed when it cannot.
Result<std::vector<std::uint8_t>, ScreenshotError> CopyRootArea(xcb_connection_t* connection, int screenNumber,
                                                                const MonitorRect& area, bool useShm,
                                                                ShmSegmentCache* shm = nullptr);

// Every monitor captured. no_display without a usable connection or
// monitor; capture_failed when no monitor could be copied (a monitor that
// fails alone is left out).
Result<std::vector<MonitorCapture>, ScreenshotError> CaptureScreens(xcb_connection_t* connection, int screenNumber,
                                                                    const CaptureOptions& options);

}  // namespace tarnuvo::screenshot
