// From opening the overlay over captured screens to its first frame on the
// screen, at 1920 x 1080 and 3840 x 2160: a watcher reads one known pixel of
// the root window with MIT-SHM until the overlay's image is there. Next to
// it, `import -window root` of the same screen (what a screenshot costs with
// ImageMagick). Runs on an Xvfb of its own (3840 x 2160); the captures are
// synthetic, so the capture step itself is not part of the figure.
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_processes.hpp"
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
  // Blue, green, red of the pixel at (x, y).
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
  // An Xvfb of our own, its display number written to a pipe.
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::setpgid(0, 0);
    ::close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "3840x2160x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char number[16] = {};
  const ssize_t got = ::read(fds[0], number, sizeof(number) - 1);
  ::close(fds[0]);
  if (got <= 0) {
    std::fprintf(stderr, "overlay_window_bench: Xvfb did not start\n");
    return 1;
  }
  std::string display = ":" + std::string(number, static_cast<std::size_t>(got));
  while (!display.empty() && (display.back() == '\n')) display.pop_back();
  ::setenv("DISPLAY", display.c_str(), 1);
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
  ::kill(-server, SIGTERM);
  ::kill(server, SIGTERM);
  int status = 0;
  ::waitpid(server, &status, 0);
  return result;
}
