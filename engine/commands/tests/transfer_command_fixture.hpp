/*
 * Gives the transfer command tests a known starting point and a way to see what a command did. The
 * free helpers lock the process-wide engine state for one short step, or read a dashboard
 * snapshot, and hand back copies. LocalEngineTest builds a context over a temporary engine and
 * seeds stored transfers into its database; LoopbackCommandTest adds a listed receiver and bounded
 * waiting to the send fixture. Engine state and test hooks outlive a single test, so set-up
 * empties the lists and tear-down resets the hooks.
 */
#pragma once
// Fixtures of the transfer command tests: an engine of its own with a
// database and trust file (no runtime), the engine state emptied between
// tests, and the two engines joined over loopback for sends end to end.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../connections/tests/handshake_support.hpp"
#include "../../send/tests/send_session_fixture.hpp"
#include "runtime_fixture.hpp"
#include "services_env.hpp"
#include "tarnuvo/commands/transfer_commands.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/retained_send.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::commands::testing {

namespace fs = std::filesystem;

// Empties what the tests read from the process-wide engine state.
inline void clear_engine_state() {
  // The lock is held until the function returns, so the lists are emptied in one step. The
  // revision is not reset, so tests compare it with a value read beforehand and not with a fixed
  // number.
  auto engine = state::lock_engine_state();
  engine->devices.clear();
  engine->incoming_offers.clear();
  engine->conflict_requests.clear();
  engine->transfer_tasks.clear();
  engine->transfer_rates.clear();
  engine->diagnostic_lines.clear();
  engine->blocked_devices.clear();
}

// Appends without looking for the id, so listing a device twice gives two entries.
inline void list_device(const std::string& id, const std::string& name, bool reachable,
                        const std::string& identity = {}) {
  auto engine = state::lock_engine_state();
  state::DashboardDevice device;
  device.id = id;
  device.name = name;
  device.reachable = reachable;
  device.identity = identity;
  engine->devices.push_back(std::move(device));
}

inline std::uint64_t current_revision() { return state::lock_engine_state()->revision; }

// Returns a copy, because find_task points into state that is guarded only while the lock is held.
// None means the task is not listed.
inline std::optional<state::TransferTask> listed_task(const std::string& id) {
  auto engine = state::lock_engine_state();
  if (const auto* task = engine->find_task(id)) return *task;
  return std::nullopt;
}

// Lists a task without storing a transfer, so the list and the database can be set up to differ. 4
// of 10 bytes are verified so that a reset to zero can be seen.
inline void add_task(const std::string& id, state::TransferDirection direction, state::TransferTaskStatus status) {
  state::TransferTask task;
  task.transfer_id = id;
  task.direction = direction;
  task.status = status;
  task.total_bytes = 10;
  task.verified_bytes = 4;
  if (status == state::TransferTaskStatus::failed) {
    task.error_code = "transport.closed";
    task.error_message = "payload_send";
    task.failure_report = "report";
  }
  auto engine = state::lock_engine_state();
  // New tasks go to the front, so the one added last is found with front().
  engine->transfer_tasks.insert(engine->transfer_tasks.begin(), std::move(task));
}

// Looks for a substring: "outgoing-1" would also match a line about "outgoing-11". When a test
// expects a line to be absent, no other id it uses may begin with the same text.
inline bool logged(std::string_view text) {
  for (const auto& line : state::dashboard_snapshot().diagnostic_lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
inline std::size_t logged_count(std::string_view text) {
  std::size_t count = 0;
  for (const auto& line : state::dashboard_snapshot().diagnostic_lines) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

// An engine with its own folder, database and trust file and no runtime.
class LocalEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_engine_state();
    engine_ = std::make_unique<connections::testing::TestEngine>(
        connections::testing::TestEngine::open(dir_.path() / "engine"));
    state::EngineContextSetup setup;
    // 32 hex digits stand for the first 16 bytes of the device id.
    setup.local_device_id = to_hex(engine_->identity.device_id()).substr(0, 32);
    setup.initial_display_name = "Local";
    setup.support_directory = engine_->dir;
    setup.receive_directory = dir_.path() / "Received";
    setup.identity = std::make_shared<const identity::DeviceIdentity>(engine_->identity);
    // The context works on the engine's own database, so rows written by store() are the ones the
    // commands find.
    setup.database = engine_->database;
    setup.trust_store = engine_->trust;
    setup.env = env_;
    context_ = std::make_shared<state::EngineContext>(std::move(setup));
  }
  void TearDown() override {
    // The hooks do not belong to the fixture. One left set would run in a later test, with
    // references to locals that are gone.
    control_test_hooks() = {};
    cache_test_hooks() = {};
  }

  // Stores a transfer and registers its task id, as a session does.
  void store(const runtime::testing::SeedTransfer& seeded, const std::string& task_id) {
    engine_->database->with([&](storage::Connection& connection) { runtime::testing::seed(connection, seeded); });
    // This entry leads from a task id to its stored transfer. Without it a command knows only the
    // listed task and leaves the database alone.
    context_->session_task_ids.with([&](auto& ids) { ids[seeded.transfer.transfer_id] = task_id; });
  }

  // The answer keeps the line end of the query output, so callers compare with "paused\n" and not
  // "paused".
  std::string stored_state(std::uint8_t seed) {
    return send::testing::sqlite_of(engine_->dir, "SELECT state FROM transfers WHERE transfer_id=" +
                                                      runtime::testing::hex_literal(runtime::testing::id16(seed)) + ";");
  }

  runtime::EngineServices& services() { return *env_->services; }

  // Declared first and so destroyed last, after the engine and context that work in this folder.
  tarnuvo::testing::TempDir dir_;
  std::unique_ptr<connections::testing::TestEngine> engine_;
  std::shared_ptr<state::EngineEnv> env_ = runtime::testing::services_env();
  std::shared_ptr<state::EngineContext> context_;
};

// The sending and the receiving engine over loopback; the commands run
// against either context.
class LoopbackCommandTest : public send::testing::SendFixture {
 protected:
  void SetUp() override {
    SendFixture::SetUp();
    // Comes after the base set-up, to drop what that may have listed, and before list_device,
    // whose entry it would otherwise remove.
    clear_engine_state();
    send_worker_settings_in(services()).options = quick();
    list_device(target(), "Receiver", true);
  }
  void TearDown() override {
    control_test_hooks() = {};
    SendFixture::TearDown();
  }

  // Waits (bounded) for a task to reach `status`.
  static bool reaches(const std::string& id, state::TransferTaskStatus status,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // A task that is not listed counts as not there yet, so the wait goes on until the limit. A
    // status that passes between two looks can be missed; wait for one that lasts.
    bool reached = false;
    connections::testing::eventually([&] {
      auto task = listed_task(id);
      reached = task && task->status == status;
      return reached;
    }, limit);
    return reached;
  }
};

}  // namespace tarnuvo::commands::testing
