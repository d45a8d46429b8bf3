#pragma once
// The sender's side of one transfer session: the authenticated connection to
// the target and its peer checks, the stored transfer and the retirement of
// earlier sessions of the same send, the offer and its decision, the
// manifest, the receiver's plan, the payload and the completion. Also the
// stored state changes that sessions make and the wait for a cancel.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/common/stage_error.hpp"
#include "tarnuvo/connections/cancel_notice.hpp"
#include "tarnuvo/connections/routes.hpp"
#include "tarnuvo/send/error.hpp"
#include "tarnuvo/send/sources.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace tarnuvo::send {

inline constexpr Duration kDecisionWait{305, 0};
inline constexpr Duration kReceivePlanWait{900, 0};
// How long a cancel notice that the session's connection did not confirm
// may take over a new connection.
inline constexpr std::chrono::milliseconds kCancelNoticeReconnectLimit{15000};

// What preparation made of a send command, lent to each session attempt.
struct PreparedSend {
  std::vector<ManifestRecord> records;  // manifest order, folders included
  std::optional<std::string> text_preview;
  std::uint64_t total_bytes = 0;
  bool is_text = false;
  bool is_clipboard = false;
  std::uint8_t send_type = 0;
  // The sources as the preparation left them open, for the payload.
  std::shared_ptr<KeptSources> kept;
};

// --- stored state ---------------------------------------------------------

// Stores the transfer's new state with its code, the task's counters carried
// along; removes the send's staged packages once it is completed or
// cancelled. A storage failure is a "persistence" error with its code.
Result<void, StageError> persist_transfer_transition(state::EngineContext& context,
                                                     const storage::TransferId& transfer_id,
                                                     storage::TransferState to, std::optional<std::string> code);

// The latest stored session of the task `transfer_id` becomes failed with
// `code`; nothing happens when it has none, and a storage failure is dropped.
void persist_send_failure(state::EngineContext& context, std::string_view transfer_id, std::string_view code);

struct OfferSummary {
  std::optional<std::string> text_preview;
  std::uint64_t total_bytes = 0;
  bool is_text = false;
  bool is_clipboard = false;
  std::uint8_t send_type = 0;
};

// Stores the peer and the new transfer (state preparing, the session id as
// its transfer id and session id) with its file rows; a file without a
// source ("session.file_source_missing") or the storage code otherwise.
Result<void, SendError> persist_outgoing_transfer(state::EngineContext& context, const Bytes32& peer_device_id,
                                                  const Bytes32& peer_public_key, std::string_view peer_name,
                                                  const storage::SessionId& session_id,
                                                  const storage::Digest& manifest_digest,
                                                  const OfferSummary& summary,
                                                  const std::vector<ManifestRecord>& records);

// Registers the session under the task and retires the task's earlier
// sessions: their registry entries go, their rows go when they are finished.
void supersede_earlier_sessions(state::EngineContext& context, std::string_view transfer_id,
                                const storage::SessionId& session_id);

// Completes once the transfer's control state is cancelled.
asio::awaitable<void> wait_for_transfer_cancel(std::shared_ptr<state::EngineContext> context,
                                               std::string transfer_id);

// --- the session ----------------------------------------------------------

// What a resume query names of the files among the records, in order.
std::vector<protocol::ResumeFile> build_resume_files(const std::vector<ManifestRecord>& records);

// The manifest message of a record.
protocol::FileEntry manifest_file_entry(const ManifestRecord& record);

// The manifest digest of the records in manifest order.
storage::Digest send_manifest_digest(const std::vector<ManifestRecord>& records);

// The last "/"-separated part of the first record's path; empty without one.
std::string derive_primary_file_name(const std::vector<ManifestRecord>& records);

// The files the plan's bitmap skips, or "session.receive_plan_mismatch" for a
// plan of another length or one that skips a folder or an empty file.
Result<std::set<FileId>, SendError> skipped_by_plan(const std::vector<ManifestRecord>& records,
                                                    const protocol::ReceivePlan& plan);

struct SendSessionInput {
  async::TaskScope scope;
  std::shared_ptr<state::EngineContext> context;
  std::string transfer_id;
  std::string target;  // the device's key in the route table
  const PreparedSend* prepared = nullptr;
  // The connector of the session; empty: the engine's session settings.
  std::optional<transport::TransportConnector> connector;
  connections::RouteOptions route;
  // The cancel notice's limits and the pause between its reconnect
  // attempts; tests shrink them.
  connections::EchoLimits echo;
  std::chrono::milliseconds notice_pause{1000};
};

// The authenticated, checked connection to the target, or the failure.
asio::awaitable<Result<connections::AuthenticatedConnection, StageError>> connect_send_session(SendSessionInput input);

// One session of the transfer, from the connection to the stored completion.
asio::awaitable<Result<void, StageError>> run_send_session(SendSessionInput input);

}  // namespace tarnuvo::send
