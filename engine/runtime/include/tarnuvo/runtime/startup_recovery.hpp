#pragma once
// Start-up recovery of interrupted transfers: the reconciled transfers shown
// as tasks under their recovery label, their control states, and the sends
// kept pending until their peer can be reached again.
#include <array>
#include <map>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/transport/connection.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/runtime/error.hpp"
#include "tarnuvo/runtime/startup_reconciliation.hpp"

namespace tarnuvo::runtime {

class TransferDetailsSession;

inline constexpr std::string_view kRecoveredLabelPrefix = "recovered-";
inline constexpr std::string_view kStartupReconciliationStage = "startup_reconciliation";
inline constexpr std::string_view kStartupRecoverySentence = "Startup recovery stopped safely. Stable engine code: ";
inline constexpr std::string_view kStartupResumeStage = "startup_resume";

// One file of a resumed send as the stored transfer describes it.
struct ResumeSource {
  std::string relative_path;
  // A file path, or a platform URI text ("content://...", "ios-scoped:v1:...").
  std::string source;
  bool is_platform_uri = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::array<std::uint8_t, 16> file_id{};
  std::optional<std::array<std::uint8_t, 32>> expected_hash;
  bool operator==(const ResumeSource&) const = default;
};

// "recovered-" followed by the session id in lowercase hex.
std::string recovered_label(const state::SessionId& session_id);

// "recovery.source_permission" for a file without a usable locator.
Result<ResumeSource, EngineError> resume_source_from_file(const storage::TransferFileRecord& file);

// The task shown for a recovered transfer.
state::TransferTask recovered_transfer_task(const state::RecoveredTransfer& recovered);

// The control state and task status given at registration.
state::TransferControlState recovered_control_state(RecoveryDisposition disposition);
state::TransferTaskStatus recovered_task_status(RecoveryDisposition disposition);

// The three context registries that recovery fills.
struct RecoveryRegistries {
  std::map<state::SessionId, std::string> session_task_ids;
  std::map<std::string, state::TransferControlState> transfer_controls;
  std::map<state::SessionId, std::shared_ptr<state::RecoveredTransfer>> pending_recovered_sends;
};

// Logs a RECOVERY line per transfer with a code and fills the registries
// (session ids, control states and pending sends), in list order; a later
// entry with the same key replaces an earlier one.
void register_recovered_transfers(RecoveryRegistries& registries, const std::vector<state::RecoveredTransfer>& recovered);

// The same into a context's registries.
void register_recovered_transfers(state::EngineContext& context, const std::vector<state::RecoveredTransfer>& recovered);

// What the resume of one recovered send hands to the sending side.
struct StartupResume {
  std::shared_ptr<state::EngineContext> context;
  std::string task_id;
  transport::TransportConnector settings;
  std::string target_id;
  state::SessionId session_id{};
  storage::DeviceId peer_device_id{};
  storage::Digest manifest_hash{};
  std::uint64_t total_bytes = 0;
  std::vector<ResumeSource> sources;
  // The transfer's detail tracker, owned by whoever awaits the resume; null
  // when the engine keeps no details. The resume sets its peer once
  // authenticated, applies the receiver's resume map to it
  // (`restore_progress`) and reports its progress into it; the owner makes
  // the final publication.
  TransferDetailsSession* details = nullptr;
};

// One pass over the pending recovered sends: each whose control state is
// Running and whose peer has a target id is taken out and started as a task
// of its own on the engine runtime; the pass waits for none of them. While
// the sending side offers no resume, or the engine runtime is not running,
// nothing is taken out.
void resume_pending_recovered_sends(const std::shared_ptr<state::EngineContext>& context);

// The start-up resume of one recovered send: the session settings, the
// sources, the resume itself; a success completes the task and stores
// completed, a cancellation changes nothing more, any other failure puts
// the send back as Dormant, records the failure and stores failed.
asio::awaitable<void> run_startup_resume(std::shared_ptr<state::EngineContext> context,
                                         state::RecoveredTransfer record, std::string target_id);

}  // namespace tarnuvo::runtime
