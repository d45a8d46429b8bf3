// The interface's side of a dashboard snapshot with 1,000 transfer tasks:
// decoding the engine's bytes, mapping them to the UI's model values and
// taking the result as the held snapshot, next to the engine encoding the
// same snapshot. Needs no engine library: the bytes come from the shared
// interface codec, as the engine makes them.
#include <benchmark/benchmark.h>

#include <string>

#include "tarnuvo/interface_codec/snapshot_codec.hpp"
#include "tarnuvo/ui/engine/model_mapping.hpp"

namespace {

namespace wire = tarnuvo::interface_codec;

wire::DashboardSnapshot thousandTasks() {
  wire::DashboardSnapshot snapshot;
  snapshot.revision = 42;
  snapshot.receive_directory = "/home/user/Downloads/Tarnuvo";
  snapshot.local_display_name = "Quiet Heron";
  snapshot.local_device_id = std::string(32, 'a');
  snapshot.listener_port = 53317;
  for (int i = 0; i < 1000; ++i) {
    wire::TransferTask task;
    task.transfer_id = "transfer-" + std::to_string(i);
    task.peer_name = "Peer " + std::to_string(i % 8);
    task.peer_device_id = std::string(32, static_cast<char>('a' + i % 6));
    task.local_path = "/home/user/Downloads/Tarnuvo/holiday-photo-" + std::to_string(i) + ".jpg";
    task.file_count = 1 + static_cast<std::uint64_t>(i % 40);
    task.status = i % 3 == 0 ? wire::TransferTaskStatus::completed : wire::TransferTaskStatus::transferring;
    task.direction = i % 2 == 0 ? wire::TransferDirection::send : wire::TransferDirection::receive;
    task.total_bytes = 1'000'000ull * static_cast<std::uint64_t>(i + 1);
    task.transferred_bytes = task.total_bytes / 2;
    task.verified_bytes = task.transferred_bytes;
    task.current_rate = 12'000'000;
    task.elapsed_millis = 1000ull * static_cast<std::uint64_t>(i);
    if (i % 10 == 0) {
      task.error_code = "file.source_changed";
      task.error_message = "read";
    }
    snapshot.transfer_tasks.push_back(std::move(task));
  }
  for (int i = 0; i < 200; ++i) snapshot.diagnostic_lines.push_back("SEND line " + std::to_string(i));
  return snapshot;
}

std::vector<std::uint8_t> encoded(const wire::DashboardSnapshot& snapshot) {
  wire::WireWriter out;
  wire::encode(out, snapshot);
  return out.take();
}

void EngineEncode(benchmark::State& state) {
  const auto snapshot = thousandTasks();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto data = encoded(snapshot);
    bytes = data.size();
    benchmark::DoNotOptimize(data.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void UiDecode(benchmark::State& state) {
  const auto data = encoded(thousandTasks());
  for (auto _ : state) {
    auto decoded = wire::decode_exactly<wire::DashboardSnapshot>(data);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void UiMap(benchmark::State& state) {
  const auto snapshot = thousandTasks();
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = snapshot;
    state.ResumeTiming();
    auto model = tarnuvo::ui::toModel(std::move(copy));
    benchmark::DoNotOptimize(model);
  }
}

// What the shell does with each snapshot of the stream: decode, map, and
// keep it when its revision is not older than the one held.
void UiDecodeMapUpdate(benchmark::State& state) {
  const auto data = encoded(thousandTasks());
  tarnuvo::ui::SnapshotPtr held;
  for (auto _ : state) {
    auto decoded = wire::decode_exactly<wire::DashboardSnapshot>(data);
    if (!decoded) state.SkipWithError("decode failed");
    auto model = tarnuvo::ui::toModel(std::move(*decoded));
    if (!held || model->revision >= held->revision) held = std::move(model);
    benchmark::DoNotOptimize(held);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

BENCHMARK(EngineEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(UiDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(UiMap)->Unit(benchmark::kMicrosecond);
BENCHMARK(UiDecodeMapUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
