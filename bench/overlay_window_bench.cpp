// From opening the overlay over captured screens to its first frame on the
// screen, at 1920 x 1080 and 3840 x 2160: a watcher reads one known pixel of
// the root window with MIT-SHM until the overlay's image is there. Next to
// it, `import -window root` of the same screen (what a screenshot costs with
// ImageMagick). Runs on an Xvfb of its own (3840 x 2160); the captures are
// synthetic, so the capture step itself is not part of the figure.
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_processes.hpp"
#include "x_display.hpp"
#include "tarnuvo/screenshot/overlay_window.hpp"

namespace {

using namespace tarnuvo::screenshot;

MonitorCapture Filled(std::uint32_t width, std::uint32_t height, std::uint8_t blue, std::uint8_t green,
                      std::uint8_t red) {
  MonitorCapture capture;
  capture.width = width;
  capture.height = height;
  capture.monitor = {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  capture.stride = width * 4;
  capture.pixels.resize(std::size_t{capture.stride} * height);
  for (std::size_t i = 0; i < capture.pixels.size(); i += 4) {
    capture.pixels[i] = blue;
    capture.pixels[i + 1] = green;
    capture.pixels[i + 2] = red;
    capture.pixels[i + 3] = 255;
  }
  return capture;
}

using tarnuvo::bench_support::PixelWatcher;

struct Session {
  std::filesystem::path dir = tarnuvo::bench_support::work_dir("tarnuvo-overlay-bench-");
  AnnotationStyleStore styles{dir / "styles"};
  tarnuvo::host::HostStrings strings{tarnuvo::host::HostLanguage::en_US};
  XOverlayOpener opener{styles, strings};
};

Session* session = nullptr;

void BM_OverlayFirstFrame(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  PixelWatcher watcher;
  std::uint8_t shade = 40;
  for (auto _ : state) {
    // A new colour each time, so the previous overlay's pixels never count.
    shade = static_cast<std::uint8_t>(shade + 37);
    std::vector<MonitorCapture> captures;
    captures.push_back(Filled(width, height, shade, 255 - shade, 90));
    const std::uint32_t before = watcher.Read(static_cast<std::int16_t>(width - 20), static_cast<std::int16_t>(height - 20));
    const auto start = std::chrono::steady_clock::now();
    auto group = session->opener.open(std::move(captures), [](OverlayOutcome) {});
    QElapsedTimer timer;
    timer.start();
    while (watcher.Read(static_cast<std::int16_t>(width - 20), static_cast<std::int16_t>(height - 20)) == before &&
           timer.elapsed() < 5000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    group->close();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

void BM_ImportWindowRoot(benchmark::State& state) {
  const auto out = session->dir / "root.png";
  const std::string command = "import -window root '" + out.string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("import failed");
  }
}

BENCHMARK(BM_OverlayFirstFrame)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_ImportWindowRoot)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  tarnuvo::bench_support::Xvfb server(tarnuvo::bench_support::screenOf(3840, 2160));
  if (!server.ready()) {
    std::fprintf(stderr, "overlay_window_bench: Xvfb did not start\n");
    return 1;
  }
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  int result = 0;
  {
    QApplication app(argc, argv);
    Session bench;
    session = &bench;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    session = nullptr;
    std::filesystem::remove_all(bench.dir);
  }
  return result;
}
