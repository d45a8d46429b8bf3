// Checkpoints of one received transfer of 100,000 files. Each checkpoint
// merges the file's ranges, rewrites them and sums the verified bytes over
// every file of the transfer, so its cost is measured with 0, 1,000, 10,000
// and 99,999 other files already holding ranges. The first and the last
// checkpoint of such a transfer are printed before the benchmark table.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tarnuvo/storage/storage.hpp"

namespace {

using namespace tarnuvo::storage;

constexpr std::uint32_t kFiles = 100000;
constexpr std::uint64_t kFileSize = 1 << 20;

FileId file_id(std::uint32_t n) {
  FileId id{};
  for (int i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return id;
}

const TransferId kTransfer = {1};

// A database with one receive of kFiles files, `filled` of which already
// hold one verified range each (the rows a checkpoint leaves behind).
struct Fixture {
  std::filesystem::path folder;
  Connection db;

  explicit Fixture(std::uint32_t filled) {
    folder = std::filesystem::temp_directory_path() /
             ("tarnuvo-storage-bench-" + std::to_string(::getpid()) + "-" + std::to_string(filled));
    std::filesystem::remove_all(folder);
    db = std::move(open_database(folder / kDatabaseFileName).value());
    DeviceRecord peer;
    peer.device_id = {9};
    peer.display_name = "peer";
    peer.trust_state = DeviceTrustState::verified;
    upsert_device(db, peer).value();
    NewTransfer t;
    t.transfer_id = kTransfer;
    t.session_id = {2};
    t.direction = TransferDirection::receive;
    t.peer_device_id = peer.device_id;
    t.peer_device_name = "peer";
    t.state = TransferState::transferring;
    t.total_bytes = kFileSize * kFiles;
    t.destination_root = "/downloads";
    std::vector<TransferFileRecord> files(kFiles);
    for (std::uint32_t i = 0; i < kFiles; ++i) {
      files[i].file_id = file_id(i);
      files[i].relative_path = "folder/file-" + std::to_string(i);
      files[i].size = kFileSize;
    }
    insert_transfer(db, t, files).value();
    // Fill the ranges in one transaction, as earlier checkpoints would have.
    sqlite3* h = db.native_handle();
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(h, "INSERT INTO verified_ranges VALUES (?1, ?2, 0, ?3, 1)", -1, &stmt, nullptr);
    for (std::uint32_t i = 1; i <= filled; ++i) {
      const FileId id = file_id(i);
      sqlite3_bind_blob(stmt, 1, kTransfer.data(), 16, SQLITE_STATIC);
      sqlite3_bind_blob(stmt, 2, id.data(), 16, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 3, static_cast<std::int64_t>(kFileSize));
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~Fixture() {
    db = Connection();
    std::filesystem::remove_all(folder);
  }

  // One checkpoint of file 0: a new 64 KiB range that touches the stored
  // one, so the merge keeps a single range.
  void checkpoint(std::uint64_t step) {
    const std::uint64_t start = (step * 65536) % kFileSize;
    auto merged = write_transfer_checkpoint(db, kTransfer, file_id(0), {{start, start + 65536}}, step + 1,
                                            static_cast<std::int64_t>(step));
    if (!merged) std::fprintf(stderr, "checkpoint failed: %s\n", merged.error().describe().c_str());
  }
};

double average_checkpoint_micros(std::uint32_t filled, int rounds) {
  Fixture fixture(filled);
  fixture.checkpoint(0);  // warm the cache
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= rounds; ++i) fixture.checkpoint(static_cast<std::uint64_t>(i));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::micro>(elapsed).count() / rounds;
}

void BM_CheckpointWithFilesStored(benchmark::State& state) {
  Fixture fixture(static_cast<std::uint32_t>(state.range(0)));
  std::uint64_t step = 0;
  for (auto _ : state) fixture.checkpoint(step++);
  state.counters["files_with_ranges"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_CheckpointWithFilesStored)->Arg(0)->Arg(1000)->Arg(10000)->Arg(kFiles - 1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const double first = average_checkpoint_micros(0, 50);
  const double last = average_checkpoint_micros(kFiles - 1, 50);
  std::printf("checkpoint of a %u-file transfer, first (no file has ranges yet): %.1f us\n", kFiles, first);
  std::printf("checkpoint of a %u-file transfer, last (%u files have ranges):   %.1f us\n", kFiles, kFiles - 1, last);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
