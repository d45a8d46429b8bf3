#include "tarnuvo/runtime/startup_recovery.hpp"

#include <limits>

#include "runtime_fixture.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/runtime/resume_gaps.hpp"

namespace tarnuvo::runtime {
namespace {

using namespace testing;
using storage::TransferState;
using tarnuvo::testing::TempDir;
using tarnuvo::testing::write_file;

state::RecoveredTransfer recovered(std::uint8_t id, storage::TransferDirection direction, RecoveryDisposition disposition,
                            std::optional<std::string> code = std::nullopt) {
  state::RecoveredTransfer r;
  r.transfer.transfer_id = id16(id);
  r.transfer.session_id = id16(id);
  r.transfer.direction = direction;
  r.transfer.peer_device_id = id32(id);
  r.transfer.peer_device_name = "peer";
  r.disposition = disposition;
  r.disposition_code = code;
  r.transfer.error_code = code;
  return r;
}

TEST(RecoveredLabel, IsRecoveredAndTheSessionIdInHex) {
  state::SessionId id{};
  id[0] = 0xab;
  id[15] = 0x01;
  EXPECT_EQ(recovered_label(id), "recovered-ab000000000000000000000000000001");
  EXPECT_EQ(recovered_label(id).size(), 42u);
}

TEST(RecoveredTask, FieldsFromTheRecord) {
  state::RecoveredTransfer r = recovered(1, storage::TransferDirection::receive, RecoveryDisposition::Failed, "recovery.part_missing");
  r.transfer.total_bytes = 100;
  r.transfer.verified_bytes = 40;
  r.transfer.elapsed_millis = 3;
  r.files = {file_record(2, "b.txt", 1), file_record(3, "c.txt", 1)};
  const state::TransferTask task = recovered_transfer_task(r);
  EXPECT_EQ(task.transfer_id, recovered_label(id16(1)));
  EXPECT_EQ(task.peer_device_id, to_hex(id32(1)));
  EXPECT_EQ(task.local_path, "b.txt");
  EXPECT_EQ(task.file_count, 2u);
  EXPECT_EQ(task.direction, storage::TransferDirection::receive == storage::TransferDirection::receive
                                ? state::TransferDirection::receive
                                : state::TransferDirection::send);
  EXPECT_EQ(task.status, state::TransferTaskStatus::failed);
  EXPECT_EQ(task.transferred_bytes, 40u);
  EXPECT_EQ(task.average_rate, 13333u);
  EXPECT_EQ(task.error_code, "recovery.part_missing");
  EXPECT_EQ(task.error_message, "startup_reconciliation");
  EXPECT_EQ(task.failure_report, "Startup recovery stopped safely. Stable engine code: recovery.part_missing.");
}

TEST(RecoveredTask, SendTypeRatesAndEmptyTransfers) {
  struct Case {
    std::optional<std::uint8_t> stored;
    bool text, clipboard;
    std::uint8_t expected;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, false, false, 1}, {std::nullopt, true, false, 3},
                                         {std::nullopt, false, true, 4}, {2, true, false, 2}, {5, false, false, 1}}) {
    state::RecoveredTransfer r = recovered(1, storage::TransferDirection::send, RecoveryDisposition::WaitingForPeer);
    r.transfer.send_type = c.stored;
    r.transfer.is_text = c.text;
    r.transfer.is_clipboard = c.clipboard;
    EXPECT_EQ(recovered_transfer_task(r).send_type, c.expected);
  }
  state::RecoveredTransfer r = recovered(1, storage::TransferDirection::send, RecoveryDisposition::WaitingForPeer);
  state::TransferTask task = recovered_transfer_task(r);
  EXPECT_EQ(task.local_path, "");
  EXPECT_EQ(task.file_count, 0u);
  EXPECT_EQ(task.average_rate, 0u);
  EXPECT_EQ(task.status, state::TransferTaskStatus::retrying);
  EXPECT_FALSE(task.error_code || task.error_message || task.failure_report);
  r.transfer.verified_bytes = std::numeric_limits<std::uint64_t>::max();
  r.transfer.elapsed_millis = 1;
  EXPECT_EQ(recovered_transfer_task(r).average_rate, std::numeric_limits<std::uint64_t>::max());
}

