// The shell controller taking a dashboard snapshot of 1,000 transfers while
// it remembers 2,000 ids (the most it keeps before pruning), next to the
// engine client decoding and mapping the same snapshot from the engine's
// bytes. The controller's engine is a stand-in that answers each refresh at
// once with the next snapshot, so the measure is the runner and the
// replacement: the previous statuses, the completions and failures against
// the memory, the session details and the incoming ids.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <string>
#include <utility>
#include <vector>

#include "tarnuvo/interface_codec/snapshot_codec.hpp"
#include "tarnuvo/ui/app/app_shell_controller.hpp"
#include "tarnuvo/ui/engine/model_mapping.hpp"

namespace {

namespace wire = tarnuvo::interface_codec;
using namespace tarnuvo::ui;

// The revision changes only the revision number and the progress of each task; ids, names and
// statuses are the same in every snapshot. That makes two revisions two states of the same
// transfers.
wire::DashboardSnapshot thousandTasks(std::int64_t revision) {
  wire::DashboardSnapshot snapshot;
  snapshot.revision = revision;
  snapshot.receive_directory = "/home/user/Downloads/Tarnuvo";
  snapshot.local_display_name = "Quiet Heron";
  snapshot.local_device_id = std::string(32, 'a');
  snapshot.listener_port = 53317;
  for (int i = 0; i < 1000; ++i) {
    wire::TransferTask task;
    // Every other remembered id, so the memories stay at 2,000.
    task.transfer_id = "transfer-" + std::to_string(2 * i);
    task.peer_name = "Peer " + std::to_string(i % 8);
    // Six device ids, 32 times one letter from 'a' to 'f', are shared among the thousand tasks.
    task.peer_device_id = std::string(32, static_cast<char>('a' + i % 6));
    task.local_path = "/home/user/Downloads/Tarnuvo/holiday-photo-" + std::to_string(i) + ".jpg";
    task.file_count = 1 + static_cast<std::uint64_t>(i % 40);
    // Every third task is completed, 334 of 1,000, and the rest are under way. Directions
    // alternate, so both statuses occur among sends and among receives.
    task.status = i % 3 == 0 ? wire::TransferTaskStatus::completed : wire::TransferTaskStatus::transferring;
    task.direction = i % 2 == 0 ? wire::TransferDirection::send : wire::TransferDirection::receive;
    task.total_bytes = 1'000'000ull * static_cast<std::uint64_t>(i + 1);
    // Half the total plus the revision: task 0 has 500,043 of 1,000,000 bytes at revision 43 and
    // 500,044 at revision 44. Each task thus differs between the two by a single byte.
    task.transferred_bytes = task.total_bytes / 2 + static_cast<std::uint64_t>(revision);
    task.verified_bytes = task.transferred_bytes;
    task.current_rate = 12'000'000;
    task.elapsed_millis = 1000ull * static_cast<std::uint64_t>(i);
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

// 2,000 finished receive transfers: every id seen and every status kept.
SnapshotPtr remembered() {
  // The ids run from transfer-0 to transfer-1999. thousandTasks uses the even ones up to
  // transfer-1998, so its snapshots bring no id that is not already here.
  auto snapshot = std::make_shared<DashboardSnapshot>();
  for (int i = 0; i < 2000; ++i) {
    TransferTask task;
    task.id = "transfer-" + std::to_string(i);
    task.direction = TransferDirection::receive;
    task.status = TransferTaskStatus::completed;
    snapshot->transfers.push_back(std::move(task));
  }
  return snapshot;
}

// Stands in for the engine by calling `done` before the request returns, with no thread or queue
// between. The benchmark sets `next` before each refresh, and the answer carries that pointer
// rather than a copy of the snapshot. The methods with empty bodies drop their callback, so
// anything that waited for one of them would get no answer.
class NextSnapshot final : public EngineApi {
 public:
  SnapshotPtr next;
  void refreshDashboard(ApiDone<DashboardCommandResult> done) override { done(DashboardCommandResult{next, {}}); }

  void initialize(ApiDone<Done> done) override { done(Done{}); }
  void engineVersion(ApiDone<std::string> done) override { done(std::string("bench")); }
  void dashboardSnapshot(ApiDone<SnapshotPtr> done) override { done(next); }
  // An empty stream: snapshots reach the controller through refreshDashboard alone, one for each
  // call the benchmark makes.
  EngineStream<SnapshotPtr> watchDashboard() override { return {}; }
  void startSend(std::string, std::vector<SelectedFileMetadata>, std::uint8_t, ApiDone<DashboardCommandResult>) override {}
  void decideIncoming(IncomingAction, ConflictPolicy, std::string, ApiDone<DashboardCommandResult>) override {}
  void decideConflict(ConflictDecision, std::string, ApiDone<DashboardCommandResult>) override {}
  void controlTransfer(TransferControlAction, std::string, ApiDone<DashboardCommandResult>) override {}
  void retryTransfer(std::string, ApiDone<DashboardCommandResult>) override {}
  void retryTransferWithLinkPolicy(bool, std::string, ApiDone<DashboardCommandResult>) override {}
  void deleteTransferRecord(std::string, ApiDone<DashboardCommandResult>) override {}
  void clearTransferRecords(TransferDirection, ApiDone<DashboardCommandResult>) override {}
  void setAutoReceiveRule(std::string, bool, ApiDone<DashboardCommandResult>) override {}
  void unblockDevice(std::string, ApiDone<DashboardCommandResult>) override {}
  void updateLocalDeviceDisplayName(std::string, ApiDone<DashboardCommandResult>) override {}
  void addFallbackConnection(std::string, ApiDone<DashboardCommandResult>) override {}
  void fallbackConnectionDetails(ApiDone<FallbackConnectionDetails>) override {}
  void clearPrivateCache(ApiDone<std::int64_t>) override {}
  void textTransferPath(std::string, ApiDone<std::string>) override {}
  void transferRevealPath(std::string, ApiDone<std::string>) override {}
  EngineStream<TransferDetailPtr> watchTransferDetails(std::string) override { return {}; }
  void notifyNetworkChanged(ApiDone<Done>) override {}
  void notifyDiscoveryStatus(DiscoveryStatus, ApiDone<Done>) override {}
};

// Fills the constructor's need for a file gateway. Its two selection methods with callbacks never
// answer, and the others return nothing or hand back what they were given.
class NoFiles final : public FileSelectionGateway {
 public:
  void selectFiles(SelectionDone) override {}
  void selectDirectory(FolderSelectionDone) override {}
  std::vector<SelectedFileMetadata> selectMedia() override { return {}; }
  std::vector<SelectedFileMetadata> prepareForSend(std::vector<SelectedFileMetadata> items) override {
    return items;
  }
};

void ClientDecodeMap(benchmark::State& state) {
  // Encoded once outside the loop, so that only decoding and mapping are timed.
  const auto data = encoded(thousandTasks(42));
  for (auto _ : state) {
    auto decoded = wire::decode_exactly<wire::DashboardSnapshot>(data);
    if (!decoded) state.SkipWithError("decode failed");
    // The decoded snapshot is given away by move, as it is not needed again; each iteration
    // decodes a new one.
    auto model = toModel(std::move(*decoded));
    benchmark::DoNotOptimize(model);
  }
  // Counts encoded bytes, so the reported rate is wire bytes decoded and mapped per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// Two snapshots of the same transfers at different progress, taken in turn.
void ControllerReplace(benchmark::State& state) {
  // The engine and the file gateway are declared before the controller that is handed them, so
  // they are destroyed after it.
  NextSnapshot engine;
  NoFiles files;
  AppShellController controller(engine, files, AppShellController::Services{{}, {}, nullptr});
  // One untimed refresh fills the memories with 2,000 ids, so the first timed refresh already
  // meets full ones.
  engine.next = remembered();
  controller.refresh();
  // Both snapshots are mapped to the model here, which keeps that cost, measured by
  // ClientDecodeMap, out of the loop.
  const SnapshotPtr snapshots[] = {toModel(thousandTasks(43)), toModel(thousandTasks(44))};
  std::size_t turn = 0;
  for (auto _ : state) {
    // Even turns take revision 43 and odd turns revision 44, so each refresh replaces a snapshot
    // whose progress differs from the new one.
    engine.next = snapshots[turn++ % 2];
    controller.refresh();
    benchmark::DoNotOptimize(controller.snapshot());
  }
  // Checks the premise of the measure: had the refreshes added ids or led to pruning, the counts
  // would no longer be 2,000 and the result is marked as an error.
  if (controller.seenIncomingCount() != 2000 || controller.taskStatusCount() != 2000) {
    state.SkipWithError("the memories did not hold 2,000 ids");
  }
  state.counters["seen"] = static_cast<double>(controller.seenIncomingCount());
  state.counters["statuses"] = static_cast<double>(controller.taskStatusCount());
  // Called while the engine and the file gateway still exist.
  controller.dispose();
}

BENCHMARK(ClientDecodeMap)->Unit(benchmark::kMicrosecond);
BENCHMARK(ControllerReplace)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Created before any benchmark runs, as Qt expects its application object to exist before event
  // handling is used. It keeps references to argc and argv, which last as long as main does.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so whatever is left is a mistake or an
  // unknown flag and ends the program before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
