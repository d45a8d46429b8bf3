#pragma once
// The send task: one outgoing transfer from an accepted send command to its
// end. It prepares the selection (manifest, text preview, size limits), runs
// send sessions until one ends other than with an unready receiver (for at
// most 300 s), and turns the result into engine state, a stored state and
// the release or retention of the send's sources.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/connections/cancel_notice.hpp"
#include "tarnuvo/connections/routes.hpp"
#include "tarnuvo/send/error.hpp"
#include "tarnuvo/send/session.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/interface.hpp"

namespace tarnuvo::send {

// Largest file, and largest send, in bytes (16 TiB); a clipboard image is at
// most 32 MiB.
inline constexpr std::uint64_t kMaxSendBytes = 1ull << 44;
inline constexpr std::uint64_t kMaxClipboardBytes = 32ull * 1024 * 1024;

// The waits of the task; tests shrink them and bring their own connector.
struct SendTaskOptions {
  std::chrono::nanoseconds receiver_wait_limit = std::chrono::seconds(300);
  std::chrono::nanoseconds receiver_retry_pause = std::chrono::seconds(3);
  connections::RouteOptions route;
  std::optional<transport::TransportConnector> connector;
  // The cancel notice's limits and reconnect pause.
  connections::EchoLimits echo;
  std::chrono::milliseconds notice_pause{1000};
  // Sources kept open from their hashing to their send.
  std::size_t kept_sources = kKeptSourceLimit;
};

// True when any item's path is a lease token (by its prefix alone).
bool selection_has_leases(const state::StartSendCommand& command);

// The sources of the manifest checked against the size limits and the
// clipboard rule; the send's total bytes, or the first failure.
Result<std::uint64_t, SendError> check_send_sizes(const std::vector<ManifestRecord>& records, bool is_text,
                                                  bool is_clipboard);

// The whole task; it reports only through the engine state, the stored
// transfer and diagnostics lines.
asio::awaitable<void> send_transfer_task(async::TaskScope scope, std::string transfer_id,
                                         state::StartSendCommand command,
                                         std::shared_ptr<state::EngineContext> context, bool native_leases,
                                         SendTaskOptions options);

// Starts the task on the engine runtime and leaves it to run; without a
// running runtime the transfer fails with "session.not_running" and a
// selection of leases gives them back.
void spawn_send_task(std::shared_ptr<state::EngineContext> context, std::string transfer_id,
                     state::StartSendCommand command, SendTaskOptions options = {});

}  // namespace tarnuvo::send
