/*
 * Drives control_transfer and retry_transfer and compares the places where a command leaves its
 * mark: the listed task, the control entry that a running transfer loop reads, the stored row and
 * the diagnostic log. A test lists a task, adds a stored row, a retained copy or a reconnect
 * record as its case needs, runs the command, then reads those places back. Leaving one of them
 * out is how a test picks the route or the refusal it wants. Revisions show how many changes a
 * command made and which of them its snapshot holds.
 */
#include <gtest/gtest.h>

#include "tarnuvo/runtime/startup_reconciliation.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"
#include "transfer_command_fixture.hpp"

namespace tarnuvo::commands {
namespace {

using namespace testing;
using runtime::testing::file_record;
using runtime::testing::new_transfer;
using runtime::testing::SeedTransfer;
using state::DashboardErrorCode;
using state::DashboardTransferAction;
using state::TransferControlState;
using state::TransferTaskStatus;

class TransferControlTest : public LocalEngineTest {
 protected:
  // None means that no control entry was made, which is not the same as running. A refused command
  // must leave it at none.
  std::optional<TransferControlState> control_of(const std::string& id) {
    return context_->transfer_controls.with([&](auto& controls) -> std::optional<TransferControlState> {
      const auto it = controls.find(id);
      if (it == controls.end()) return std::nullopt;
      return it->second;
    });
  }

  // The stored state is given apart from the listed status, so a test can make the two disagree.
  void store_send(std::uint8_t seed, const std::string& task, storage::TransferState stored) {
    SeedTransfer seeded;
    seeded.transfer = new_transfer(seed, storage::TransferDirection::send);
    seeded.files = {{file_record(seed, "a.bin", 10), {}}};
    seeded.state = stored;
    store(seeded, task);
  }

