#pragma once
// The shape every state-changing command shares: checks without the state,
// the engine-context check, the change under the one state lock with the
// revision raised once, the snapshot copied before the lock is released,
// publication after it, and the copy returned with the command's code.
#include <optional>
#include <string_view>

#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/interface.hpp"

namespace tarnuvo::state {

// What a command's change reports while it holds the state lock.
struct CommandChange {
  bool changed = false;  // raise the revision once and publish the copy
  std::optional<DashboardErrorCode> error;
  bool publish_unchanged = false;  // publish the copy even without a change
};

// Takes the lock, runs `change` (CommandChange(EngineState&)), raises the
// revision when it changed something, copies the snapshot, releases the lock
// and publishes the copy when asked; returns the copy with the code.
template <class F>
DashboardCommandResult run_state_command(F&& change) {
  auto state = lock_engine_state();
  const CommandChange outcome = change(*state);
  if (outcome.changed) raise_revision(*state);
  DashboardCommandResult result{snapshot_from_state(*state), outcome.error};
  state.unlock();
  if (outcome.changed || outcome.publish_unchanged) publish_snapshot(result.snapshot);
  return result;
}

// A command's early answer: the current state unchanged with `code`,
// published only when `publish` (only `unblock_device` publishes without an
// engine context).
DashboardCommandResult unchanged_command_result(DashboardErrorCode code, bool publish = false);

// The code each command answers when no engine context is installed, by the
// command's interface name; none for a name that is not such a command.
std::optional<DashboardErrorCode> not_initialized_code(std::string_view command);

// The command's answer without an engine context: its code from the table
// above with the current (empty) state; `unblock_device` also publishes.
std::optional<DashboardCommandResult> not_initialized_result(std::string_view command);

}  // namespace tarnuvo::state
