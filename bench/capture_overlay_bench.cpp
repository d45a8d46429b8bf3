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

#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_processes.hpp"
#include "x_display.hpp"
#include "tarnuvo/host/host_channels.hpp"
#include "tarnuvo/screenshot/overlay_window.hpp"
#include "tarnuvo/screenshot/qt_x11_desktop.hpp"
#include "tarnuvo/screenshot/screenshot_bridge.hpp"
#include "tarnuvo/ui/gateways/screenshot_gateway.hpp"

namespace {

using namespace tarnuvo::screenshot;

using tarnuvo::bench_support::PixelWatcher;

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
  tarnuvo::bench_support::Xvfb server(tarnuvo::bench_support::screenOf(width, height));
  int result = 1;
  if (!server.ready()) {
    std::fprintf(stderr, "capture_overlay_bench: Xvfb did not start\n");
  } else {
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
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // One process per screen size: a Qt application stays on its display.
  int result = 0;
  for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      // _exit skips the flush at exit: without this the results are lost
      // whenever the output is a pipe or a file.
      const int code = RunOnScreen(width, height, argc, argv);
      std::cout.flush();
      std::fflush(nullptr);
      ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result = 1;
  }
  return result;
}