  // Only the transfer id is filled in. Retrying from the database depends on a record under this
  // key: seed 22 has one and may retry, seed 31 has none and is refused.
  void keep_reconnect_record(std::uint8_t seed) {
    auto record = std::make_shared<state::RecoveredTransfer>();
    record->transfer.transfer_id = runtime::testing::id16(seed);
    context_->pending_recovered_sends.with(
        [&](auto& pending) { pending[runtime::testing::id16(seed)] = std::move(record); });
  }
};

// No transfer is stored for these ids, so the listed status alone decides. That is also why no
// persist_start line may appear.
TEST_F(TransferControlTest, StatusRulesDecideWhatEachActionMayDo) {
  using S = TransferTaskStatus;
  using A = DashboardTransferAction;
  struct RuleCase {
    S current;
    A action;
    std::optional<S> after;  // none: refused
    // The control value expected after the command; it is checked only when `after` is set.
    TransferControlState byte = TransferControlState::running;
  };
  const std::vector<RuleCase> cases = {
      {S::awaiting_acceptance, A::pause, S::paused, TransferControlState::paused},
      {S::preparing, A::pause, S::paused, TransferControlState::paused},
      {S::transferring, A::pause, S::paused, TransferControlState::paused},
      {S::retrying, A::pause, S::paused, TransferControlState::paused},
      {S::paused, A::pause, S::paused, TransferControlState::paused},
      {S::failed, A::pause, std::nullopt},
      {S::completed, A::pause, std::nullopt},
      {S::cancelled, A::pause, std::nullopt},
      {S::paused, A::resume, S::retrying, TransferControlState::running},
      {S::retrying, A::resume, S::retrying, TransferControlState::running},
      {S::transferring, A::resume, std::nullopt},
      {S::transferring, A::cancel, S::cancelled, TransferControlState::cancelled},
      {S::failed, A::cancel, S::cancelled, TransferControlState::cancelled},
      {S::cancelled, A::cancel, S::cancelled, TransferControlState::cancelled},
      {S::completed, A::cancel, std::nullopt},
  };
  int n = 0;
  for (const auto& item : cases) {
    // The fifteen cases get ids 101 to 115. They are equally long, so the log search for one id
    // cannot match the line of another.
    const std::string id = "outgoing-" + std::to_string(100 + ++n);
    SCOPED_TRACE(id);
    add_task(id, state::TransferDirection::send, item.current);
    // Read after add_task, so the differences below count only what the command itself did.
    const std::uint64_t before = current_revision();
    const auto result = control_transfer(context_, id, item.action);
    const auto task = listed_task(id);
    ASSERT_TRUE(task);
    EXPECT_TRUE(logged("CONTROL command transfer_id=" + id));
    EXPECT_FALSE(logged("CONTROL persist_start transfer_id=" + id));
    if (!item.after) {
      EXPECT_EQ(result.error, DashboardErrorCode::transfer_not_controllable);
      // Only the command's own line came after the status was read.
      EXPECT_EQ(result.snapshot.revision, before + 1);
      // Nothing may change after the copy is taken, so a refusal hands back the current state.
      EXPECT_EQ(result.snapshot.revision, current_revision());
      EXPECT_EQ(task->status, item.current);
      EXPECT_FALSE(control_of(id));
      EXPECT_FALSE(logged("CONTROL applied transfer_id=" + id));
      continue;
    }
    EXPECT_FALSE(result.error);
    // The command line, then the change; the applied line follows the copy.
    EXPECT_EQ(result.snapshot.revision, before + 2);
    EXPECT_EQ(current_revision(), before + 3);
    EXPECT_EQ(task->status, *item.after);
    EXPECT_EQ(task->current_rate, 0u);
    EXPECT_EQ(control_of(id), item.byte);
    EXPECT_TRUE(logged("CONTROL applied transfer_id=" + id + " status=" +
                       std::string(state::transfer_status_name(*item.after))));
  }
}

TEST_F(TransferControlTest, ResumeClearsTheFailureTextsAndMalformedIdsAreRefused) {
  add_task("outgoing-5", state::TransferDirection::send, TransferTaskStatus::paused);
  {
    // add_task fills the failure texts only for failed tasks, so a paused one gets them by hand.
    // The block ends the lock before the command runs, since the command needs it too.
    auto engine = state::lock_engine_state();
    auto* task = engine->find_task("outgoing-5");
    task->error_code = "transport.closed";
    task->error_message = "payload_send";
    task->failure_report = "report";
  }
  ASSERT_FALSE(control_transfer(context_, "outgoing-5", DashboardTransferAction::resume).error);
  const auto task = listed_task("outgoing-5");
  EXPECT_FALSE(task->error_code);
  EXPECT_FALSE(task->error_message);
  EXPECT_FALSE(task->failure_report);
  // One id of 129 characters, one empty, one with a zero byte inside. The explicit length 5 keeps
  // that last one whole; without it the string would end at the zero byte and be just "out".
  for (const std::string& bad : {std::string(129, 'x'), std::string(), std::string("out\0x", 5)}) {
    EXPECT_EQ(control_transfer(context_, bad, DashboardTransferAction::pause).error,
              DashboardErrorCode::transfer_not_controllable);
    EXPECT_EQ(retry_transfer(context_, bad).error, DashboardErrorCode::transfer_not_retryable);
  }
  EXPECT_EQ(control_transfer(nullptr, "outgoing-5", DashboardTransferAction::pause).error,
            DashboardErrorCode::transfer_not_controllable);
}

// The same row goes through pause, resume and cancel, so each command starts from the state the
// one before it stored.
TEST_F(TransferControlTest, StoredTransfersMoveInTheDatabaseToo) {
  store_send(7, "outgoing-7", storage::TransferState::transferring);
  add_task("outgoing-7", state::TransferDirection::send, TransferTaskStatus::transferring);
  ASSERT_FALSE(control_transfer(context_, "outgoing-7", DashboardTransferAction::pause).error);
  EXPECT_EQ(stored_state(7), "paused\n");
  EXPECT_TRUE(logged("CONTROL persist_done transfer_id=outgoing-7 ok=true"));
  ASSERT_FALSE(control_transfer(context_, "outgoing-7", DashboardTransferAction::resume).error);
  // The list and the database use different words after a resume: the task is listed as retrying
  // while its row waits for the peer.
  EXPECT_EQ(stored_state(7), "waiting_for_peer\n");
  ASSERT_FALSE(control_transfer(context_, "outgoing-7", DashboardTransferAction::cancel).error);
  EXPECT_EQ(stored_state(7), "cancelled\n");

  // The database refuses: the task keeps its status.
  store_send(8, "outgoing-8", storage::TransferState::completed);
  add_task("outgoing-8", state::TransferDirection::send, TransferTaskStatus::transferring);
  const std::uint64_t before = current_revision();
  // The listed status is transferring, which may be cancelled, so the rules let this through and
  // the completed row is what stops it. The list must not move ahead of the database.
  const auto refused = control_transfer(context_, "outgoing-8", DashboardTransferAction::cancel);
  EXPECT_EQ(refused.error, DashboardErrorCode::transfer_not_controllable);
  EXPECT_EQ(refused.snapshot.revision, current_revision());
  // Only a lower bound, because the way through the database logs lines of its own before the
  // refusal.
  EXPECT_GT(refused.snapshot.revision, before);
  EXPECT_EQ(listed_task("outgoing-8")->status, TransferTaskStatus::transferring);
  EXPECT_EQ(stored_state(8), "completed\n");
  EXPECT_TRUE(logged("CONTROL persist_done transfer_id=outgoing-8 ok=false"));
}

// The send completed between the status read and the write: it stays
// completed, and the command says it did nothing.
TEST_F(TransferControlTest, ACancelRacingACompletingSendLeavesItCompleted) {
  add_task("outgoing-9", state::TransferDirection::send, TransferTaskStatus::transferring);
  // Runs in the gap between the read and the write. The status was transferring when the rule
  // allowed the cancel, so only a second look at write time can find it completed. No row is
  // stored for this id, so the refusal cannot come from the database.
  control_test_hooks().before_status_write = [](std::string_view id) {
    state::mark_transfer_task_completed(id, 10);
  };
  const auto result = control_transfer(context_, "outgoing-9", DashboardTransferAction::cancel);
  EXPECT_EQ(result.error, DashboardErrorCode::transfer_not_controllable);
  EXPECT_EQ(listed_task("outgoing-9")->status, TransferTaskStatus::completed);
  EXPECT_FALSE(logged("CONTROL applied transfer_id=outgoing-9"));
}

TEST_F(TransferControlTest, CancelOfAFailedSendReleasesWhatItKept) {
  add_task("outgoing-11", state::TransferDirection::send, TransferTaskStatus::failed);
  state::RetainedSendCommand kept;
  kept.selection.push_back({"/tmp/a.bin", "a.bin", 10, false, false, false});
  // A staged package is named so that the cancel has something to release besides the retained
  // copy.
  kept.staged_package = dir_.path() / "staged";
  retain_send(*context_, "outgoing-11", kept);
  // Collects each id it is called with; comparing with a list of one at the end shows that the
  // release ran exactly once.
  std::vector<std::string> released;
  services().release_staged_package =
      [&](state::EngineContext&, std::string_view id, const state::RetainedSendCommand&) {
        released.emplace_back(id);
      };
  ASSERT_FALSE(control_transfer(context_, "outgoing-11", DashboardTransferAction::cancel).error);
  EXPECT_FALSE(context_->retained_sources.with([](auto& map) { return map.contains("outgoing-11"); }));
  EXPECT_EQ(released, std::vector<std::string>{"outgoing-11"});
}

// The loop must see the cancel before its part files go, or it writes them
// again.
TEST_F(TransferControlTest, CancelOfAReceiveStopsTheLoopThenRemovesItsPartFiles) {
  const fs::path root = dir_.path() / "Received";
  // The folder has to exist already, because the stream that writes the part file does not create
  // folders.
  fs::create_directories(root / "photos");
  SeedTransfer seeded;
  seeded.transfer = new_transfer(12, storage::TransferDirection::receive, root.string());
  seeded.files = {{file_record(12, "photos/a.jpg", 10), {}}};
  store(seeded, "incoming-12");
  add_task("incoming-12", state::TransferDirection::receive, TransferTaskStatus::transferring);
  // The part file lies beside its target, named with a leading dot and ".part": photos/a.jpg gives
  // photos/.a.jpg.part.
  const fs::path part = root / "photos" / ".a.jpg.part";
  std::ofstream(part) << "partial";
  std::optional<TransferControlState> byte_at_cleanup;
  // Starts as true, and the control value above starts empty, so the test also fails if the
  // cleanup is not called at all.
  bool part_there_at_cleanup = true;
  // Used as a probe in the middle of the cancel: it notes what has already happened when package
  // removal begins.
  services().remove_transfer_packages = [&](state::EngineContext&, const storage::TransferId&) {
    byte_at_cleanup = control_of("incoming-12");
    part_there_at_cleanup = fs::exists(part);
  };
  ASSERT_FALSE(control_transfer(context_, "incoming-12", DashboardTransferAction::cancel).error);
  // Together the two notes fix the order: first the control entry turns to cancelled, then the
  // part files go, then the packages.
  EXPECT_EQ(byte_at_cleanup, TransferControlState::cancelled);
  EXPECT_FALSE(part_there_at_cleanup);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(stored_state(12), "cancelled\n");
}

TEST_F(TransferControlTest, RetryFromTheRetainedCopyRestartsTheSend) {
  add_task("outgoing-20", state::TransferDirection::send, TransferTaskStatus::failed);
  // The copy is made from a start command, as for a send that once ran. Its single item of 10
  // bytes gives the total expected after the restart.
  retain_send(*context_, "outgoing-20", retained_from_command([] {
                state::StartSendCommand command;
                command.peer_id = "peer-1";
                command.content_kind = 1;
                command.items.push_back({"/tmp/a.bin", "a.bin", 10, false, false, false});
                return command;
              }()));
  const auto result = retry_transfer(context_, "outgoing-20", true);
  ASSERT_FALSE(result.error);
  // Read from the command's snapshot and not from the live list, where the started worker may
  // already have changed the task to failed.
  const auto& task = result.snapshot.transfer_tasks.front();
  EXPECT_EQ(task.status, TransferTaskStatus::retrying);
  // add_task listed 4 verified bytes, so zero shows that the send starts over instead of going on
  // from there.
  EXPECT_EQ(task.verified_bytes, 0u);
  EXPECT_EQ(task.total_bytes, 10u);
  EXPECT_FALSE(task.error_code);
  // The third argument of the retry, true, is kept in the retained copy as link policy 2, so it
  // also holds for a later retry from that copy.
  EXPECT_EQ(context_->retained_sources.with([](auto& map) { return map.at("outgoing-20")->link_policy; }), 2);
  EXPECT_TRUE(logged("CONTROL retry transfer_id=outgoing-20 source=retained ok=true"));
  // No runtime here: the worker that was started fails the send at once.
  EXPECT_EQ(listed_task("outgoing-20")->error_code, "session.not_running");

  // Already retrying: success, nothing changes, nothing is logged.
  add_task("outgoing-21", state::TransferDirection::send, TransferTaskStatus::retrying);
  const std::uint64_t before = current_revision();
  // This task has neither a retained copy nor a stored row, so the success can only come from its
  // status.
  const auto again = retry_transfer(context_, "outgoing-21");
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.snapshot.revision, before);
  EXPECT_FALSE(logged("transfer_id=outgoing-21"));
}

TEST_F(TransferControlTest, RetryWithoutARetainedCopyFallsBackToTheStoredTransfer) {
  store_send(22, "outgoing-22", storage::TransferState::failed);
  // Takes the place of the missing retained copy: together with the stored row it is what the
  // second retry below works from.
  keep_reconnect_record(22);
  add_task("outgoing-22", state::TransferDirection::send, TransferTaskStatus::failed);
  // With a policy nothing is left to apply it to.
  EXPECT_EQ(retry_transfer(context_, "outgoing-22", false).error, DashboardErrorCode::transfer_not_retryable);
  EXPECT_FALSE(logged("transfer_id=outgoing-22"));
  // The refused call used nothing up: the same task, row and reconnect record now carry the retry
  // that names no policy.
  const auto result = retry_transfer(context_, "outgoing-22");
  ASSERT_FALSE(result.error);
  EXPECT_EQ(listed_task("outgoing-22")->status, TransferTaskStatus::retrying);
  EXPECT_EQ(stored_state(22), "waiting_for_peer\n");
  // The control entry must say running again, or a loop picking up the transfer would find an
  // older pause or cancel.
  EXPECT_EQ(control_of("outgoing-22"), TransferControlState::running);
  EXPECT_TRUE(logged("CONTROL retry transfer_id=outgoing-22 source=restored ok=true"));
}

TEST_F(TransferControlTest, RetryRefusalsNameTheirReasonAndLeaveTheDatabaseAlone) {
  // Listed only, with no task id registered for a stored transfer, so there is nothing to go back
  // to: the reason is no_session.
  add_task("outgoing-30", state::TransferDirection::send, TransferTaskStatus::failed);
  EXPECT_EQ(retry_transfer(context_, "outgoing-30").error, DashboardErrorCode::transfer_not_retryable);
  EXPECT_TRUE(logged("CONTROL retry_rejected transfer_id=outgoing-30 reason=no_session"));

  store_send(31, "outgoing-31", storage::TransferState::failed);
  // This time the row is there, but no retained copy and no reconnect record, so the transfer is
  // found and its sources are not. Compare outgoing-22, which differs in the record alone.
  add_task("outgoing-31", state::TransferDirection::send, TransferTaskStatus::failed);
  EXPECT_EQ(retry_transfer(context_, "outgoing-31").error, DashboardErrorCode::transfer_not_retryable);
  EXPECT_TRUE(logged("CONTROL retry_rejected transfer_id=outgoing-31 reason=sources_released"));

  // A failed receive is not retried, and its stored state stays failed.
  SeedTransfer seeded;
  seeded.transfer = new_transfer(32, storage::TransferDirection::receive, dir_.path().string());
  seeded.files = {{file_record(32, "a.bin", 10), {}}};
  seeded.state = storage::TransferState::failed;
  store(seeded, "incoming-32");
  // The record is added so that missing sources cannot explain the refusal; what is left is the
  // direction.
  keep_reconnect_record(32);
  add_task("incoming-32", state::TransferDirection::receive, TransferTaskStatus::failed);
  EXPECT_EQ(retry_transfer(context_, "incoming-32").error, DashboardErrorCode::transfer_not_retryable);
  // A send in this position would now read waiting_for_peer. The stored state stays failed, so the
  // refusal comes before any lasting write.
  EXPECT_EQ(stored_state(32), "failed\n");
  EXPECT_EQ(listed_task("incoming-32")->status, TransferTaskStatus::failed);

  EXPECT_EQ(retry_transfer(nullptr, "outgoing-30").error, DashboardErrorCode::transfer_not_retryable);
}

}  // namespace
}  // namespace tarnuvo::commands
