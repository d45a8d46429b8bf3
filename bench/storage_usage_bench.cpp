// The storage scan of the settings page over a generated tree of 100,000
// files, next to find(1) summing the same sizes, and the longest stall of
// the UI event loop while the scan runs on its worker (goal: under 50 ms).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tarnuvo/ui/receive/storage_usage.hpp"

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

struct Tree {
  std::filesystem::path home;     // XDG_DATA_HOME
  std::filesystem::path support;  // home/Felsarin/Tarnuvo
  std::filesystem::path caches;   // XDG_CACHE_HOME, empty
};

// The tree is built on the first call, ahead of that caller's timed loop, and later calls return
// the same one. The XDG variables are set in the same step, so a benchmark that passes no path
// must still call this first.
const Tree& tree() {
  static const Tree made = [] {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/tarnuvo-storage-bench-XXXXXX";
    Tree t;
    t.home = ::mkdtemp(pattern);
    t.support = t.home / "Felsarin" / "Tarnuvo";
    t.caches = t.home / "caches";
    std::filesystem::create_directories(t.caches);
    for (int f = 0; f < kFolders; ++f) {
      // Folder 37 lands in group7/folder37, which gives ten groups of ten folders.
      const auto folder = t.support / ("group" + std::to_string(f % 10)) / ("folder" + std::to_string(f));
      std::filesystem::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const auto path = folder / ("file" + std::to_string(i) + ".bin");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // ftruncate sets a length without writing data, so the files are sparse. Sizes repeat in
        // every folder: file0 is empty and file9 gets 71271 % 65536 = 5735 bytes.
        if (fd >= 0) {
          (void)::ftruncate(fd, (i * 7919) % 65536);
          ::close(fd);
        }
      }
    }
    ::setenv("XDG_DATA_HOME", t.home.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", t.caches.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(tree().home, ec);
    });
    return t;
  }();
  return made;
}

void BM_ScanStorageRoots(benchmark::State& state) {
  const Tree& t = tree();
  std::int64_t total = 0;
  for (auto _ : state) {
    auto result = tarnuvo::ui::scanStorageRoots({{"support", t.support}}, "");
    total = result.total;
    benchmark::DoNotOptimize(result);
  }
  state.counters["files"] = kFolders * kFilesPerFolder;
  state.counters["total_mb"] = static_cast<double>(total) / 1048576.0;
}
BENCHMARK(BM_ScanStorageRoots)->Unit(benchmark::kMillisecond);

// find runs in a child process whose CPU time is not counted here, so compare wall time with the
// scan. That includes starting the shell and parsing the output.
void BM_FindPrintfSameTree(benchmark::State& state) {
  const Tree& t = tree();
  const std::string command = "find '" + t.support.string() + "' -type f -printf '%s\\n'";
  std::int64_t total = 0;
  for (auto _ : state) {
    // Reset per pass, so the counter reports one tree's size and not the sum over iterations.
    total = 0;
    FILE* find = ::popen(command.c_str(), "r");
    long long size = 0;
    while (find != nullptr && std::fscanf(find, "%lld", &size) == 1) total += size;
    if (find != nullptr) ::pclose(find);
  }
  state.counters["total_mb"] = static_cast<double>(total) / 1048576.0;
}
BENCHMARK(BM_FindPrintfSameTree)->Unit(benchmark::kMillisecond);

// scanAppStorage as the settings page calls it: the scan on a worker, the
// answer on the UI thread; a 1 ms timer measures the gaps of the event loop.
void BM_ScanAppStorageUiStall(benchmark::State& state) {
  (void)tree();
  double worstStallMs = 0;
  for (auto _ : state) {
    // The callbacks below capture these locals by reference, so the iteration must not end before
    // done is set.
    bool done = false;
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longest = 0;
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const qint64 now = clock.elapsed();
      // Ticks at 3 ms and 45 ms record a gap of 42 ms.
      longest = std::max(longest, now - last);
      last = now;
    });
    tick.start();
    tarnuvo::ui::scanAppStorage([&](tarnuvo::ui::StorageScanResult r) {
      benchmark::DoNotOptimize(r);
      done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    // A stall that ends with the answer has no later tick to record it: last tick at 40 ms, finish
    // at 95 ms, gap 55 ms.
    longest = std::max(longest, clock.elapsed() - last);
    worstStallMs = std::max(worstStallMs, static_cast<double>(longest));
  }
  state.counters["longest_stall_ms"] = worstStallMs;
}
BENCHMARK(BM_ScanAppStorageUiStall)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Timers and processEvents need the application object, so it comes before the benchmarks run.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
