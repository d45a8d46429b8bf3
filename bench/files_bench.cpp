// Part-file write path against dd: a 2 GiB file received in 4 MiB chunks
// (each verified and written), checkpointed every 16 MiB (duplicate handle,
// fdatasync), then hashed and committed; next to `dd bs=4M conv=fdatasync` of
// the same size on the same folder, whose source is written and flushed before
// the timing starts. Three iterations; the counters are their means. Set
// TARNUVO_BENCH_DIR to choose the folder (it must be on a real disk; the
// default is /var/tmp).
#include <benchmark/benchmark.h>
#include <sys/vfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/common/random.hpp"
#include "tarnuvo/files/part_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnuvo;
using namespace tarnuvo::files;

constexpr std::uint64_t kTotal = 2ull * 1024 * 1024 * 1024;
constexpr std::uint64_t kCheckpointEvery = 16ull * 1024 * 1024;
constexpr unsigned long kTmpfsMagic = 0x01021994;

fs::path bench_folder() {
  const char* chosen = std::getenv("TARNUVO_BENCH_DIR");
  fs::path base = chosen ? fs::path(chosen) : fs::path("/var/tmp");
  struct statfs info {};
  if (::statfs(base.c_str(), &info) == 0 && static_cast<unsigned long>(info.f_type) == kTmpfsMagic)
    base = fs::current_path();
  return base / ("tarnuvo-files-bench-" + std::to_string(::getpid()));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PartFileVersusDd(benchmark::State& state) {
  const fs::path folder = bench_folder();
  // Distinct chunk contents so nothing below can deduplicate.
  std::vector<std::vector<std::uint8_t>> chunks(4, std::vector<std::uint8_t>(kChunkSize));
  std::vector<Digest> digests;
  for (auto& chunk : chunks) {
    secure_random(chunk);
    digests.push_back(blake3(chunk));
  }
  Blake3Hasher whole;
  for (std::uint64_t offset = 0; offset < kTotal; offset += kChunkSize)
    whole.update(chunks[(offset / kChunkSize) % chunks.size()]);
  const Digest expected = whole.finalize();

  // dd's source and target need 4 GiB at once; leave room for others.
  struct statfs space {};
  fs::create_directories(folder.parent_path());
  if (::statfs(folder.parent_path().c_str(), &space) == 0 &&
      static_cast<std::uint64_t>(space.f_bavail) * space.f_bsize < 2 * kTotal + (2ull << 30)) {
    state.SkipWithError("not enough free space for a 2 GiB run");
    return;
  }
  double part_seconds = 0, hash_seconds = 0, dd_seconds = 0;
  for (auto _ : state) {
    fs::remove_all(folder);
    auto start = std::chrono::steady_clock::now();
    auto part = create_part_file(folder, "big.bin", kTotal, false);
    if (!part) {
      state.SkipWithError(part.error().describe().c_str());
      return;
    }
    for (std::uint64_t offset = 0; offset < kTotal; offset += kChunkSize) {
      std::size_t index = (offset / kChunkSize) % chunks.size();
      auto written = write_part_chunk(*part, offset, chunks[index], digests[index]);
      if (!written) {
        state.SkipWithError(written.error().describe().c_str());
        fs::remove_all(folder);
        return;
      }
      if ((offset + kChunkSize) % kCheckpointEvery == 0) {
        auto duplicate = checkpoint_part_file(*part);
        if (!duplicate || ::fdatasync(duplicate->get()) != 0) {
          state.SkipWithError("checkpoint failed");
          fs::remove_all(folder);
          return;
        }
      }
    }
    part_seconds += seconds_since(start);
    auto hash_start = std::chrono::steady_clock::now();
    auto committed = final_hash_part_file(std::move(*part), expected);
    hash_seconds += seconds_since(hash_start);
    if (!committed) {
      state.SkipWithError(committed.error().describe().c_str());
      fs::remove_all(folder);
      return;
    }
    fs::remove(committed->path);

    {
      // dd copies a file of the same random chunks, written outside the timing.
      auto source = folder / "dd-source.bin";
      FILE* out = std::fopen(source.c_str(), "wb");
      for (std::uint64_t offset = 0; offset < kTotal; offset += kChunkSize)
        std::fwrite(chunks[(offset / kChunkSize) % chunks.size()].data(), 1, kChunkSize, out);
      // Flushed, so that dd's timing holds no write-back of its own source.
      const bool flushed = std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
      if (std::fclose(out) != 0 || !flushed) {
        state.SkipWithError("writing dd's source failed");
        fs::remove_all(folder);
        return;
      }
      auto dd_start = std::chrono::steady_clock::now();
      std::string command = "dd if=" + source.string() + " of=" + (folder / "dd.bin").string() +
                            " bs=4M conv=fdatasync status=none";
      if (std::system(command.c_str()) != 0) {
        state.SkipWithError("dd failed");
        fs::remove_all(folder);
        return;
      }
      dd_seconds += seconds_since(dd_start);
    }
    fs::remove_all(folder);
  }
  const double runs = static_cast<double>(state.iterations());
  const double mib = static_cast<double>(kTotal) * runs / (1024.0 * 1024.0);
  state.counters["part_MiB_per_s"] = mib / part_seconds;
  state.counters["dd_MiB_per_s"] = mib / dd_seconds;
  state.counters["part_over_dd_time"] = part_seconds / dd_seconds;
  state.counters["final_hash_commit_s"] = hash_seconds / runs;
}
BENCHMARK(BM_PartFileVersusDd)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
