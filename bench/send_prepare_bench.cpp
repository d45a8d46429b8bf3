// Send preparation (manifest walk, whole-file hashing, file ids) of one
// 2 GiB file and of a 10,000-file tree, next to `b3sum` hashing the same
// inputs in the same run. Each iteration times both and reports
// prepare_over_b3sum_1t (our job's time over `b3sum --num-threads 1`, the
// fair single-thread comparison) and prepare_over_b3sum (over b3sum's
// default threads); 1.0 means as fast. Inputs lie under TARNUVO_BENCH_DIR
// (default /var/tmp), are read from the page cache after a first untimed
// pass, and are removed afterwards. TARNUVO_BENCH_PREPARE_BYTES changes the
// size of the one file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "tarnuvo/send/preparation.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnuvo;
using Clock = std::chrono::steady_clock;

// The process id in the name gives each run its own directory, so the removal at the end cannot
// hit another run's inputs.
fs::path bench_base() {
  const char* chosen = std::getenv("TARNUVO_BENCH_DIR");
  return fs::path(chosen ? chosen : "/var/tmp") / ("tarnuvo-prepare-bench-" + std::to_string(::getpid()));
}

// The file is one 1 MiB block repeated, with the last write cut to what remains: 4,096 bytes take
// a single short write. Inside a block the bytes repeat every 251 positions, and the seed shifts
// their values, so seeds 0 to 99 give different contents.
void write_pattern(const fs::path& path, std::uint64_t size, unsigned seed) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + seed) % 251);
  for (std::uint64_t done = 0; done < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

// `big` and `tree` are built from `base`, and members are initialised in the order of declaration,
// so `base` has to stay first.
struct Inputs {
  fs::path base = bench_base();
  fs::path big = base / "big.bin";
  fs::path tree = base / "tree";
  std::uint64_t big_bytes = 2ull << 30;
  std::uint64_t tree_bytes = 0;

  Inputs() {
    // Has to come before the big file is written. A value without leading digits parses as 0 and
    // gives an empty file.
    if (const char* size = std::getenv("TARNUVO_BENCH_PREPARE_BYTES")) big_bytes = std::strtoull(size, nullptr, 10);
    fs::create_directories(tree);
    write_pattern(big, big_bytes, 1);
    for (int folder = 0; folder < 100; ++folder) {
      const auto dir = tree / std::string("d").append(std::to_string(folder));
      fs::create_directories(dir);
      for (int file = 0; file < 100; ++file) {
        // Sizes run from 4,096 to 32,768 bytes in steps of 1 KiB. Folder 1, file 5 gives 105 % 29
        // = 18, so 4,096 + 18 * 1,024 = 22,528 bytes.
        const std::uint64_t size = 4096 + static_cast<std::uint64_t>((folder * 100 + file) % 29) * 1024;
        write_pattern(dir / std::string("f").append(std::to_string(file)).append(".bin"), size,
                      static_cast<unsigned>(file));
        tree_bytes += size;
      }
    }
  }
  ~Inputs() {
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

// Built on first use, so the files are written when the first benchmark asks for them, and removed
// when the static is destroyed at normal exit.
Inputs& inputs() {
  static Inputs made;
  return made;
}

// One context serves every preparation, so creating it falls into the first, untimed pass. Its
// initialiser calls inputs(), so the inputs are complete first and, as statics go in reverse
// order, are destroyed after this pointer.
std::shared_ptr<state::EngineContext> context() {
  static const auto made = [] {
    state::EngineContextSetup setup;
    setup.support_directory = inputs().base / "support";
    return std::make_shared<state::EngineContext>(std::move(setup));
  }();
  return made;
}

bool prepare(const fs::path& path, bool folder) {
  files::SelectedFileMetadata item;
  item.path = path.string();
  item.name = path.filename().string();
  item.is_directory = folder;
  // file_size is meant for regular files, so a folder is given 0 here.
  item.size = folder ? 0 : fs::file_size(path);
  send::PrepareSendInput input;
  input.transfer_id = "bench";
  input.sources = {item};
  input.context = context();
  auto outcome = send::prepare_send_sources_job(std::move(input));
  return outcome.records.has_value();
}

double seconds_of(const std::function<bool()>& work, bool& ok) {
  const auto start = Clock::now();
  // work() stands on the left so that it runs even after an earlier failure. The other way round,
  // && would skip it and the time would be that of nothing.
  ok = work() && ok;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void compare(benchmark::State& state, const fs::path& path, bool folder, std::uint64_t bytes) {
  const std::string quoted = std::string("'").append(path.string()).append("'");
  // For a folder, find passes the names separated by NUL bytes and xargs appends them to b3sum,
  // which is why the tail then holds no path. For the single file the prefix is empty and the
  // quoted path goes into the tail.
  const std::string listed = folder ? "find " + quoted + " -type f -print0 | xargs -0 " : std::string();
  const std::string tail = folder ? " > /dev/null" : " " + quoted + " > /dev/null";
  const std::string one_thread = listed + "b3sum --num-threads 1" + tail;
  const std::string threads = listed + "b3sum" + tail;
  bool ok = true;
  // Untimed: warms the page cache and checks that b3sum runs.
  ok = prepare(path, folder) && std::system(threads.c_str()) == 0;
  if (!ok) {
    state.SkipWithError("preparation or b3sum failed");
    return;
  }
  double ours = 0;
  double b3sum_1t = 0;
  double b3sum = 0;
  for (auto _ : state) {
    const double took = seconds_of([&] { return prepare(path, folder); }, ok);
    // Only the preparation is reported as the iteration's time. Both b3sum runs follow in the same
    // iteration, so a change in the machine's load tends to touch all three.
    state.SetIterationTime(took);
    ours += took;
    b3sum_1t += seconds_of([&] { return std::system(one_thread.c_str()) == 0; }, ok);
    b3sum += seconds_of([&] { return std::system(threads.c_str()) == 0; }, ok);
  }
  if (!ok) state.SkipWithError("a run failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  // A ratio of sums over all iterations, not a mean of ratios: 6 s of preparation against 3 s of
  // b3sum gives 2.0. The guard avoids dividing by zero.
  state.counters["prepare_over_b3sum_1t"] = b3sum_1t > 0 ? ours / b3sum_1t : 0;
  state.counters["prepare_over_b3sum"] = b3sum > 0 ? ours / b3sum : 0;
}

void BM_PrepareOneLargeFile(benchmark::State& state) {
  compare(state, inputs().big, false, inputs().big_bytes);
}
BENCHMARK(BM_PrepareOneLargeFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_PrepareTenThousandFiles(benchmark::State& state) {
  compare(state, inputs().tree, true, inputs().tree_bytes);
}
BENCHMARK(BM_PrepareTenThousandFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