TEST(RecoveryRegistration, ControlStatesPendingSendsAndLines) {
  const std::vector<state::RecoveredTransfer> list = {
      recovered(1, storage::TransferDirection::send, RecoveryDisposition::WaitingForPeer),
      recovered(2, storage::TransferDirection::send, RecoveryDisposition::Paused),
      recovered(3, storage::TransferDirection::send, RecoveryDisposition::Completed),
      recovered(4, storage::TransferDirection::send, RecoveryDisposition::Cancelled),
      recovered(5, storage::TransferDirection::send, RecoveryDisposition::Failed, "recovery.previously_failed"),
      recovered(6, storage::TransferDirection::receive, RecoveryDisposition::WaitingForPeer, "recovery.unjournaled_tail"),
      recovered(7, storage::TransferDirection::receive, RecoveryDisposition::Failed, "x.y"),
  };
  RecoveryRegistries registries;
  register_recovered_transfers(registries, list);
  const std::map<std::uint8_t, state::TransferControlState> controls = {
      {1, state::TransferControlState::running},   {2, state::TransferControlState::paused}, {3, state::TransferControlState::cancelled},
      {4, state::TransferControlState::cancelled}, {5, state::TransferControlState::dormant}, {6, state::TransferControlState::running},
      {7, state::TransferControlState::dormant}};
  for (const auto& [id, state] : controls) {
    EXPECT_EQ(registries.transfer_controls.at(recovered_label(id16(id))), state) << int(id);
    EXPECT_EQ(registries.session_task_ids.at(id16(id)), recovered_label(id16(id)));
  }
  std::vector<std::uint8_t> pending;
  for (const auto& [key, value] : registries.pending_recovered_sends) pending.push_back(key[0]);
  EXPECT_EQ(pending, (std::vector<std::uint8_t>{1, 2, 5}));

  const auto lines = state::dashboard_snapshot().diagnostic_lines;
  std::vector<std::string> recovery;
  for (const auto& line : lines) {
    const auto at = line.find("RECOVERY ");
    if (at != std::string::npos) recovery.push_back(line.substr(at));
  }
  EXPECT_EQ(recovery, (std::vector<std::string>{
                          "RECOVERY task=" + recovered_label(id16(5)) + " disposition=Failed code=recovery.previously_failed",
                          "RECOVERY task=" + recovered_label(id16(6)) +
                              " disposition=WaitingForPeer code=recovery.unjournaled_tail",
                          "RECOVERY task=" + recovered_label(id16(7)) + " disposition=Failed code=x.y"}));
}

TEST(RecoveryResumePass, TakesRunnableSendsWhosePeerIsKnown) {
  reset_engine_services();
  auto context = std::make_shared<state::EngineContext>(state::EngineContextSetup{});
  register_recovered_transfers(*context, {recovered(1, storage::TransferDirection::send, RecoveryDisposition::WaitingForPeer),
                                          recovered(2, storage::TransferDirection::send, RecoveryDisposition::Paused),
                                          recovered(3, storage::TransferDirection::send, RecoveryDisposition::WaitingForPeer),
                                          recovered(5, storage::TransferDirection::send, RecoveryDisposition::Failed, "c.d")});
  std::vector<std::pair<std::uint8_t, std::string>> started;
  engine_services().find_device_target = [](state::EngineContext&, const Bytes32& id) -> std::optional<std::string> {
    if (id == id32(3)) return std::nullopt;  // not reachable yet
    return "target-" + std::to_string(id[0]);
  };
  engine_services().run_startup_resume = [&](std::shared_ptr<state::EngineContext>, state::RecoveredTransfer r, std::string target) {
    started.emplace_back(r.transfer.session_id[0], target);
  };
  resume_pending_recovered_sends(context);
  EXPECT_EQ(started, (std::vector<std::pair<std::uint8_t, std::string>>{{1, "target-3"}}));
  EXPECT_EQ(context->pending_recovered_sends.get().size(), 3u);

  // A command sets the paused one running; the unknown peer appears.
  context->transfer_controls.with([](auto& c) { c[recovered_label(id16(2))] = state::TransferControlState::running; });
  engine_services().find_device_target = [](state::EngineContext&, const Bytes32& id) -> std::optional<std::string> {
    return "t" + std::to_string(id[0]);
  };
  started.clear();
  resume_pending_recovered_sends(context);
  EXPECT_EQ(started.size(), 2u);
  EXPECT_EQ(context->pending_recovered_sends.get().size(), 1u);  // the dormant failed one stays
  reset_engine_services();
}

