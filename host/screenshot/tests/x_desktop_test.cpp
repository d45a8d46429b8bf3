// The shortcut's grab and a screenshot's results on a real X display: keys
// pressed by xdotool (with Num Lock, Caps Lock, held, after setxkbmap),
// another client holding the chord, the clipboard read back by xclip and
// decoded by ImageMagick, the save dialog typed into by xdotool, a full
// file system, and a whole capture from the UI's gateway through the real
// overlay windows to the clipboard and the staged file.
#include <QApplication>
#include <QWindow>

#include <cmath>
#include <fstream>

#include "bridge_fixture.hpp"
#include "tarnuvo/host/clipboard/system_clipboard.hpp"
#include "tarnuvo/screenshot/overlay_text_editor.hpp"
#include "tarnuvo/screenshot/overlay_window.hpp"
#include "tarnuvo/screenshot/qt_x11_desktop.hpp"
#include "tarnuvo/screenshot/x11_hotkey.hpp"
#include "tarnuvo/host/testing/x_test_env.hpp"
#include "x_fixture.hpp"

#ifndef TARNUVO_SCREENSHOT_GOLDEN_DIR
#error "TARNUVO_SCREENSHOT_GOLDEN_DIR names the golden images' folder"
#endif

namespace tarnuvo::screenshot {
namespace {

namespace fs = std::filesystem;
using host::testing::session;
using testing::SpinUntil;
using ui::ScreenshotCaptureStatus;

int KeycodeOf(testing::XClient& client, std::uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(client.connection());
  auto* map = xcb_get_keyboard_mapping_reply(
      client.connection(),
      xcb_get_keyboard_mapping(client.connection(), setup->min_keycode,
                               static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
      nullptr);
  int found = 0;
  if (map != nullptr) {
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    const int per = map->keysyms_per_keycode;
    for (int code = setup->min_keycode; code <= setup->max_keycode && found == 0; ++code) {
      for (int i = 0; i < per; ++i) {
        if (syms[(code - setup->min_keycode) * per + i] == keysym) found = code;
      }
    }
  }
  std::free(map);
  return found;
}

class HotkeyX : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNUVO_REQUIRE_X("xdotool", "setxkbmap");
    grab.emplace(ApplicationXConnection());
    qApp->installNativeEventFilter(&*grab);
  }
  void TearDown() override {
    if (grab) qApp->removeNativeEventFilter(&*grab);
  }
  void press(const std::string& keys) {
    ASSERT_EQ(session->run("xdotool " + keys).exit_code, 0) << keys;
    testing::Spin(150);
  }
  std::optional<X11HotkeyGrab> grab;
  int fired = 0;
};

TEST_F(HotkeyX, OnePressPerChordWithLocksHeldKeysAndANewLayout) {
  ASSERT_EQ(grab->Grab(HotkeyChord{"A", false, true, false, true}, [this] { ++fired; }), HotkeyAnswer::ok);
  press("key ctrl+shift+a");
  ASSERT_TRUE(SpinUntil([&] { return fired == 1; }, 5000));
  press("key ctrl+a");
  press("key shift+a");
  EXPECT_EQ(fired, 1) << "other modifiers are not the chord";

  press("key Num_Lock");
  press("key ctrl+shift+a");
  EXPECT_TRUE(SpinUntil([&] { return fired == 2; }, 5000)) << "with Num Lock";
  press("key Num_Lock");
  press("key Caps_Lock");
  press("key ctrl+shift+a");
  EXPECT_TRUE(SpinUntil([&] { return fired == 3; }, 5000)) << "with Caps Lock";
  press("key Caps_Lock");

  // Held past the repeat delay: one start.
  press("keydown ctrl+shift+a sleep 1.2 keyup ctrl+shift+a");
  testing::Spin(300);
  EXPECT_EQ(fired, 4);

  // A layout that moves the key: grabbed again where "a" now is.
  ASSERT_EQ(session->run("setxkbmap fr").exit_code, 0);
  testing::Spin(300);
  press("key ctrl+shift+a");
  EXPECT_TRUE(SpinUntil([&] { return fired == 5; }, 5000)) << "after setxkbmap";
  session->run("setxkbmap us");

  grab->Ungrab();
  press("key ctrl+shift+a");
  EXPECT_EQ(fired, 5);
}

// With a window of this program in focus, the grab reports the keys to that
// window (its events are ours to see): the chord still starts once per
// press, each time.
TEST_F(HotkeyX, TheChordWorksAgainAndAgainWhileOurOwnWindowHasTheFocus) {
  ASSERT_EQ(grab->Grab(HotkeyChord{"A", false, true, false, true}, [this] { ++fired; }), HotkeyAnswer::ok);
  QWindow own;
  own.setGeometry(100, 100, 300, 200);
  own.show();
  // Openbox frames and shows it (slowly when the machine is busy).
  testing::XClient observer(session->display());
  ASSERT_TRUE(observer.ok());
  testing::XClient::Managed managed;
  ASSERT_TRUE(SpinUntil(
      [&] {
        managed = observer.managed(static_cast<xcb_window_t>(own.winId()));
        return own.isExposed();
      },
      30'000))
      << "our window is not exposed: " << managed.text() << "; " << session->diagnosis();
  const std::string id = std::to_string(own.winId());
  ASSERT_EQ(session->run("xdotool windowactivate --sync " + id).exit_code, 0);
  ASSERT_TRUE(SpinUntil([&] { return own.isActive(); }, 30'000)) << session->diagnosis();
  for (int presses = 1; presses <= 3; ++presses) {
    press("key ctrl+shift+a");
    EXPECT_TRUE(SpinUntil([&] { return fired == presses; }, 5000)) << "press " << presses;
  }
  // Held past the repeat delay, still one start.
  press("keydown ctrl+shift+a sleep 1.2 keyup ctrl+shift+a");
  testing::Spin(300);
  EXPECT_EQ(fired, 4);
}

TEST_F(HotkeyX, AChordAnotherClientHoldsIsAConflictAndLeavesNoGrabOfOurs) {
  testing::XClient other(session->display());
  ASSERT_TRUE(other.ok());
  const int b = KeycodeOf(other, 'b');
  ASSERT_NE(b, 0);
  const std::uint16_t chord = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
  auto* held = xcb_request_check(other.connection(),
                                 xcb_grab_key_checked(other.connection(), 1, other.root(), chord,
                                                      static_cast<xcb_keycode_t>(b), XCB_GRAB_MODE_ASYNC,
                                                      XCB_GRAB_MODE_ASYNC));
  ASSERT_EQ(held, nullptr);
  EXPECT_EQ(grab->Grab(HotkeyChord{"B", false, true, false, true}, [this] { ++fired; }), HotkeyAnswer::conflict);
  EXPECT_FALSE(grab->grabbed());
  // Every lock variant of ours was released: the other client can take them.
  for (std::uint16_t lock : {std::uint16_t{XCB_MOD_MASK_LOCK}, std::uint16_t{XCB_MOD_MASK_2},
                             std::uint16_t{XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2}}) {
    auto* error = xcb_request_check(other.connection(),
                                    xcb_grab_key_checked(other.connection(), 1, other.root(),
                                                         static_cast<std::uint16_t>(chord | lock),
                                                         static_cast<xcb_keycode_t>(b), XCB_GRAB_MODE_ASYNC,
                                                         XCB_GRAB_MODE_ASYNC));
    EXPECT_EQ(error, nullptr) << "lock variant " << lock;
    std::free(error);
  }
  press("key ctrl+shift+b");
  EXPECT_EQ(fired, 0);
  // Once the other client lets go, the same chord is ours.
  xcb_ungrab_key(other.connection(), static_cast<xcb_keycode_t>(b), other.root(), XCB_MOD_MASK_ANY);
  other.sync();
  EXPECT_EQ(grab->Grab(HotkeyChord{"B", false, true, false, true}, [this] { ++fired; }), HotkeyAnswer::ok);
  press("key ctrl+shift+b");
  EXPECT_TRUE(SpinUntil([&] { return fired == 1; }, 5000));
}

// The bridge with the real capture, the X clipboard and the save dialog.
class ResultsX : public testing::BridgeFixture {
 protected:
  void SetUp() override {
    TARNUVO_REQUIRE_X("xclip", "convert", "xdotool");
    painter.emplace(session->display());
    ASSERT_TRUE(painter->ok() && painter->paintRootPattern());
    mainWindow.resize(200, 150);
    mainWindow.setTitle(QStringLiteral("main"));
    mainWindow.show();
    ASSERT_TRUE(SpinUntil([&] { return mainWindow.isExposed(); }));
    qtWindow.setWindow(&mainWindow);
    ScreenshotBridgeEnv e = env();
    e.capture = [this](bool exclude) {
      ++captures;
      lastExclude = exclude;
      return CaptureApplicationScreens(exclude);
    };
    e.clipboard = &x11Clipboard;
    e.window = &qtWindow;
    e.askSavePath = [](const QString& title, const QString& name) {
      return AskScreenshotSavePath(nullptr, title, name);
    };
    bridge.emplace(channels.screenshot(), std::move(e));
  }

  // The pattern's pixels of a rectangle of the root, as an image outcome.
  OverlayOutcome Crop(OverlayOutcomeKind kind, int left, int top, int width, int height) {
    const MonitorCapture& c = overlays.last().captures.at(0);
    std::vector<std::uint8_t> pixels;
    for (int y = top; y < top + height; ++y) {
      const auto* row = c.pixels.data() + std::size_t(c.stride) * y + std::size_t(left) * 4;
      pixels.insert(pixels.end(), row, row + width * 4);
    }
    cropped = pixels;
    return testing::ImageOutcome(kind, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                 std::move(pixels));
  }

  // ImageMagick's reading of a PNG file, as RGB bytes.
  std::string DecodeRgb(const fs::path& png) {
    return session->run("convert " + tarnuvo::testing::shell_quote(png.string()) + " -depth 8 rgb:-").output;
  }
  std::string CroppedRgb() const {
    std::string rgb;
    for (std::size_t i = 0; i < cropped.size(); i += 4) {
      rgb.push_back(static_cast<char>(cropped[i + 2]));
      rgb.push_back(static_cast<char>(cropped[i + 1]));
      rgb.push_back(static_cast<char>(cropped[i + 0]));
    }
    return rgb;
  }

  std::optional<testing::XClient> painter;
  QWindow mainWindow;
  QtMainWindow qtWindow;
  host::QtSystemClipboard x11Clipboard;
  std::vector<std::uint8_t> cropped;
};

TEST_F(ResultsX, DoneCopiesAndStagesThePngTheClipboardServes) {
  const fs::path staging = folder / "staging";
  const QPoint centre = mainWindow.geometry().center();
  startCapture(true, true, staging.string());
  EXPECT_FALSE(mainWindow.isVisible()) << "hidden while the capture waits";
  clock.advance(80);
  ASSERT_EQ(overlays.opened(), 1u);
  const MonitorCapture& capture = overlays.last().captures.at(0);
  EXPECT_EQ(capture.width, 800u);
  // Where the main window was there is the root's pattern again.
  const testing::Rgb there = testing::PatternAt(centre.x(), centre.y());
  const auto* p = capture.pixels.data() + std::size_t(capture.stride) * centre.y() + std::size_t(centre.x()) * 4;
  EXPECT_EQ((std::array<int, 4>{p[2], p[1], p[0], p[3]}), (std::array<int, 4>{there.r, there.g, there.b, 255}));

  overlays.deliver(Crop(OverlayOutcomeKind::done, 37, 21, 300, 200));
  ASSERT_TRUE(answered());
  ASSERT_EQ(result->status, ScreenshotCaptureStatus::captured);
  EXPECT_TRUE(mainWindow.isVisible());
  ASSERT_TRUE(result->path.has_value());

  const fs::path fromClipboard = folder / "clipboard.png";
  // This process owns the selection: its event loop must run while xclip asks.
  host::testing::ChildProcess xclip({"/bin/sh", "-c", "xclip -selection clipboard -t image/png -o > " +
                                                          tarnuvo::testing::shell_quote(fromClipboard.string())},
                                    session->environment());
  std::optional<int> copied;
  ASSERT_TRUE(SpinUntil([&] { return (copied = xclip.wait(0)).has_value(); }, 20000));
  ASSERT_EQ(*copied, 0) << xclip.errors();
  EXPECT_EQ(tarnuvo::testing::read_file(fromClipboard), tarnuvo::testing::read_file(*result->path));
  EXPECT_EQ(DecodeRgb(fromClipboard), CroppedRgb());
}

TEST_F(ResultsX, SaveAsTypedIntoTheDialogWritesThePngAndLeavesTheRest) {
  const fs::path target = folder / "typed.png";
  // xdotool waits for the dialog, types the path and confirms, and does it
  // again while the dialog stays: a dialog still loading its folder may
  // take the first keys, or open its completion list over the field and
  // take the Return. Each try replaces the whole field, and the dialog is
  // left alone once it is gone; one that never takes the path is closed
  // with Escape, so the test fails with what the typist saw instead of
  // waiting on the dialog until CTest ends it.
  const std::string path = tarnuvo::testing::shell_quote(target.string());
  host::testing::ChildProcess typist(
      {"/bin/sh", "-c",
       "shown() { [ -n \"$(xdotool search --onlyvisible --name 'Save Screenshot')\" ]; }; "
       "for i in $(seq 1200); do w=$(xdotool search --onlyvisible --name 'Save Screenshot' | head -n1); "
       "[ -n \"$w\" ] && break; sleep 0.05; done; [ -n \"$w\" ] || { echo 'no dialog' >&2; exit 1; }; "
       "for try in $(seq 10); do "
       "  shown || exit 0; timeout 5 xdotool windowactivate --sync $w 2>/dev/null || continue; "
       "  xdotool key --clearmodifiers ctrl+a; "
       "  xdotool type --delay 2 " + path + "; xdotool key Return; "
       "  for i in $(seq 40); do shown || exit 0; sleep 0.05; done; "
       "  echo \"try $try: the dialog stayed\" >&2; "
       "done; xdotool key --window $w Escape; exit 1"},
      session->environment());
  ASSERT_EQ(session->run("printf before | xclip -selection clipboard -i >/dev/null 2>&1").exit_code, 0);
  startCapture(false, true, (folder / "staging").string());
  overlays.deliver(Crop(OverlayOutcomeKind::save_as, 0, 0, 120, 90));
  ASSERT_TRUE(answered());
  ASSERT_EQ(result->status, ScreenshotCaptureStatus::saved) << typist.errors();
  EXPECT_EQ(result->path, std::optional<std::string>(target.string()));
  EXPECT_EQ(DecodeRgb(target), CroppedRgb());
  EXPECT_FALSE(fs::exists(folder / "staging"));
  EXPECT_EQ(session->run("xclip -selection clipboard -o").output, "before") << "the clipboard is untouched";
}

TEST_F(ResultsX, AFullFileSystemFailsTheSaveAndKeepsTheOldFile) {
  if (!tarnuvo::testing::is_root()) GTEST_SKIP() << "a small tmpfs needs root";
  const fs::path mount = folder / "small";
  fs::create_directories(mount);
  tarnuvo::testing::SmallTmpfs tmpfs(mount, "64k");
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.error();
  const fs::path target = mount / "shot.png";
  tarnuvo::testing::write_file(target, "old");
  {
    // Fill what is left.
    std::ofstream filler(mount / "filler", std::ios::binary);
    std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  ScreenshotBridgeEnv e = env();
  bridge.reset();
  e.capture = [](bool exclude) { return CaptureApplicationScreens(exclude); };
  e.askSavePath = [&](const QString&, const QString&) { return std::optional<fs::path>(target); };
  bridge.emplace(channels.screenshot(), std::move(e));
  startCapture(false, false, "");
  overlays.deliver(Crop(OverlayOutcomeKind::save_as, 0, 0, 400, 300));
  ASSERT_TRUE(answered());
  EXPECT_EQ(result->code, std::optional<std::string>("save_failed"));
  EXPECT_EQ(tarnuvo::testing::read_file(target), "old");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(mount)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"filler", "shot.png"})) << "no temporary left";
}

// Where the screens of these tests go: $TARNUVO_SCREENSHOT_DIR, else
// "screenshots" in the working folder.
fs::path ScreenshotFolder() {
  const char* configured = std::getenv("TARNUVO_SCREENSHOT_DIR");
  fs::path where = configured != nullptr ? fs::path(configured) : fs::current_path() / "screenshots";
  fs::create_directories(where);
  return where;
}

// The whole path of a capture as the program wires it: `startCapture` from
// the UI's gateway, the real clock's wait after hiding the main window, the
// capture of the real screen, the overlay's real windows through the
// opener's function, input from xdotool, and the answer's PNG on the X
// clipboard and in the staging folder.
class EndToEndX : public testing::BridgeFixture {
 protected:
  void SetUp() override {
    TARNUVO_REQUIRE_X("xclip", "convert", "xdotool", "import");
    painter.emplace(session->display());
    ASSERT_TRUE(painter->ok() && painter->paintRootPattern());
    mainWindow.resize(300, 200);
    mainWindow.setTitle(QStringLiteral("main"));
    mainWindow.show();
    ASSERT_TRUE(SpinUntil([&] { return mainWindow.isExposed(); }));
    qtWindow.setWindow(&mainWindow);
    ScreenshotBridgeEnv e = env();
    e.clock = nullptr;  // the real clock
    e.openOverlay = OverlayOpenFunction(opener);
    e.capture = [this](bool exclude) {
      ++captures;
      return CaptureApplicationScreens(exclude);
    };
    e.clipboard = &x11Clipboard;
    e.window = &qtWindow;
    bridge.emplace(channels.screenshot(), std::move(e));
  }

  // The shown overlay window, if any.
  static OverlayWindow* ShownOverlay() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == QStringLiteral("screenshotOverlay") && w->isVisible()) {
        return static_cast<OverlayWindow*>(w);
      }
    }
    return nullptr;
  }
  // xdotool with `args`, Qt's events handled meanwhile.
  static void Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    host::testing::ChildProcess child(args);
    ASSERT_NE(child.pid(), 0);
    std::optional<int> code;
    ASSERT_TRUE(SpinUntil([&] { return (code = child.wait(0)).has_value(); }, 30000));
    ASSERT_EQ(*code, 0) << child.errors();
    testing::Spin(100);
  }
  static void Drag(int x1, int y1, int x2, int y2) {
    Xdotool({"mousemove", "--sync", std::to_string(x1), std::to_string(y1), "mousedown", "1", "mousemove", "--sync",
             std::to_string((x1 + x2) / 2), std::to_string((y1 + y2) / 2), "mousemove", "--sync",
             std::to_string(x2), std::to_string(y2), "mouseup", "1"});
  }
  static void PickTool(ScreenshotOverlay& overlay, AnnotationTool tool) {
    for (const ToolbarButton& b : overlay.Toolbar().Buttons()) {
      if (b.type != static_cast<int>(tool)) continue;
      Xdotool({"mousemove", "--sync", std::to_string(std::lround((b.rect.left + b.rect.right) / 2)),
               std::to_string(std::lround((b.rect.top + b.rect.bottom) / 2)), "click", "1"});
      return;
    }
    ADD_FAILURE() << "no button for tool " << static_cast<int>(tool);
  }

  std::optional<testing::XClient> painter;
  QWindow mainWindow;
  QtMainWindow qtWindow;
  host::QtSystemClipboard x11Clipboard;
  host::HostStrings strings{host::HostLanguage::en_US};
  AnnotationStyleStore styles{folder / "styles"};
  XOverlayOpener opener{styles, strings};
};

