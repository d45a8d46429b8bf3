// Engine start-up time: a fresh support folder, and a support folder whose
// database holds 1,000 stored transfers to reconcile, one of them a 1 GiB
// received file (interrupted with its part file, or complete at its
// destination but not yet recorded, which start-up reads and hashes again).
//
// An engine starts once per process, so every iteration forks a child that
// runs the start-up and reports how long it took.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "stored_transfers.hpp"
#include "tarnuvo/runtime/engine_startup.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnuvo;

using bench_support::BigFile;

fs::path scratch_root() {
  fs::path base = fs::temp_directory_path() / ("tarnuvo-startup-bench-" + std::to_string(::getpid()));
  fs::create_directories(base);
  return base;
}

// Runs one start-up in a child; the time it took, or a negative value.
double timed_startup(const fs::path& support, const fs::path& receive) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const auto begin = std::chrono::steady_clock::now();
    auto result = runtime::initialize_dashboard_engine({support.string(), receive.string(), "Bench", true, false});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double report = result ? seconds : -1;
    (void)!::write(fds[1], &report, sizeof report);
    ::_exit(0);
  }
  ::close(fds[1]);
  double seconds = -1;
  if (::read(fds[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return seconds;
}

void BM_StartupEmptySupportFolder(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    const fs::path run = scratch_root() / ("empty-" + std::to_string(n++));
    const double seconds = timed_startup(run / "support", run / "received");
    fs::remove_all(run);
    if (seconds < 0) {
      state.SkipWithError("start-up failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void startup_with_transfers(benchmark::State& state, BigFile big) {
  const fs::path db_template = bench_support::thousand_transfers_template(scratch_root(), big);
  int n = 0;
  for (auto _ : state) {
    const fs::path run = scratch_root() / ("stored-" + std::to_string(n++));
    fs::create_directories(run / "support");
    fs::copy_file(db_template, run / "support" / "tarnuvo.sqlite3");
    const double seconds = timed_startup(run / "support", run / "received");
    fs::remove_all(run);
    if (seconds < 0) {
      state.SkipWithError("start-up failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_StartupThousandTransfersBigInterrupted(benchmark::State& state) {
  startup_with_transfers(state, BigFile::interrupted);
}

void BM_StartupThousandTransfersBigCompleteUnrecorded(benchmark::State& state) {
  startup_with_transfers(state, BigFile::complete_unrecorded);
}

BENCHMARK(BM_StartupEmptySupportFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StartupThousandTransfersBigInterrupted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StartupThousandTransfersBigCompleteUnrecorded)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("tarnuvo-startup-bench-" + std::to_string(::getpid())), ec);
  }
} cleanup;

}  // namespace

BENCHMARK_MAIN();
