// BLAKE3 single-thread throughput of our build, next to `b3sum --num-threads 1`
// hashing the same file in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "tarnuvo/common/blake3.hpp"

namespace {

constexpr std::size_t kFileSize = 256u << 20;

const std::string& input_file() {
  static const std::string path = [] {
    std::string p = "/tmp/tarnuvo-bench-blake3-" + std::to_string(::getpid()) + ".bin";
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) % 251);
    for (std::size_t i = 0; i < kFileSize / block.size(); ++i) out.write(block.data(), block.size());
    std::atexit([] { std::remove(input_file().c_str()); });
    return p;
  }();
  return path;
}

void BM_Blake3OwnSingleThread(benchmark::State& state) {
  std::string data(kFileSize, '\0');
  {
    std::ifstream in(input_file(), std::ios::binary);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
  }
  for (auto _ : state) {
    auto digest = tarnuvo::blake3(data);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Blake3OwnSingleThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_B3sumOneThread(benchmark::State& state) {
  const std::string command = "b3sum --num-threads 1 --no-names " + input_file() + " >/dev/null";
  // Warm the page cache so both runs read from memory.
  if (std::system(command.c_str()) != 0) {
    state.SkipWithError("b3sum is not available");
    return;
  }
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("b3sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_B3sumOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
