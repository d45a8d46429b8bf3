// From `startCapture` to the overlay's first frame on the screen, the whole
// path the program takes: the UI's gateway, the channel, the bridge, the
// capture of the real screen (MIT-SHM) and the overlay's window, at
// 1920 x 1080 and at 3840 x 2160, each on an Xvfb of that size in a process
// of its own. A watcher reads one pixel of the root's top edge with MIT-SHM
// until the overlay's frame around the hovered desktop is there. Next to
// it, `import -window root` of the same screen. (overlay_window_bench times
// the overlay alone over synthetic captures.)
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_processes.hpp"
#include "tarnuvo/host/host_channels.hpp"
#include "tarnuvo/screenshot/overlay_window.hpp"
#include "tarnuvo/screenshot/qt_x11_desktop.hpp"
#include "tarnuvo/screenshot/screenshot_bridge.hpp"
#include "tarnuvo/ui/gateways/screenshot_gateway.hpp"

namespace {

using namespace tarnuvo::screenshot;

// One pixel of the root window through a shared memory segment.
class PixelWatcher {
 public:
  PixelWatcher() {
    connection_ = xcb_connect(nullptr, nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    shmId_ = shmget(IPC_PRIVATE, 4, IPC_CREAT | 0600);
    memory_ = static_cast<std::uint8_t*>(shmat(shmId_, nullptr, 0));
    segment_ = xcb_generate_id(connection_);
    xcb_shm_attach(connection_, segment_, static_cast<std::uint32_t>(shmId_), 0);
    xcb_flush(connection_);
  }
  ~PixelWatcher() {
    xcb_shm_detach(connection_, segment_);
    xcb_disconnect(connection_);
    shmdt(memory_);
    shmctl(shmId_, IPC_RMID, nullptr);
  }
  std::uint32_t Read(std::int16_t x, std::int16_t y) {
    auto cookie = xcb_shm_get_image(connection_, root_, x, y, 1, 1, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0);
    std::free(xcb_shm_get_image_reply(connection_, cookie, nullptr));
    return memory_[0] | (memory_[1] << 8) | (memory_[2] << 16);
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  int shmId_ = -1;
  std::uint8_t* memory_ = nullptr;
  xcb_shm_seg_t segment_ = 0;
};

struct Program {
  std::filesystem::path dir = tarnuvo::bench_support::work_dir("tarnuvo-capture-overlay-bench-");
  tarnuvo::ui::BinaryMessenger messenger;
  tarnuvo::host::HostChannels channels{messenger};
  tarnuvo::ui::NativeScreenshotGateway gateway{messenger};
  AnnotationStyleStore styles{dir / "styles"};
  tarnuvo::host::HostStrings strings{tarnuvo::host::HostLanguage::en_US};
  XOverlayOpener opener{styles, strings};
  std::unique_ptr<ScreenshotBridge> bridge;

  Program() {
    ScreenshotBridgeEnv env;
    env.openOverlay = OverlayOpenFunction(opener);
    env.capture = [](bool exclude) { return CaptureApplicationScreens(exclude); };
    bridge = std::make_unique<ScreenshotBridge>(channels.screenshot(), std::move(env));
  }
  ~Program() {
    bridge->Shutdown();
    bridge.reset();
    std::filesystem::remove_all(dir);
  }
};

Program* program = nullptr;
int screenWidth = 0;
int screenHeight = 0;

QWidget* ShownOverlay() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == QStringLiteral("screenshotOverlay") && w->isVisible()) return w;
  }
  return nullptr;
}

template <class F>
bool SpinUntil(F done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

void BM_StartCaptureToFirstFrame(benchmark::State& state) {
  PixelWatcher watcher;
  const auto x = static_cast<std::int16_t>(screenWidth / 2);
  for (auto _ : state) {
    const std::uint32_t before = watcher.Read(x, 0);
    std::optional<tarnuvo::ui::ScreenshotCaptureResult> answer;
    const auto start = std::chrono::steady_clock::now();
    program->gateway.startCapture(false, false, "", [&](tarnuvo::ui::ScreenshotCaptureResult r) { answer = r; });
    const bool shown = SpinUntil([&] { return watcher.Read(x, 0) != before || answer.has_value(); }, 20'000);
    const auto end = std::chrono::steady_clock::now();
    if (!shown || answer.has_value()) {
      state.SkipWithError("no overlay on the screen");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    // Esc ends it: the call is answered "cancelled" and the windows go.
    QWidget* overlay = ShownOverlay();
    if (overlay == nullptr) {
      state.SkipWithError("no overlay window");
      return;
    }
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(overlay, &escape);
    if (!SpinUntil([&] { return answer.has_value() && ShownOverlay() == nullptr; }, 20'000) ||
        !SpinUntil([&] { return watcher.Read(x, 0) == before; }, 20'000)) {
      state.SkipWithError("the overlay did not close");
      return;
    }
  }
}

void BM_ImportWindowRoot(benchmark::State& state) {
  const std::string command = "import -window root '" + (program->dir / "root.png").string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("import failed");
      return;
    }
  }
}

// This process on an Xvfb of `width` x `height`: the benchmarks above.
int RunOnScreen(int width, int height, int argc, char** argv) {
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::setpgid(0, 0);
    ::close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char number[16] = {};
  const ssize_t got = ::read(fds[0], number, sizeof(number) - 1);
  ::close(fds[0]);
  int result = 1;
  if (got <= 0) {
    std::fprintf(stderr, "capture_overlay_bench: Xvfb did not start\n");
  } else {
    std::string display = ":" + std::string(number, static_cast<std::size_t>(got));
    while (!display.empty() && display.back() == '\n') display.pop_back();
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    screenWidth = width;
    screenHeight = height;
    // A root that is not one colour, so the capture and PNG are real work.
    const std::string root = "convert -seed 7 -size " + std::to_string(width) + "x" + std::to_string(height) +
                             " plasma: /tmp/tarnuvo-capture-overlay-root-" + std::to_string(::getpid()) +
                             ".png && display -window root /tmp/tarnuvo-capture-overlay-root-" +
                             std::to_string(::getpid()) + ".png; rm -f /tmp/tarnuvo-capture-overlay-root-" +
                             std::to_string(::getpid()) + ".png";
    if (std::system(root.c_str()) != 0) std::fprintf(stderr, "capture_overlay_bench: the root stays black\n");
    QApplication app(argc, argv);
    {
      Program bench;
      program = &bench;
      const std::string size = std::to_string(width) + "x" + std::to_string(height);
      benchmark::RegisterBenchmark(("BM_StartCaptureToFirstFrame/" + size).c_str(), BM_StartCaptureToFirstFrame)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(10);
      benchmark::RegisterBenchmark(("BM_ImportWindowRoot/" + size).c_str(), BM_ImportWindowRoot)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5);
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      program = nullptr;
      result = 0;
    }
  }
  ::kill(-server, SIGTERM);
  ::kill(server, SIGTERM);
  int status = 0;
  ::waitpid(server, &status, 0);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // One process per screen size: a Qt application stays on its display.
  int result = 0;
  for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(RunOnScreen(width, height, argc, argv));
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result = 1;
  }
  return result;
}
