/*
 * Checks that a state command raises the revision and publishes once per call, that a refused
 * command does neither, and that the revision stops at its maximum. It also checks which error a
 * command answers before the engine is initialised. The engine state is shared by the whole
 * process, so the tests compare with values read beforehand and put back what they change.
 */
#include "tarnuvo/state/command_result.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "fake_sink.hpp"
#include "state_fixture.hpp"

namespace tarnuvo::state {
namespace {

TEST(CommandResult, ChangeRaisesRevisionOnceAndPublishesTheCopyTakenUnderTheLock) {
  auto sink = std::make_shared<testing::RecordingSink>();
  watch_dashboard(sink);
  const std::uint64_t before = testing::revision();
  // Counted after the watcher is added, so anything the sink receives on joining is not taken for
  // the command's item.
  const std::size_t items_before = sink->count();
  const std::string name = dashboard_snapshot().local_display_name;
  // Two changes in one holding of the lock.
  auto result = run_state_command([](EngineState& state) {
    state.local_display_name = "one";
    state.local_display_name += " two";
    return CommandChange{true, std::nullopt, false};
  });
  EXPECT_EQ(result.snapshot.revision, before + 1);
  EXPECT_FALSE(result.error);
  // An assertion that ends the test, because the next line reads the last item and needs one to
  // exist.
  ASSERT_EQ(sink->count(), items_before + 1);
  EXPECT_EQ(sink->revisions().back(), before + 1);

  // A refusal before any change answers the revision unchanged and publishes nothing.
  auto refused = run_state_command([](EngineState&) {
    return CommandChange{false, DashboardErrorCode::peer_unavailable, false};
  });
  EXPECT_EQ(refused.snapshot.revision, before + 1);
  EXPECT_EQ(refused.error, DashboardErrorCode::peer_unavailable);
  // The count is still the one from the first command, so the refusal reached no watcher.
  EXPECT_EQ(sink->count(), items_before + 1);
  sink->refuse = true;
  run_state_command([&](EngineState& state) {  // drops the watcher
    state.local_display_name = name;
    return CommandChange{true};
  });
}

TEST(CommandResult, RevisionAtItsLargestValueStaysThereAndContentStillChanges) {
  std::uint64_t saved_revision = 0;
  {
    // The inner block releases the lock before the calls below need the state.
    auto state = lock_engine_state();
    saved_revision = state->revision;
    state->revision = kMaxRevision;
  }
  const std::string name = dashboard_snapshot().local_display_name;
  auto result = run_state_command([](EngineState& state) {
    state.local_display_name = "after the top";
    return CommandChange{true};
  });
  // The revision stays put although the command reports a change, and the new name below shows
  // that the change itself went through.
  EXPECT_EQ(result.snapshot.revision, kMaxRevision);
  EXPECT_EQ(result.snapshot.local_display_name, "after the top");
  // The old revision is written back directly, as a command could not lower it.
  auto state = lock_engine_state();
  state->local_display_name = name;
  state->revision = saved_revision;
}

TEST(CommandResult, EachCommandHasItsNotInitialisedCode) {
  struct Case {
    std::string_view command;
    DashboardErrorCode code;
  };
  const Case cases[] = {
      {"start_send", DashboardErrorCode::peer_unavailable},
      {"retry_transfer_with_link_policy", DashboardErrorCode::transfer_not_retryable},
      {"delete_transfer_record", DashboardErrorCode::transfer_not_controllable},
      {"decide_incoming", DashboardErrorCode::offer_unavailable},
      {"decide_conflict", DashboardErrorCode::conflict_unavailable},
      {"unblock_device", DashboardErrorCode::unblock_unavailable},
      {"add_fallback_connection", DashboardErrorCode::invalid_connection},
      {"set_auto_receive_rule", DashboardErrorCode::auto_receive_unavailable},
      {"update_local_device_display_name", DashboardErrorCode::device_name_unavailable},
      {"revoke_relay_client", DashboardErrorCode::relay_unavailable},
  };
  for (const auto& c : cases) {
    auto result = not_initialized_result(c.command);
    // Stops the test before an empty result is dereferenced, and names the command that had none.
    ASSERT_TRUE(result) << c.command;
    EXPECT_EQ(result->error, c.code) << c.command;
  }
  // These two have no code of their own, so the lookup comes back empty.
  EXPECT_FALSE(not_initialized_code("refresh_dashboard"));
  EXPECT_FALSE(not_initialized_code("engine_version"));
}

}  // namespace
}  // namespace tarnuvo::state
