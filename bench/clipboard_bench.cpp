// The clipboard channel's costs: the longest stall of the UI event loop
// while `readClipboardImage` takes a 32 MiB PNG that xclip offers on an
// Xvfb of the benchmark's own (the clipboard is read on the UI thread, the
// staging runs on the worker), and the staging of an 8000 x 8000 24-bit BMP
// as a PNG next to ImageMagick's `convert` of the same file. Three
// iterations each; the files live in TARNUVO_BENCH_DIR (default /var/tmp).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>

#include "tarnuvo/host/clipboard/clipboard_bridge.hpp"
#include "tarnuvo/host/images/image_limits.hpp"
#include "tarnuvo/host/images/staging.hpp"
#include "tarnuvo/ui/channel/method_channel.hpp"
#include "x_display.hpp"

namespace {

namespace host = tarnuvo::host;
namespace ui = tarnuvo::ui;

// Both input files are made on first request and kept in one temporary folder, before the asking
// benchmark starts its clock. The read benchmark puts a channel caller and the bridge on two sides
// of one messenger, lets an xclip child own the clipboard, and pumps the Qt event loop until the
// reply comes while a timer watches for gaps. The two BMP benchmarks work on the same file, one
// through the in-process encoder and one through a shell command. The display, the platform
// variable and the application have to exist, in that order, before a benchmark runs.
QString bench_folder() {
  const char* chosen = std::getenv("TARNUVO_BENCH_DIR");
  return QString::fromLocal8Bit(chosen ? chosen : "/var/tmp") + QStringLiteral("/tarnuvo-clipboard-bench-XXXXXX");
}

// Created on the first call and deleted with its contents when the process exits normally, so the
// inputs and outputs need no cleanup of their own.
QTemporaryDir& work() {
  static QTemporaryDir dir(bench_folder());
  return dir;
}

std::string work_path(const char* name) { return work().filePath(QString::fromLatin1(name)).toStdString(); }

// A PNG of noise just under 32 MiB (noise does not compress).
const std::string& noise_png() {
  static const std::string path = [] {
    // Three bytes per pixel reach the PNG: 3300 x 3300 x 3 = 32,670,000 bytes, about 31.2 MiB, a
    // little below 32 MiB (33,554,432). A larger side would soon cross that line.
    QImage image(3300, 3300, QImage::Format_RGB32);
    // The fixed seed gives the same pixels in every run, so timings stay comparable.
    std::mt19937 random(7);
    for (int y = 0; y < image.height(); ++y) {
      auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
      // Format_RGB32 expects the top byte to be 0xFF; the random bits fill the three colour bytes
      // only.
      for (int x = 0; x < image.width(); ++x) line[x] = 0xFF000000u | (random() & 0xFFFFFFu);
    }
    const std::string file = work_path("noise.png");
    image.save(QString::fromStdString(file), "png", 0);
    return file;
  }();
  return path;
}

// An 8000 x 8000 24-bit BMP of a smooth picture, and its DIB.
const std::string& big_bmp() {
  static const std::string path = [] {
    QImage image(8000, 8000, QImage::Format_RGB888);
    for (int y = 0; y < image.height(); ++y) {
      uchar* line = image.scanLine(y);
      for (int x = 0; x < image.width(); ++x) {
        // The divisors keep the values within a byte: 7999 / 32 = 249 here, and (7999 + 7999) / 64
        // = 249 for the third channel, so the gradients never wrap into hard edges.
        line[3 * x] = static_cast<uchar>(x / 32);
        line[3 * x + 1] = static_cast<uchar>(y / 32);
        line[3 * x + 2] = static_cast<uchar>((x + y) / 64);
      }
    }
    const std::string file = work_path("big.bmp");
    image.save(QString::fromStdString(file), "bmp");
    return file;
  }();
  return path;
}

// Runs the event loop until `done` holds or `ms` have passed. It doesn't say which of the two
// happened, so the caller has to look at its own state. `done` is polled every 5 ms, so a wait can
// end that much after the condition became true.
void run_until(const std::function<bool()>& done, int ms) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done()) loop.quit();
  });
  // With the loop as its context object, the timeout is dropped if the loop is destroyed first, so
  // an early return leaves no call to a dead loop.
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  poll.start(5);
  if (!done()) loop.exec();
}

// Ticks every 2 ms and keeps the longest gap between two ticks.
class StallMeter {
 public:
  StallMeter() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(2);
    // A blocked event loop delivers no timeouts, so the first tick after a stall sees the whole
    // gap: about 2 ms when idle, about 40 ms after a 40 ms block. A gap counts only once the tick
    // that ends it has run.
    QObject::connect(&timer_, &QTimer::timeout, [this] { longest_ = std::max(longest_, clock_.restart()); });
    clock_.start();
    timer_.start();
  }
  double longest_ms() const { return static_cast<double>(longest_); }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 longest_ = 0;
};