TEST(ResumeGaps, MissingRangesTable) {
  auto source = [](std::uint8_t id, std::uint64_t size) {
    ResumeSource s;
    s.file_id = id16(id);
    s.size = size;
    return s;
  };
  ReceiverResumeMap map;
  map[id16(1)] = {10000000, {{0, 4194304}, {8388608, 10000000}}};
  map[id16(2)] = {6000000, {{0, 4194304}}};
  map[id16(3)] = {500, {}};
  map[id16(4)] = {0, {}};
  map[id16(5)] = {100, {{10, 20}}};
  auto gaps = missing_ranges_from_resume_map({source(1, 10000000), source(2, 6000000), source(3, 500), source(4, 0),
                                              source(5, 100)},
                                             map);
  ASSERT_TRUE(gaps);
  EXPECT_EQ((*gaps)[0].missing, (std::vector<ByteSpan>{{4194304, 8388608}}));
  EXPECT_EQ((*gaps)[1].missing, (std::vector<ByteSpan>{{4194304, 6000000}}));
  EXPECT_EQ((*gaps)[2].missing, (std::vector<ByteSpan>{{0, 500}}));
  EXPECT_TRUE((*gaps)[3].missing.empty());
  EXPECT_EQ((*gaps)[4].missing, (std::vector<ByteSpan>{{0, 10}, {20, 100}}));

  auto unknown = missing_ranges_from_resume_map({source(1, 10000000), source(9, 1)}, map);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "resume.file_mismatch");
  EXPECT_EQ(missing_ranges_from_resume_map({source(2, 6000001)}, map).error(), "resume.file_mismatch");
  EXPECT_EQ(missing_ranges_from_resume_map({source(2, 1)}, {}).error(), "resume.file_mismatch");
}

TEST(StagedPackages, ReleasesEachFolderOnceAndNothingElse) {
  TempDir dir;
  const auto support = dir / "support";
  const auto staging = support / "outgoing-packages";
  const std::string name1(32, 'a');
  const std::string name2 = "0123456789abcdef0123456789ABCDEF";
  for (const auto& folder : {staging / name1, staging / name2, staging / "short", dir / "elsewhere" / name1}) {
    std::filesystem::create_directories(folder);
    write_file(folder / "x", "x");
  }
  auto opened = storage::open_database(support / "tarnuvo.sqlite3");
  ASSERT_TRUE(opened);
  SeedTransfer t{new_transfer(1, storage::TransferDirection::send), {}};
  const std::vector<std::filesystem::path> locators = {staging / name1 / "a.tar.gz", staging / name1 / "b.tar.gz",
                                                        staging / "short" / "c", dir / "elsewhere" / name1 / "x",
                                                        "relative-only"};
  for (std::size_t i = 0; i < locators.size(); ++i) {
    auto file = file_record(static_cast<std::uint8_t>(10 + i), "f" + std::to_string(i), 1);
    file.source_locator = bytes_of(locators[i].string());
    t.files.push_back({file, {}});
  }
  seed(*opened, t);
  state::EngineContextSetup setup;
  setup.support_directory = support;
  setup.database = std::make_shared<storage::SharedConnection>(std::move(*opened));
  state::EngineContext context(std::move(setup));

  release_transfer_staged_packages(context, id16(1));
  EXPECT_FALSE(std::filesystem::exists(staging / name1));
  EXPECT_TRUE(std::filesystem::exists(staging / name2));
  EXPECT_TRUE(std::filesystem::exists(staging / "short"));
  EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere" / name1));
  // Unknown transfers and unreadable files remove nothing.
  release_transfer_staged_packages(context, id16(7));
  EXPECT_TRUE(std::filesystem::exists(staging / name2));
}

}  // namespace
}  // namespace tarnuvo::runtime