TEST_F(EndToEndX, DrawnTypedAndEnteredTheCaptureIsOnTheClipboardAndStaged) {
  const fs::path staging = folder / "staging";
  result.reset();
  gateway.startCapture(true, true, staging.string(), [this](ui::ScreenshotCaptureResult r) { result = r; });
  // Hidden first; the overlay opens after the wait on the real clock.
  ASSERT_TRUE(SpinUntil([&] { return !mainWindow.isVisible() || ShownOverlay() != nullptr; }, 30000));
  ASSERT_TRUE(SpinUntil([&] { return ShownOverlay() != nullptr; }, 30000)) << "no overlay";
  EXPECT_EQ(captures, 1);
  EXPECT_FALSE(mainWindow.isVisible());
  OverlayWindow* shownWindow = ShownOverlay();
  ScreenshotOverlay& overlay = shownWindow->Overlay();
  ASSERT_EQ(overlay.Capture().width, 800u);
  ASSERT_TRUE(SpinUntil([&] { return shownWindow->KeyboardGrabbed(); }, 10000));

  Drag(120, 80, 520, 380);
  ASSERT_EQ(overlay.Selection(), (DipRect{120, 80, 520, 380}));
  ASSERT_TRUE(overlay.Toolbar().Visible());
  PickTool(overlay, AnnotationTool::rectangle);
  Drag(150, 110, 300, 210);
  ASSERT_EQ(overlay.Annotations().Items().size(), 1u);
  PickTool(overlay, AnnotationTool::text);
  Xdotool({"mousemove", "--sync", "180", "270", "click", "1"});
  ASSERT_TRUE(SpinUntil([&] { return overlay.TextEditor() != nullptr; }, 10000));
  Xdotool({"type", "--delay", "30", "Tarnuvo"});
  ASSERT_TRUE(SpinUntil([&] { return overlay.TextEditor()->Text() == QStringLiteral("Tarnuvo"); }, 10000))
      << overlay.TextEditor()->Text().toStdString();
  Xdotool({"key", "ctrl+Return"});
  ASSERT_TRUE(SpinUntil([&] { return overlay.TextEditor() == nullptr; }, 10000));
  ASSERT_EQ(overlay.Annotations().Items().size(), 2u);
  EXPECT_FALSE(result.has_value()) << "nothing answered while the overlay is open";

  // The open overlay as the screen shows it.
  Xdotool({"mousemove", "--sync", "700", "560"});
  const fs::path shown = ScreenshotFolder() / "screenshot-end-to-end-overlay.png";
  host::testing::ChildProcess import({"import", "-window", "root", shown.string()});
  std::optional<int> imported;
  ASSERT_TRUE(SpinUntil([&] { return (imported = import.wait(0)).has_value(); }, 30000));
  ASSERT_EQ(*imported, 0) << import.errors();
  const QImage screen = QImage(QString::fromStdString(shown.string())).convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(screen.size(), QSize(800, 600));
  // The selection's inside shows the screen unveiled; outside it is veiled.
  const testing::Rgb clear = testing::PatternAt(450, 350);
  EXPECT_EQ(screen.pixelColor(450, 350), QColor(clear.r, clear.g, clear.b));
  const testing::Rgb veiled = testing::PatternAt(60, 500);
  EXPECT_NE(screen.pixelColor(60, 500), QColor(veiled.r, veiled.g, veiled.b));

  // The boxes the annotations may change: bounds grown by their size, then
  // by 2 pixels, in the crop's pixels.
  std::vector<QRect> covered;
  for (const Annotation& a : overlay.Annotations().Items()) {
    const DipRect b = a.Bounds().Grown(a.size);
    covered.push_back(QRect(QPoint(static_cast<int>(std::floor(b.left)) - 2 - 120,
                                   static_cast<int>(std::floor(b.top)) - 2 - 80),
                            QPoint(static_cast<int>(std::ceil(b.right)) + 2 - 120,
                                   static_cast<int>(std::ceil(b.bottom)) + 2 - 80)));
  }

  Xdotool({"key", "Return"});
  ASSERT_TRUE(answered());
  ASSERT_EQ(result->status, ScreenshotCaptureStatus::captured) << result->code.value_or("");
  EXPECT_EQ(result->width, std::optional<std::int64_t>(400));
  EXPECT_EQ(result->height, std::optional<std::int64_t>(300));
  ASSERT_TRUE(result->path.has_value());
  EXPECT_EQ(fs::path(*result->path).parent_path(), staging);
  EXPECT_TRUE(SpinUntil([&] { return mainWindow.isVisible(); }, 10000)) << "the main window is back";
  EXPECT_EQ(ShownOverlay(), nullptr);

  const fs::path fromClipboard = folder / "clipboard.png";
  // This process owns the selection: its event loop must run while xclip asks.
  host::testing::ChildProcess xclip({"/bin/sh", "-c", "xclip -selection clipboard -t image/png -o > " +
                                                          tarnuvo::testing::shell_quote(fromClipboard.string())},
                                    session->environment());
  std::optional<int> copied;
  ASSERT_TRUE(SpinUntil([&] { return (copied = xclip.wait(0)).has_value(); }, 30000));
  ASSERT_EQ(*copied, 0) << xclip.errors();
  const std::string clipboardPng = tarnuvo::testing::read_file(fromClipboard);
  ASSERT_FALSE(clipboardPng.empty());
  EXPECT_EQ(clipboardPng, tarnuvo::testing::read_file(*result->path)) << "the staged file is the clipboard's PNG";

  // Decoded by ImageMagick: the screen's pattern exactly outside the
  // annotations' boxes, the golden image within tolerance everywhere.
  const std::string rgb = session->run("convert " + tarnuvo::testing::shell_quote(fromClipboard.string()) +
                                       " -depth 8 rgb:-").output;
  ASSERT_EQ(rgb.size(), std::size_t{400} * 300 * 3);
  std::size_t exact = 0;
  std::size_t changed = 0;
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 400; ++x) {
      const auto* got = reinterpret_cast<const std::uint8_t*>(rgb.data()) + (std::size_t(y) * 400 + x) * 3;
      const testing::Rgb want = testing::PatternAt(x + 120, y + 80);
      const bool same = got[0] == want.r && got[1] == want.g && got[2] == want.b;
      bool inside = false;
      for (const QRect& r : covered) inside = inside || r.contains(x, y);
      if (!inside) {
        ASSERT_TRUE(same) << "pixel " << x << ", " << y;
        ++exact;
      } else if (!same) {
        ++changed;
      }
    }
  }
  EXPECT_GT(exact, std::size_t{400} * 300 / 2);
  EXPECT_GT(changed, 300u) << "the rectangle and the text are drawn";

  QImage actual(reinterpret_cast<const uchar*>(rgb.data()), 400, 300, 400 * 3, QImage::Format_RGB888);
  const fs::path golden = fs::path(TARNUVO_SCREENSHOT_GOLDEN_DIR) / "end-to-end-capture.png";
  if (std::getenv("TARNUVO_UPDATE_GOLDEN")) {
    ASSERT_TRUE(actual.save(QString::fromStdString(golden.string()), "PNG"));
    return;
  }
  QImage expected(QString::fromStdString(golden.string()));
  ASSERT_FALSE(expected.isNull()) << golden << " is missing; run with TARNUVO_UPDATE_GOLDEN=1 and review it";
  expected = expected.convertToFormat(QImage::Format_RGB888);
  ASSERT_EQ(expected.size(), actual.size());
  std::size_t beyond = 0;
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 400; ++x) {
      const QColor a = actual.pixelColor(x, y);
      const QColor g = expected.pixelColor(x, y);
      if (std::abs(a.red() - g.red()) > 8 || std::abs(a.green() - g.green()) > 8 ||
          std::abs(a.blue() - g.blue()) > 8) {
        ++beyond;
      }
    }
  }
  EXPECT_LE(beyond * 200, std::size_t{400} * 300) << beyond << " pixels differ from " << golden;
}

}  // namespace
}  // namespace tarnuvo::screenshot
