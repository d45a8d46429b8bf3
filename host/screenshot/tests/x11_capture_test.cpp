// Screen capture on X11: pixel conversion and snap lists on their own, then
// real servers (Xvfb at depths 24, 16 and 8, with and without MIT-SHM; a
// two-head Xorg on the dummy driver) against `import` and `xwininfo`.
#include <gtest/gtest.h>

#include <sys/shm.h>

#include <memory>
#include <thread>

#include "x_fixture.hpp"

namespace tarnuvo::screenshot {
namespace {

using host::testing::XSession;
using host::testing::XSessionOptions;
using host::testing::waitUntil;
using testing::Rgb;
using testing::PatternAt;
using testing::XClient;

// Each row feeds one pixel through ConvertToBgra and expects blue, green, red, 255, so the pad
// byte of a 32-bit pixel must not reach alpha: the BGR row sends 0x44 there and still expects 255.
// The second half checks the refusals.
TEST(ConvertToBgra, ConvertsEveryTrueColorLayoutByItsMasks) {
  struct Case {
    const char* what;
    XPixelFormat format;
    std::vector<std::uint8_t> pixel;  // one pixel as the server sends it
    std::array<std::uint8_t, 4> bgra;
  };
  // The format lists depth, bits per pixel, the red, green and blue masks, the byte order and
  // whether the visual is true colour. In the 565 row the bytes 01 fc, low byte first, make
  // 0xfc01: red 31, green 32, blue 1. Green is then 32 * 255 / 63 = 129.5, rounded to 130, and
  // blue 255 / 31 = 8.2, rounded to 8.
  const Case cases[] = {
      {"32 bpp, LSB first", {24, 32, 0xff0000, 0xff00, 0xff, false, true}, {0x30, 0x20, 0x10, 0x00}, {0x30, 0x20, 0x10, 255}},
      {"32 bpp, MSB first", {24, 32, 0xff0000, 0xff00, 0xff, true, true}, {0x00, 0x10, 0x20, 0x30}, {0x30, 0x20, 0x10, 255}},
      {"24 bpp packed", {24, 24, 0xff0000, 0xff00, 0xff, false, true}, {0x03, 0x02, 0x01}, {0x03, 0x02, 0x01, 255}},
      {"BGR masks", {24, 32, 0xff, 0xff00, 0xff0000, false, true}, {0x11, 0x22, 0x33, 0x44}, {0x33, 0x22, 0x11, 255}},
      // 565: red 31 -> 255, green 32 -> 130, blue 1 -> 8
      {"16 bpp 565", {16, 16, 0xf800, 0x07e0, 0x001f, false, true}, {0x01, 0xfc}, {8, 130, 255, 255}},
      {"30-bit colour", {30, 32, 0x3ff00000, 0xffc00, 0x3ff, false, true}, {0xff, 0x03, 0x00, 0x00}, {255, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out;
    // With one row of one pixel the stride equals the pixel's own size, so the packed 24-bit case
    // runs with a stride of 3, which is no multiple of 4.
    ASSERT_TRUE(ConvertToBgra(c.pixel.data(), c.pixel.size(), 1, 1, c.pixel.size(), c.format, out)) << c.what;
    EXPECT_EQ(out, std::vector<std::uint8_t>(c.bgra.begin(), c.bgra.end())) << c.what;
  }
  // These three bytes go into all the failing calls below and are compared once at the end: a
  // refused conversion must not clear, resize or partly fill the caller's buffer.
  std::vector<std::uint8_t> untouched{1, 2, 3};
  // Eight bytes are exactly one row at the stride of 8 that the calls pass. Each call then breaks
  // one condition: the visual, the buffer's length, the row's width or a mask.
  const std::vector<std::uint8_t> two(8, 0);
  XPixelFormat pseudo;
  pseudo.trueColor = false;
  EXPECT_FALSE(ConvertToBgra(two.data(), two.size(), 2, 1, 8, pseudo, untouched));
  EXPECT_FALSE(ConvertToBgra(two.data(), 7, 2, 1, 8, XPixelFormat{}, untouched)) << "short buffer";
  EXPECT_FALSE(ConvertToBgra(two.data(), two.size(), 3, 1, 8, XPixelFormat{}, untouched)) << "stride below the row";
  // A true colour format with an empty channel mask has to be refused, since there are no bits to
  // read green from and no maximum to scale it by.
  XPixelFormat noMask;
  noMask.greenMask = 0;
  EXPECT_FALSE(ConvertToBgra(two.data(), two.size(), 2, 1, 8, noMask, untouched));
  EXPECT_EQ(untouched, (std::vector<std::uint8_t>{1, 2, 3}));
}

// Frames are given front first in root pixels, and each monitor gets its own list in units
// relative to its own corner. A frame is clipped to the monitor, shifted, divided by the scale and
// rounded, and duplicates are judged on the rounded result.
TEST(SnapRectangles, ClipsScalesRoundsAndDropsAsTheOverlayNeeds) {
  // Left monitor at negative x, the right one at 150 %.
  const std::vector<SnapMonitor> monitors{{{-1000, 0, 0, 800}, 1.0f}, {{0, 0, 1600, 1000}, 1.5f}};
  const std::vector<WindowFrame> frames{
      {300, 100, 1200, 400},    // 150 %: 200..800 wide, 67..267 high (66.67 rounds up)
      {-100, 50, 100, 250},     // across both heads: clipped on each
      {-900, 10, -877, 100},    // 23 wide on the left: dropped
      {300, 101, 1200, 400},    // the same units as the first on the right: dropped
      {-5000, -5000, -4000, -4000},  // on no monitor
      {0, 0, 0, 100},           // empty
      {-1000, 0, 0, 800},       // the whole left monitor
  };
  const auto lists = SnapRectangles(frames, monitors);
  ASSERT_EQ(lists.size(), 2u);
  // The frame across both heads, -100..100, is cut to -100..0 here, and adding 1000 gives
  // 900..1000. The input order is kept, so the whole monitor comes last.
  EXPECT_EQ(lists[0], (std::vector<DipRect>{{900, 50, 1000, 250}, {0, 0, 1000, 800}}));
  // The fourth frame vanishes because 101 / 1.5 = 67.33 rounds to 67, just as 100 / 1.5 = 66.67
  // does. The frame across both heads keeps 0..100 by 50..250, which becomes 0..67 by 33..167.
  EXPECT_EQ(lists[1], (std::vector<DipRect>{{200, 67, 800, 267}, {0, 33, 67, 167}}));

  // Halves round away from zero: 45 / 1.5 = 30, 37.5 px / 1.5 = 25 ...
  const auto halves = SnapRectangles({{3, 3, 75, 75}}, {{{0, 0, 100, 100}, 2.0f}});
  // At a scale of 2 the edges are 3 / 2 = 1.5, which becomes 2, and 75 / 2 = 37.5, which becomes
  // 38.
  EXPECT_EQ(halves[0], (std::vector<DipRect>{{2, 2, 38, 38}}));

  std::vector<WindowFrame> many;
  // Every frame is one pixel further right and lies wholly on the monitor, so none is dropped as a
  // duplicate or clipped, and only the cap can shorten the list.
  for (int i = 0; i < 250; ++i) many.push_back({i, 0, i + 100, 100});
  EXPECT_EQ(SnapRectangles(many, {{{0, 0, 2000, 2000}, 1.0f}})[0].size(), kMaxSnapRects);
}

std::string Skip(const std::optional<std::string>& missing) { return missing ? "no " + *missing : std::string(); }

// Each capture equals the pattern at its monitor's place, alpha 255.
void ExpectPattern(const MonitorCapture& capture, const std::function<std::array<std::uint8_t, 3>(Rgb)>& quantise) {
  // A fatal failure here leaves this helper only; the calling test carries on after it.
  ASSERT_TRUE(capture.HasPixels());
  std::size_t wrong = 0;
  for (std::uint32_t y = 0; y < capture.height; ++y) {
    for (std::uint32_t x = 0; x < capture.width; ++x) {
      // The pattern is defined in root coordinates, so the monitor's corner is added: pixel 10 of
      // a monitor at 800 is compared with the pattern at 810. The quantise function turns the
      // pattern's colour into what the server's depth can hold.
      const auto want = quantise(PatternAt(capture.monitor.left + static_cast<std::int32_t>(x),
                                           capture.monitor.top + static_cast<std::int32_t>(y)));
      const std::uint8_t* p = capture.pixels.data() + std::size_t{capture.stride} * y + std::size_t{x} * 4;
      // The capture is ordered blue, green, red while quantise returns red, green, blue, hence the
      // crossed indices.
      if (p[0] != want[2] || p[1] != want[1] || p[2] != want[0] || p[3] != 255) {
        // Only the first three wrong pixels are printed, as a broken capture could differ in
        // hundreds of thousands; the check after the loops reports the total.
        if (++wrong < 4) ADD_FAILURE() << "pixel " << x << "," << y << " of monitor at " << capture.monitor.left;
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

std::array<std::uint8_t, 3> Exact(Rgb c) { return {c.r, c.g, c.b}; }

// Compares the capture with what a separate program reads from the same root area, so the screen
// must not change between the capture and this call. Import's data has three bytes a pixel, red
// first and without alpha, so alpha is left to ExpectPattern.
void ExpectEqualsImport(const std::string& display, const MonitorCapture& capture) {
  tarnuvo::testing::TempDir folder;
  const auto imported = testing::ImportArea(display, capture.monitor, folder.path());
  ASSERT_TRUE(imported.has_value()) << "import failed";
  ASSERT_EQ(imported->size(), std::size_t{capture.width} * capture.height * 3);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < std::size_t{capture.width} * capture.height; ++i) {
    // Indexing by pixel number alone relies on rows without padding, that is on a stride of
    // exactly four times the width.
    const std::uint8_t* p = capture.pixels.data() + i * 4;
    const std::uint8_t* q = imported->data() + i * 3;
    if (p[2] != q[0] || p[1] != q[1] || p[0] != q[2]) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
}

// Covers four combinations of server and client. The telling one asks for shared memory on a
// server that lacks the extension: the capture must still succeed with the same pixels.
TEST(X11Capture, RootPatternEqualsImportWithAndWithoutSharedMemory) {
  if (auto missing = host::testing::missingProgram({"Xvfb", "import"})) GTEST_SKIP() << Skip(missing);
  for (const bool serverHasShm : {true, false}) {
    XSessionOptions options;
    options.windowManager = false;
    options.width = 640;
    options.height = 400;
    if (!serverHasShm) options.serverArguments = {"-extension", "MIT-SHM"};
    XSession session(options);
    ASSERT_TRUE(session.ready()) << session.error();
    XClient painter(session.display());
    ASSERT_TRUE(painter.ok());
    ASSERT_TRUE(painter.paintRootPattern());
    XClient ours(session.display());
    for (const bool useShm : {true, false}) {
      CaptureOptions capture;
      capture.useShm = useShm;
      auto captures = CaptureScreens(ours.connection(), 0, capture);
      ASSERT_TRUE(captures.has_value()) << captures.error().describe();
      ASSERT_EQ(captures->size(), 1u);
      const MonitorCapture& c = (*captures)[0];
      EXPECT_EQ(c.monitor, (MonitorRect{0, 0, 640, 400}));
      EXPECT_EQ(c.stride, 640u * 4);
      // 96 dpi stands for a scale of 1; the two-head test expects 144 at a scale of 1.5.
      EXPECT_EQ(c.dpi, 96u);
      ExpectPattern(c, Exact);
      if (useShm) ExpectEqualsImport(session.display(), c);
    }
  }
}

// The segment's state in the kernel: nothing once it is gone.
std::optional<shmid_ds> SegmentState(int id) {
  shmid_ds state{};
  // The kernel refuses IPC_STAT for an id that no longer exists, and a negative id means no
  // segment was made, so both count as gone.
  if (id < 0 || ::shmctl(id, IPC_STAT, &state) != 0) return std::nullopt;
  return state;
}

// Follows one segment by its kernel id through reuse, an explicit detach, a lost connection and
// the end of the cache. On Linux a segment marked for removal lives until its last mapping goes,
// so the attach count shows who still holds it.
TEST(X11Capture, TheSharedSegmentIsReusedAndNeverOutlivesItsMappings) {
  if (auto missing = host::testing::missingProgram({"Xvfb"})) GTEST_SKIP() << Skip(missing);
  XSessionOptions options;
  options.windowManager = false;
  options.width = 320;
  options.height = 200;
  XSession session(options);
  ASSERT_TRUE(session.ready()) << session.error();
  XClient painter(session.display());
  ASSERT_TRUE(painter.ok() && painter.paintRootPattern());
  // Held by pointer so that the test can destroy the cache before its last check, after the
  // connection has already ended.
  auto owned = std::make_unique<ShmSegmentCache>();
  ShmSegmentCache& cache = *owned;
  int id = -1;
  {
    // The connection belongs to this inner block: leaving the block closes it while the cache
    // still has its mapping.
    auto ours = std::make_unique<XClient>(session.display());
    CaptureOptions capture;
    capture.shm = &cache;
    for (int round = 0; round < 2; ++round) {
      auto captures = CaptureScreens(ours->connection(), 0, capture);
      ASSERT_TRUE(captures.has_value());
      ExpectPattern((*captures)[0], Exact);
      if (round == 0) id = cache.Id();
      // The same segment again while it is large enough.
      EXPECT_EQ(cache.Id(), id);
    }
    ASSERT_GE(id, 0);
    // Already marked for removal while both this process and the server
    // map it: a crash of either cannot leave it behind.
    const auto state = SegmentState(id);
    ASSERT_TRUE(state.has_value());
    EXPECT_NE(state->shm_perm.mode & SHM_DEST, 0u);
    // One mapping is this process's and the other is the X server's.
    EXPECT_EQ(state->shm_nattch, 2u);
    EXPECT_EQ(cache.Size(), 320u * 200 * 4);
    // A smaller area fits the same segment; after a detach it is gone.
    ASSERT_TRUE(CopyRootArea(ours->connection(), 0, MonitorRect{0, 0, 320, 200}, true, &cache).has_value());
    EXPECT_EQ(cache.Id(), id);
    auto smaller = CopyRootArea(ours->connection(), 0, MonitorRect{0, 0, 100, 100}, true, &cache);
    ASSERT_TRUE(smaller.has_value());
    EXPECT_EQ(cache.Id(), id);
    cache.Detach();
    // Requests are only queued on the client's side; a round trip makes sure the server has
    // dropped its mapping before the kernel is asked.
    ours->sync();  // the server has taken the detach too
    EXPECT_FALSE(SegmentState(id).has_value());
    ASSERT_TRUE(CopyRootArea(ours->connection(), 0, MonitorRect{0, 0, 320, 200}, true, &cache).has_value());
    // The detach gave up the old segment, so the next copy had to make another, and the id to
    // follow is read anew.
    id = cache.Id();
    ASSERT_TRUE(SegmentState(id).has_value());
    // The connection ends without a detach, as when the process dies: the
    // server lets go of its side.
  }
  painter.sync();
  // The server notices the closed connection in its own time, so this polls until one mapping, the
  // cache's, is left.
  ASSERT_TRUE(waitUntil([&] { return SegmentState(id).has_value() && SegmentState(id)->shm_nattch == 1; }, 5000));
  // The cache now holds the last mapping of a segment already marked for removal, so destroying it
  // makes the kernel free the segment.
  owned.reset();
  EXPECT_FALSE(SegmentState(id).has_value());
}

// Five or six bits a channel cannot hold the pattern's 8-bit values, so the expected colour takes
// the same loss: each channel is reduced to its mask and then scaled back to 0..255.
TEST(X11Capture, SixteenBitRootGivesThe565Pattern) {
  if (auto missing = host::testing::missingProgram({"Xvfb"})) GTEST_SKIP() << Skip(missing);
  XSessionOptions options;
  options.windowManager = false;
  options.width = 320;
  options.height = 300;
  options.depth = 16;
  XSession session(options);
  ASSERT_TRUE(session.ready()) << session.error();
  XClient painter(session.display());
  ASSERT_TRUE(painter.ok());
  const auto format = painter.rootFormat();
  ASSERT_TRUE(format.has_value());
  ASSERT_EQ(format->bitsPerPixel, 16);
  ASSERT_TRUE(painter.paintRootPattern());
  auto captures = CaptureScreens(painter.connection(), 0, CaptureOptions{});
  ASSERT_TRUE(captures.has_value());
  ExpectPattern((*captures)[0], [&](Rgb c) {
    auto q = [](std::uint8_t v, std::uint32_t mask) {
      return ScaleMaskedChannel(testing::IntoMask(v, mask), mask);
    };
    // The masks are those the server reported, so the expectation follows its actual channel
    // layout.
    return std::array<std::uint8_t, 3>{q(c.r, format->redMask), q(c.g, format->greenMask), q(c.b, format->blueMask)};
  });
}

// At depth 8 the pixels are indices into a colour map and no masks describe them, so the capture
// must fail. The two error names keep an unreadable screen apart from having no connection at all.
TEST(X11Capture, PseudoColorRootFailsAndNoConnectionIsNoDisplay) {
  if (auto missing = host::testing::missingProgram({"Xvfb"})) GTEST_SKIP() << Skip(missing);
  XSessionOptions options;
  options.windowManager = false;
  options.width = 200;
  options.height = 100;
  options.depth = 8;
  XSession session(options);
  ASSERT_TRUE(session.ready()) << session.error();
  XClient ours(session.display());
  ASSERT_TRUE(ours.ok());
  auto captures = CaptureScreens(ours.connection(), 0, CaptureOptions{});
  ASSERT_FALSE(captures.has_value());
  EXPECT_EQ(screenshot_error_name(captures.error().kind), "capture_failed");

  auto none = CaptureScreens(nullptr, 0, CaptureOptions{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(screenshot_error_name(none.error().kind), "no_display");
}

// Waits until the window manager has framed `window`.
bool Framed(XClient& client, xcb_window_t window) {
  // The property is asked for anew on each try. A window that lacks it still gets a reply, with no
  // values, so the length has to be checked as well as the pointer.
  return waitUntil(
      [&] {
        auto* reply = xcb_get_property_reply(
            client.connection(),
            xcb_get_property(client.connection(), 0, window, client.atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4),
            nullptr);
        const bool framed = reply != nullptr && reply->value_len == 4;
        // xcb hands the reply over to the caller, so every try has to free its own; free accepts
        // null.
        std::free(reply);
        return framed;
      },
      60'000);
}

bool ListsFrame(const std::vector<WindowFrame>& frames, const WindowFrame& want) {
  return std::any_of(frames.begin(), frames.end(), [&](const WindowFrame& f) {
    return f.left == want.left && f.top == want.top && f.right == want.right && f.bottom == want.bottom;
  });
}

// Sets up one window for each reason to be listed or left out, waits for openbox to settle them,
// then compares ListSnapFrames with the frames xwininfo reports. The window manager adds its own
// decorations, so expected frames are read back and not worked out from the sizes asked for.
TEST(X11Capture, SnapFramesMatchXwininfoAndLeaveOutWhatCannotBeChosen) {
  if (auto missing = host::testing::missingProgram({"Xvfb", "openbox", "xwininfo", "xdotool"})) {
    GTEST_SKIP() << Skip(missing);
  }
  XSessionOptions options;
  options.width = 1000;
  options.height = 700;
  XSession session(options);
  ASSERT_TRUE(session.ready()) << session.error();
  XClient other(session.display());  // another program's windows
  XClient ours(session.display());   // the capturing program's own
  ASSERT_TRUE(other.ok() && ours.ok());
  // openbox manages new windows once it publishes its client list.
  ASSERT_TRUE(waitUntil(
      [&] { return session.run("xprop -root _NET_CLIENT_LIST_STACKING").output.find("WINDOW") != std::string::npos; },
      30'000));

  const xcb_window_t plain = other.createWindow(100, 120, 300, 200);
  const xcb_window_t shadowed = other.createWindow(500, 100, 300, 200);
  // The order is left, right, top, bottom, which is why the expected frame further down moves its
  // right edge by 12 and its top by 14.
  other.setCardinals(shadowed, "_GTK_FRAME_EXTENTS", {10, 12, 14, 16});
  const xcb_window_t dock = other.createWindow(0, 650, 1000, 50);
  other.setProperty(dock, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, 32,
                    std::vector<std::uint32_t>{other.atom("_NET_WM_WINDOW_TYPE_DOCK")}.data(), 1);
  const xcb_window_t clear = other.createWindow(150, 400, 200, 150);
  other.setCardinals(clear, "_NET_WM_WINDOW_OPACITY", {0x03000000});  // below 4/255
  const xcb_window_t elsewhere = other.createWindow(600, 400, 200, 150);
  // The class property is two strings split by a zero byte. The explicit length of 32 (7 + 1 + 24)
  // keeps the second one; without it the string would end at the zero.
  const xcb_window_t overlay =
      other.createWindow(50, 50, 200, 200, std::string("overlay\0TarnuvoScreenshotOverlay", 32));
  // Hostile properties: a wrong format, extents of 2^31, a class of 1 MiB.
  const xcb_window_t hostile = other.createWindow(400, 450, 150, 120, std::string(1 << 20, 'x'));
  const std::uint16_t wrongFormat[] = {1, 2, 3, 4};
  other.setProperty(hostile, "_GTK_FRAME_EXTENTS", XCB_ATOM_CARDINAL, 16, wrongFormat, 4);
  const xcb_window_t huge = other.createWindow(420, 300, 100, 80);
  other.setCardinals(huge, "_GTK_FRAME_EXTENTS", {0x80000000u, 0x80000000u, 0, 0});
  const xcb_window_t mine = ours.createWindow(700, 300, 200, 200);

  other.map(dock);
  // Must stay in the order of the window list below, as the running index picks the name printed
  // on a failure.
  const char* names[] = {"plain", "shadowed", "clear", "elsewhere", "overlay", "hostile", "huge"};
  int index = 0;
  for (xcb_window_t w : {plain, shadowed, clear, elsewhere, overlay, hostile, huge}) {
    other.map(w);
    ASSERT_TRUE(Framed(other, w)) << names[index] << "\n" << session.diagnosis();
    ++index;
  }
  ours.map(mine);
  ASSERT_TRUE(Framed(ours, mine)) << session.diagnosis();
  // Desktops count from 0, so this sends the window to the second one. The wait after it accepts
  // either sign of the move: the window unmapped or its desktop property changed.
  ASSERT_EQ(session.run("xdotool set_desktop_for_window " + std::to_string(elsewhere) + " 1").exit_code, 0);
  ASSERT_TRUE(waitUntil([&] { return session.run("xwininfo -id " + std::to_string(elsewhere)).output.find(
                                         "IsUnMapped") != std::string::npos ||
                                     session.run("xprop -id " + std::to_string(elsewhere) + " _NET_WM_DESKTOP")
                                             .output.find("= 1") != std::string::npos; },
                        10'000));

  const auto frame = [&](xcb_window_t w) {
    // A missing frame is recorded as a failure and replaced by an empty one, so the remaining
    // checks still run.
    auto f = testing::XwininfoFrame(session.display(), w);
    EXPECT_TRUE(f.has_value());
    return f.value_or(WindowFrame{});
  };
  // The last argument leaves out the capturing program's own windows. Both clients are connections
  // of this test process, yet windows made through the other one must stay in the list.
  const auto excluded = ListSnapFrames(ours.connection(), 0, true);
  const auto included = ListSnapFrames(ours.connection(), 0, false);
  EXPECT_TRUE(ListsFrame(excluded, frame(plain)));
  EXPECT_TRUE(ListsFrame(excluded, frame(hostile)));
  WindowFrame inner = frame(shadowed);
  inner.left += 10;
  inner.right -= 12;
  inner.top += 14;
  inner.bottom -= 16;
  EXPECT_TRUE(ListsFrame(excluded, inner)) << "drawn shadows are not part of the frame";
  const WindowFrame hugeFrame = frame(huge);
  // 2^31 on both sides: the frame turns inside out and is left out, clamped.
  EXPECT_FALSE(std::any_of(excluded.begin(), excluded.end(),
                           [&](const WindowFrame& f) { return f.top == hugeFrame.top && f.bottom == hugeFrame.bottom; }));
  // Checked against the longer list, which keeps the program's own windows, so these four are
  // missing for what they are and not for who owns them.
  for (xcb_window_t gone : {dock, clear, elsewhere, overlay}) {
    const auto f = testing::XwininfoFrame(session.display(), gone);
    if (f) {
      EXPECT_FALSE(ListsFrame(included, *f)) << "window " << gone;
    }
  }
  EXPECT_FALSE(ListsFrame(excluded, frame(mine)));
  EXPECT_TRUE(ListsFrame(included, frame(mine)));
  // The two lists may differ by that one window only, which also catches an unexpected extra entry
  // in either.
  EXPECT_EQ(included.size(), excluded.size() + 1);

  // Front to back: raising the plain window puts it first.
  ASSERT_EQ(session.run("xdotool windowactivate --sync " + std::to_string(plain)).exit_code, 0);
  // The new stacking order may show up a little after the activation, so the list is read again
  // until the raised window leads it.
  ASSERT_TRUE(waitUntil([&] {
    const auto now = ListSnapFrames(ours.connection(), 0, true);
    return !now.empty() && now.front().left == frame(plain).left && now.front().top == frame(plain).top;
  }, 10'000));
}

// With no window manager to publish a client list, the root's mapped children are the windows.
// Their offsets all differ and all lie on the 800 x 600 screen, so neither duplicates nor clipping
// reduce the count.
TEST(X11Capture, WithoutWindowManagerTheRootsChildrenCountAndTheListStopsAt200) {
  if (auto missing = host::testing::missingProgram({"Xvfb"})) GTEST_SKIP() << Skip(missing);
  XSessionOptions options;
  options.windowManager = false;
  options.width = 800;
  options.height = 600;
  XSession session(options);
  ASSERT_TRUE(session.ready()) << session.error();
  XClient other(session.display());
  ASSERT_TRUE(other.ok());
  for (int i = 0; i < 230; ++i) {
    other.map(other.createWindow(static_cast<std::int16_t>(i * 2), static_cast<std::int16_t>(i), 100, 100));
  }
  // Created but not mapped: the count of 230 below would be 231 if it were listed.
  const xcb_window_t unmapped = other.createWindow(700, 500, 50, 50);
  (void)unmapped;
  XClient ours(session.display());
  const auto frames = ListSnapFrames(ours.connection(), 0, true);
  ASSERT_EQ(frames.size(), 230u);
  EXPECT_EQ(frames.front().left, 229 * 2) << "the last mapped is in front";
  auto captures = CaptureScreens(ours.connection(), 0, CaptureOptions{true, true, {}});
  ASSERT_TRUE(captures.has_value());
  // ListSnapFrames returned all 230 above; the cap applies to the list that goes with a monitor's
  // capture.
  EXPECT_EQ((*captures)[0].windowRects.size(), kMaxSnapRects);
}

TEST(X11Capture, TwoHeadsPrimaryOnTheRightEachCapturedWithScaledSnapLists) {
  if (auto missing = host::testing::missingProgram({"openbox", "xwininfo"})) GTEST_SKIP() << Skip(missing);
  XSession server(host::testing::TwoHeads(800, 800, 800));
  // A server that does not start skips the test, since the two-head setup needs more than Xvfb.
  if (!server.ready()) GTEST_SKIP() << server.error();
  XClient painter(server.display());
  ASSERT_TRUE(painter.ok());
  ASSERT_TRUE(painter.paintRootPattern());
  const std::vector<XMonitor> monitors = ListMonitors(painter.connection(), 0);
  ASSERT_EQ(monitors.size(), 2u) << server.run("xrandr --listmonitors").output;

  CaptureOptions options;
  // The left head's 0 means that no scale is known, and the capture is expected to fall back to 1.
  options.scaleOf = [](const std::string& name) { return name == "R" ? 1.5f : 0.0f; };
  {
    // The pixels are compared before any window is mapped, as windows would cover the root
    // pattern; the later capture is used for its scales and snap lists.
    auto captures = CaptureScreens(painter.connection(), 0, options);
    ASSERT_TRUE(captures.has_value());
    ASSERT_EQ(captures->size(), 2u);
    for (const MonitorCapture& c : *captures) {
      ExpectPattern(c, Exact);
      ExpectEqualsImport(server.display(), c);
    }
  }

  // A window across both heads, and one cut by the right head's edge.
  XClient other(server.display());
  const xcb_window_t across = other.createWindow(700, 100, 200, 150);
  // Asks for 1100..1980, well past the right head's edge at 1600.
  const xcb_window_t wide = other.createWindow(1100, 400, 880, 200);
  other.map(across);
  other.map(wide);
  ASSERT_TRUE(Framed(other, across) && Framed(other, wide)) << server.diagnosis();
  const WindowFrame acrossFrame = testing::XwininfoFrame(server.display(), across).value();
  const WindowFrame wideFrame = testing::XwininfoFrame(server.display(), wide).value();
  auto captures = CaptureScreens(painter.connection(), 0, options);
  ASSERT_TRUE(captures.has_value());
  ASSERT_EQ(captures->size(), 2u);
  // The order of the captures is not relied on: the primary head is the right one, so either may
  // come first.
  const MonitorCapture& left = (*captures)[0].monitor.left == 0 ? (*captures)[0] : (*captures)[1];
  const MonitorCapture& right = (*captures)[0].monitor.left == 0 ? (*captures)[1] : (*captures)[0];
  EXPECT_EQ(left.scale, 1.0f);
  EXPECT_EQ(right.scale, 1.5f);
  EXPECT_EQ(right.dpi, 144u);
  auto has = [](const MonitorCapture& c, DipRect r) {
    return std::find(c.windowRects.begin(), c.windowRects.end(), r) != c.windowRects.end();
  };
  EXPECT_TRUE(has(left, DipRect{static_cast<float>(acrossFrame.left), static_cast<float>(acrossFrame.top), 800,
                                static_cast<float>(acrossFrame.bottom)}));
  // Repeats the rounding expected of the snap lists: 100 / 1.5 = 66.67 becomes 67.
  auto dip = [](std::int64_t v) { return static_cast<float>(std::round(static_cast<double>(v) / 1.5)); };
  // On the right head the frame starts at the head's own edge, 0. The 800 is taken off before
  // scaling, so a right edge at 900 would become 100 / 1.5, rounded to 67.
  EXPECT_TRUE(has(right, DipRect{0, dip(acrossFrame.top), dip(acrossFrame.right - 800), dip(acrossFrame.bottom)}));
  // The right edge is cut at 1600 before the shift, so a frame reaching past it ends at 800 / 1.5
  // = 533.33, rounded to 533.
  EXPECT_TRUE(has(right, DipRect{dip(wideFrame.left - 800), dip(wideFrame.top), dip(std::min<std::int64_t>(wideFrame.right, 1600) - 800),
                                 dip(wideFrame.bottom)}));
}

}  // namespace
}  // namespace tarnuvo::screenshot
