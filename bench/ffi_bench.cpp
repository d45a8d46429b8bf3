// Calls per second through the bridge (dispatch, decode, queue, run on a
// worker, encode, post) next to a direct call of the same engine function,
// for `engine_version` and for `dashboard_snapshot` with 1,000 transfers.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "tarnuvo/ffi/bridge.hpp"
#include "tarnuvo/ffi/function_table.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/interface.hpp"

namespace {

// Slots for the answer counters, which the callback below picks by port modulo 64. round_trip
// indexes with the bare thread index, so a benchmark may use at most 64 threads; the registrations
// below go up to 4.
constexpr int kPorts = 64;
std::array<std::atomic<std::uint64_t>, kPorts> g_answers{};

// The post callback frees the frame with std::free and then adds one to its port's counter. The
// release order there pairs with the acquire loads in round_trip.
const tarnuvo_host_v1 kHost{
    nullptr,
    [](void*, std::int64_t port, std::uint8_t* frame, std::int32_t) -> std::int32_t {
      std::free(frame);
      g_answers[static_cast<std::size_t>(port) % kPorts].fetch_add(1, std::memory_order_release);
      return 1;
    },
    nullptr,
    nullptr,
    nullptr,
};

void setup_host() {
  // A function-local static is initialised once; benchmark threads that arrive meanwhile wait
  // until the host is installed.
  static const bool done = [] {
    tarnuvo::ffi::install_host(&kHost);
    tarnuvo::ffi::worker_count();
    return true;
  }();
  (void)done;
}

void fill_tasks() {
  // The state lock lives until the lambda returns, so the 1,000 tasks go in under one hold, and
  // the static keeps later runs from adding them again.
  static const bool done = [] {
    auto state = tarnuvo::state::lock_engine_state();
    for (int i = 0; i < 1000; ++i) {
      tarnuvo::state::TransferTask task;
      task.transfer_id = "outgoing-" + std::to_string(i);
      task.peer_name = "Bench peer";
      task.peer_device_id = "0123456789abcdef0123456789abcdef";
      task.local_path = "report-" + std::to_string(i) + ".pdf";
      task.total_bytes = 1u << 20;
      state->transfer_tasks.push_back(std::move(task));
    }
    return true;
  }();
  (void)done;
}

void round_trip(benchmark::State& state, std::int32_t id) {
  setup_host();
  const auto port = static_cast<std::int64_t>(state.thread_index());
  auto& answers = g_answers[static_cast<std::size_t>(port)];
  for (auto _ : state) {
    // Read before the dispatch: an answer arriving in between would otherwise already be in
    // `before`, and the loop would wait forever. From 5, the answer makes it 6 and ends the wait.
    const std::uint64_t before = answers.load(std::memory_order_acquire);
    tarnuvo::ffi::dispatch(id, port, static_cast<std::uint8_t*>(std::malloc(1)), 1, 0);
    while (answers.load(std::memory_order_acquire) == before) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations());
}

// The ids 11 and 7 must agree with the bridge's own numbering, or the direct benchmarks below no
// longer time the same functions.
void BM_DispatchEngineVersion(benchmark::State& state) { round_trip(state, 11); }
void BM_DispatchDashboardSnapshot(benchmark::State& state) {
  fill_tasks();
  round_trip(state, 7);
}

void BM_DirectEngineVersion(benchmark::State& state) {
  setup_host();
  for (auto _ : state) {
    tarnuvo::state::WireWriter out;
    out.u8(0);
    out.text(tarnuvo::ffi::engine_functions().engine_version());
    benchmark::DoNotOptimize(out.bytes().data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DirectDashboardSnapshot(benchmark::State& state) {
  setup_host();
  fill_tasks();
  for (auto _ : state) {
    auto bytes = tarnuvo::state::encode_snapshot_item(tarnuvo::state::dashboard_snapshot());
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Real time, because the calling thread's CPU time leaves out what the workers do.
BENCHMARK(BM_DispatchEngineVersion)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_DirectEngineVersion)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_DispatchDashboardSnapshot)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_DirectDashboardSnapshot)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
