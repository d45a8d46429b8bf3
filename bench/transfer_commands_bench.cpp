// The transfer commands under load: pause and resume of one task while 1,000
// tasks are listed and 16 watchers take every snapshot (with the snapshot
// bytes each command publishes), and the text path's check of a 32 MiB
// clipboard image next to `b3sum` of the same file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "tarnuvo/commands/transfer_commands.hpp"
#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/devices.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnuvo;

// Stands in for a dashboard watcher: it adds up the sizes of the snapshots posted to it and keeps
// none of their bytes. Once gone is set, post returns false and the count no longer grows.
class CountingSink : public state::SnapshotSink {
 public:
  bool post(std::span<const std::uint8_t> item) override {
    if (gone) return false;
    bytes += item.size();
    return true;
  }
  std::size_t bytes = 0;
  bool gone = false;
};

// The process id in the name keeps two runs at the same time out of each other's files.
fs::path bench_folder() {
  const fs::path folder = fs::temp_directory_path() / ("tarnuvo-commands-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  return folder;
}

void BM_ControlWithTasksAndWatchers(benchmark::State& bench) {
  {
    // The guard lives only in this block, so the lock is released before the watchers are added
    // and the commands run. The library may call a benchmark function more than once while it
    // settles on an iteration count; clearing first keeps the list at 1,000 tasks.
    auto engine = state::lock_engine_state();
    engine->transfer_tasks.clear();
    for (int i = 0; i < 1000; ++i) {
      state::TransferTask task;
      task.transfer_id = "outgoing-" + std::to_string(i);
      task.status = state::TransferTaskStatus::transferring;
      task.peer_name = "Peer";
      task.local_path = "album/photo-" + std::to_string(i) + ".jpg";
      engine->transfer_tasks.push_back(std::move(task));
    }
  }
  std::vector<std::shared_ptr<CountingSink>> sinks;
  for (int i = 0; i < 16; ++i) {
    sinks.push_back(std::make_shared<CountingSink>());
    state::watch_dashboard(sinks.back());
  }
  auto context = std::make_shared<state::EngineContext>(state::EngineContextSetup{});
  // Bytes the sinks took before the timed loop are subtracted later, so the counter covers the
  // commands alone.
  std::size_t before = 0;
  for (const auto& sink : sinks) before += sink->bytes;
  // The tasks start as transferring, so the first command is a pause; alternating from there
  // avoids asking twice in a row for the same state.
  bool pause = true;
  for (auto _ : bench) {
    const auto action = pause ? state::DashboardTransferAction::pause : state::DashboardTransferAction::resume;
    benchmark::DoNotOptimize(commands::control_transfer(context, "outgoing-500", action));
    pause = !pause;
  }
  std::size_t bytes = 0;
  for (const auto& sink : sinks) bytes += sink->bytes;
  bench.counters["commands_per_second"] =
      benchmark::Counter(static_cast<double>(bench.iterations()), benchmark::Counter::kIsRate);
  // The sum runs over the 16 sinks: if a command publishes one snapshot of 100,000 bytes and each
  // sink takes it, this shows 1,600,000.
  bench.counters["published_bytes_per_command"] =
      benchmark::Counter(static_cast<double>(bytes - before) / static_cast<double>(bench.iterations()));
  // From here on these sinks refuse what is posted, including anything the closing log event
  // sends, so they take no part in a later call that adds 16 new ones.
  for (const auto& sink : sinks) sink->gone = true;
  state::log_engine_event("BENCH end");
}
BENCHMARK(BM_ControlWithTasksAndWatchers)->UseRealTime();

struct StoredImage {
  fs::path folder;
  fs::path image;
  std::shared_ptr<state::EngineContext> context;
};

// A completed 32 MiB clipboard receive, stored once.
const StoredImage& stored_image() {
  // The lambda runs on the first call only. Both image benchmarks call this before their timed
  // loops, so the setup is not measured.
  static const StoredImage stored = [] {
    StoredImage out;
    out.folder = bench_folder();
    const fs::path root = out.folder / "received-clipboard";
    fs::create_directories(root);
    std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8);
    // The new size includes the 8 signature bytes: 33,554,432 in total, of which 33,554,424 are
    // filler.
    bytes.resize(std::size_t{32} << 20, 'p');
    out.image = root / "shot.png";
    // The temporary stream is flushed and closed at the end of this statement, before the file is
    // read.
    std::ofstream(out.image, std::ios::binary) << bytes;
    auto connection = storage::open_database(out.folder / "bench.sqlite3");
    if (!connection) std::abort();
    storage::NewTransfer transfer;
    transfer.transfer_id[0] = 1;
    transfer.session_id[0] = 1;
    transfer.direction = storage::TransferDirection::receive;
    transfer.peer_device_id[0] = 1;
    transfer.peer_device_name = "peer";
    transfer.total_bytes = bytes.size();
    transfer.destination_root = root.string();
    transfer.created_at = 1;
    transfer.is_clipboard = true;
    storage::TransferFileRecord file;
    file.file_id[0] = 1;
    file.relative_path = "shot.png";
    file.size = bytes.size();
    // Hashed from the same buffer that was written to disk, so the stored size and hash match the
    // file.
    file.expected_hash = blake3(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    file.state = storage::TransferFileState::completed;
    storage::DeviceRecord device;
    device.device_id = transfer.peer_device_id;
    device.display_name = "peer";
    if (!storage::upsert_device(*connection, device)) std::abort();
    if (!storage::insert_transfer(*connection, transfer, {file})) std::abort();
    // There is no WHERE clause: the update covers the whole table, where this setup has inserted
    // one transfer.
    if (::sqlite3_exec(connection->native_handle(), "UPDATE transfers SET state='completed';", nullptr, nullptr,
                       nullptr) != SQLITE_OK) {
      std::abort();
    }
    state::EngineContextSetup setup;
    setup.support_directory = out.folder;
    // The connection is moved away here, so direct work on it has to come earlier.
    setup.database = std::make_shared<storage::SharedConnection>(std::move(*connection));
    out.context = std::make_shared<state::EngineContext>(std::move(setup));
    // Ties the stored transfer to the task id that the text path benchmark asks for.
    out.context->session_task_ids.with([&](auto& ids) { ids[transfer.transfer_id] = "incoming-1"; });
    return out;
  }();
  // The folder goes when the program ends.
  static const struct Cleanup {
    fs::path folder;
    // Statics are destroyed in reverse order, so this runs while the stored context still exists.
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } cleanup{stored.folder};
  return stored;
}

void BM_TextTransferPathImage32MiB(benchmark::State& bench) {
  const auto& stored = stored_image();
  for (auto _ : bench) {
    auto path = commands::text_transfer_path(stored.context, "incoming-1");
    if (!path) bench.SkipWithError("refused");
    benchmark::DoNotOptimize(path);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations()) * (std::int64_t{32} << 20));
}
BENCHMARK(BM_TextTransferPathImage32MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same file through the b3sum program, for comparison.
void BM_B3sumImage32MiB(benchmark::State& bench) {
  const auto& stored = stored_image();
  // One thread keeps b3sum from spreading the hash over several cores. The time includes starting
  // the shell and the program.
  const std::string command = "b3sum --num-threads 1 '" + stored.image.string() + "' > /dev/null";
  for (auto _ : bench) {
    if (std::system(command.c_str()) != 0) bench.SkipWithError("b3sum failed");
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations()) * (std::int64_t{32} << 20));
}
// The hashing happens in a child process, whose CPU time is not counted as this one's, so
// wall-clock time is needed.
BENCHMARK(BM_B3sumImage32MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