// Starts a program found through PATH without a shell, so arguments need no quoting. A failed fork
// comes back as -1, which end() accepts.
pid_t spawn(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // The pointers borrow the strings in `args`, which stay alive until exec replaces the process.
    // The closing null marks the end of the list for execvp.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void end(pid_t pid) {
  // kill() takes 0 and negative values as process groups or as every process it may signal, so a
  // failed spawn must not get that far.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

void BM_ReadOfferedPng(benchmark::State& state) {
  // On the offscreen platform xclip can't reach the clipboard, so this leaves before the large PNG
  // is built.
  if (qgetenv("QT_QPA_PLATFORM") != "xcb") {
    state.SkipWithError("no Xvfb");
    return;
  }
  const std::string png = noise_png();
  ui::BinaryMessenger messenger;
  host::QtSystemClipboard clipboard;
  host::ClipboardBridge bridge(ui::MethodChannel(messenger, ui::Side::host, ui::kClipboardChannel), clipboard);
  ui::MethodChannel caller(messenger, ui::Side::ui, ui::kClipboardChannel);
  // With -quiet xclip stays in the foreground, so this pid is the process that owns the selection
  // and end() can stop it.
  const pid_t xclip = spawn({"xclip", "-selection", "clipboard", "-t", "image/png", "-quiet", "-i", png});
  run_until([] { return false; }, 1000);  // xclip takes the selection

  double longest = 0;
  bool staged = true;
  for (auto _ : state) {
    // Empty means no reply yet, false means a reply other than "ok". The wait below ends on either
    // value.
    std::optional<bool> ok;
    StallMeter meter;
    QElapsedTimer clock;
    clock.start();
    caller.invoke("readClipboardImage", ui::ValueMap{{"stagingDir", ui::Value(work_path("staging"))}},
                  [&](ui::MethodResult result) {
                    const auto* reply = result ? std::get_if<ui::ReplySuccess>(&*result) : nullptr;
                    const auto* map = reply != nullptr ? reply->value.as_map() : nullptr;
                    const auto* status = map != nullptr ? map->find("status") : nullptr;
                    ok = status != nullptr && status->as_text() != nullptr && *status->as_text() == "ok";
                  });
    run_until([&] { return ok.has_value(); }, 60000);
    state.SetIterationTime(clock.nsecsElapsed() / 1e9);
    longest = std::max(longest, meter.longest_ms());
    // One failed or timed-out iteration is enough to fail the benchmark; the error is raised after
    // the loop, when xclip has been stopped.
    staged = staged && ok.value_or(false);
  }
  end(xclip);
  if (!staged) state.SkipWithError("the PNG was not staged");
  state.counters["png_mib"] = static_cast<double>(std::filesystem::file_size(png)) / (1024.0 * 1024.0);
  state.counters["longest_ui_stall_ms"] = longest;
}

void BM_StageBmp(benchmark::State& state) {
  std::ifstream in(big_bmp(), std::ios::binary);
  const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), {}};
  // Reading the file and extracting the DIB happen once, outside the clock; the iterations time
  // only the encoding and staging.
  const auto dib = host::dib_of_bitmap_file(file);
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    auto staged = host::encode_clipboard_image(work_path("staging"), *dib, host::StagingEnv{});
    state.SetIterationTime(clock.nsecsElapsed() / 1e9);
    if (!staged) {
      state.SkipWithError(std::string(staged.error().code()).c_str());
      return;
    }
    // The time has been read already, so the deletion isn't measured, and outputs don't pile up
    // between iterations.
    std::filesystem::remove(staged->paths.final_path);
  }
}

// The measured time covers the shell, the start of convert, reading the BMP and writing the PNG,
// whereas BM_StageBmp starts from bytes in memory.
void BM_ConvertBmp(benchmark::State& state) {
  const std::string bmp = big_bmp();
  const std::string out = work_path("convert.png");
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    const int code = std::system(("convert '" + bmp + "' '" + out + "'").c_str());
    state.SetIterationTime(clock.nsecsElapsed() / 1e9);
    if (code != 0) state.SkipWithError("convert failed");
  }
}

BENCHMARK(BM_ReadOfferedPng)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageBmp)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertBmp)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The clipboard's own display; without it the reads skip.
  const tarnuvo::bench_support::Xvfb xvfb;
  qputenv("QT_QPA_PLATFORM", xvfb.ready() ? "xcb" : "offscreen");
  int result = 0;
  {
    // Qt reads QT_QPA_PLATFORM while the application is constructed, so the variable is set before
    // this. The inner block destroys the application while the Xvfb is still running.
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      result = 1;
    } else {
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
    }
  }
  return result;
}
