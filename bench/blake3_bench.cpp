// BLAKE3 single-thread throughput of our file reader and hasher (the send
// source's whole-file read), next to `b3sum --num-threads 1` hashing the same
// file in the same run; both read it from the page cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/files/source.hpp"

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

// Reads the whole file through the send source, as a re-check of a finished
// file does, and returns its digest.
tarnuvo::Digest hash_file_with_source(benchmark::State& state) {
  auto source = tarnuvo::files::open_source_no_follow(input_file());
  if (!source) {
    state.SkipWithError("cannot open the input file");
    return {};
  }
  if (!tarnuvo::files::read_source_to_end(*source)) state.SkipWithError("read failed");
  auto digest = tarnuvo::files::check_source_final_metadata(std::move(*source));
  if (!digest) state.SkipWithError("the input file changed");
  return digest ? *digest : tarnuvo::Digest{};
}

void BM_Blake3OwnFileReaderSingleThread(benchmark::State& state) {
  // One untimed pass warms the page cache and checks the digest against b3sum.
  const tarnuvo::Digest first = hash_file_with_source(state);
  FILE* b3sum = ::popen(("b3sum --num-threads 1 --no-names " + input_file()).c_str(), "r");
  char line[65] = {};
  if (b3sum != nullptr) {
    if (std::fread(line, 1, 64, b3sum) != 64) line[0] = '\0';
    ::pclose(b3sum);
  }
  if (line[0] != '\0' && tarnuvo::to_hex(first) != line) {
    state.SkipWithError("our digest differs from b3sum's");
    return;
  }
  for (auto _ : state) {
    auto digest = hash_file_with_source(state);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Blake3OwnFileReaderSingleThread)->Unit(benchmark::kMillisecond)->UseRealTime();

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
