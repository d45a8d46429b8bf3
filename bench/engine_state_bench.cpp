// Cost of one published change of the engine state: the snapshot copy under
// the lock, one encoding and the posts to the watchers, with a full list of
// diagnostics lines (the largest part of a snapshot).
#include <benchmark/benchmark.h>

#include <span>

#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"

namespace {

class CountingSink : public tarnuvo::state::SnapshotSink {
 public:
  bool post(std::span<const std::uint8_t> item) override {
    if (gone) return false;
    bytes += item.size();
    return true;
  }
  std::size_t bytes = 0;
  bool gone = false;
};

void fill_lines() {
  for (std::size_t i = 0; i < tarnuvo::state::kMaxDiagnosticLines; ++i) {
    tarnuvo::state::log_engine_event("BENCH fill transfer_id=outgoing-1 peer=0123456789ab code=transfer.none");
  }
}

void BM_LogWithWatchers(benchmark::State& state) {
  fill_lines();
  std::vector<std::shared_ptr<CountingSink>> sinks;
  for (int i = 0; i < state.range(0); ++i) {
    sinks.push_back(std::make_shared<CountingSink>());
    tarnuvo::state::watch_dashboard(sinks.back());
  }
  for (auto _ : state) {
    tarnuvo::state::log_engine_event("BENCH step transfer_id=outgoing-1 peer=0123456789ab");
  }
  std::size_t bytes = 0;
  for (const auto& sink : sinks) bytes += sink->bytes;
  state.counters["posted_bytes_per_change"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
  // Leave the watcher list empty for the next run.
  for (const auto& sink : sinks) sink->gone = true;
  tarnuvo::state::log_engine_event("BENCH end");
}
BENCHMARK(BM_LogWithWatchers)->Arg(1)->Arg(16);

void BM_SnapshotCopy(benchmark::State& state) {
  fill_lines();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarnuvo::state::dashboard_snapshot());
  }
}
BENCHMARK(BM_SnapshotCopy);

}  // namespace

BENCHMARK_MAIN();
