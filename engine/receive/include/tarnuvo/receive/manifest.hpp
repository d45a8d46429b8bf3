#pragma once
// The step between an accepted offer and its payload: read the manifest and
// check it against the offer and its digest, plan every destination (asking
// the user about name conflicts), store the transfer, tell the sender which
// files it may leave out, wait while the transfer is held, and receive the
// payload. The manifest, the planning and the plan together have one budget
// that ends before the sender stops waiting for the plan: no question to the
// user waits past it, and a step that ends after it ends the reception.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/stage_error.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/protocol/messages.hpp"
#include "tarnuvo/receive/error.hpp"
#include "tarnuvo/receive/payload.hpp"
#include "tarnuvo/receive/plan.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/decisions.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace tarnuvo::receive {

inline constexpr std::uint64_t kMaxManifestEntries = 100000;
// The code a transfer fails with when its sender cancelled it.
inline constexpr std::string_view kPeerCancelledCode = "transfer.peer_cancelled";
inline constexpr std::uint64_t kMaxEntryBytes = 1ull << 44;
inline constexpr std::uint64_t kMaxTextBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxClipboardBytes = 32 * 1024 * 1024;
// One conflict question waits this long for its answer.
inline constexpr std::chrono::seconds kConflictDecisionLimit{300};
// Manifest, planning and plan, from the accepted offer on; the sender waits
// 900 s for the plan.
inline constexpr std::chrono::seconds kPlanBudget{870};

// What the incoming session lends to the step (pointers borrowed for the call).
struct ManifestSession {
  std::shared_ptr<state::EngineContext> context;
  async::RuntimeHandle runtime;
  transport::TlsConnection* connection = nullptr;
  protocol::SessionState* session_state = nullptr;
  connections::MessageSequence* sequence = nullptr;
  protocol::TransferOffer offer;
  std::string transfer_id;  // the offer id, naming the task
  std::filesystem::path destination;
  state::DashboardConflictPolicy policy = state::DashboardConflictPolicy::ask;
  Bytes32 peer_device_id{};
  Bytes32 peer_public_key{};
  std::string peer_name;
  connections::SessionId session_id{};
  std::uint8_t send_type = 1;
  std::optional<std::string> text_preview;
  bool receive_plan_supported = false;
  bool watch_peer = false;  // a peer that waits silently for the plan: its close withdraws a question
  std::string peer_platform;  // the platform label the peer announced
  // Receives the transfer's detail tracker once the plan is stored (left
  // empty when the engine keeps no details); the reception reports into it
  // and the session makes its final publication.
  std::unique_ptr<runtime::TransferDetailsSession>* details = nullptr;
};

// The detail tracker's files of a planned manifest, in manifest order: what
// the plan already holds of each (a file it skips or holds whole is
// finished, a reopened one holds its checkpoint).
std::vector<runtime::DetailSourceFile> detail_files_of_plan(const std::vector<protocol::FileEntry>& entries,
                                                            const PlanMap& plan);

// Reads ManifestBegin, the entries and ManifestEnd and checks them against
// the offer and the digest computed over the entries.
asio::awaitable<Result<std::vector<protocol::FileEntry>, ReceiveError>> read_manifest(
    transport::TlsConnection& connection, protocol::SessionState& state, protocol::TransferOffer offer);

// `receive_payload` with the transfer's rates kept truthful: the bytes the
// plan already holds are marked present (progress, not speed), and while the
// payload runs a stalled transfer's live rate falls to 0.
asio::awaitable<Result<void, ReceiveError>> receive_watched_payload(PayloadContext context, PlanMap plan);

// Removes the part files a transfer left when the sender cancelled it:
// nothing can resume it. Only hidden part files recorded for its files, only
// inside its destination root (the guarded removal); failures are logged.
void remove_cancelled_part_files(state::EngineContext& context, const connections::SessionId& session_id);

// The number of file entries (folders are not counted).
std::uint64_t manifest_file_count(const std::vector<protocol::FileEntry>& entries);

// The last "/" component of the first entry's path.
std::string manifest_primary_name(const std::vector<protocol::FileEntry>& entries);

// Bit i of the ReceivePlan's bitmap (bit i mod 8 of byte i div 8) is set for
// each entry i that is a file planned as skipped with a size above zero;
// those files are marked complete.
protocol::Bytes skipped_entries_bitmap(const std::vector<protocol::FileEntry>& entries, PlanMap& plan);

// The planned-file map of a checked manifest: entries checked, planned in
// batches, conflicts put to the user one at a time, folders created.
struct DestinationRequest {
  std::shared_ptr<state::EngineContext> context;
  async::RuntimeHandle runtime;
  std::vector<protocol::FileEntry> entries;
  std::filesystem::path destination;
  state::DashboardConflictPolicy policy = state::DashboardConflictPolicy::ask;
  bool text_or_clipboard = false;
  std::string transfer_id;
  transport::TlsConnection* watched = nullptr;  // when set, its close ends a question
  std::optional<Clock::SteadyTime> budget_end;   // no question waits past it
};
asio::awaitable<Result<PlanMap, ReceiveError>> prepare_destinations(DestinationRequest request);

// The whole step, from the first manifest message to the payload's end.
asio::awaitable<Result<void, StageError>> receive_manifest(ManifestSession session);

// Conversions between the three forms of the conflict policy.
files::ConflictPolicy to_files_policy(state::DashboardConflictPolicy policy);
state::DashboardConflictPolicy to_dashboard_policy(files::ConflictPolicy policy);
protocol::ConflictPolicy to_wire_policy(state::DashboardConflictPolicy policy);
std::string_view policy_word(state::DashboardConflictPolicy policy);

}  // namespace tarnuvo::receive
