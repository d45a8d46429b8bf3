#pragma once
// Telling the receiver that the sender cancelled a transfer, and proving it
// arrived: the notice on the session's own connection and the echo the
// receiver sends back; the delivery over a fresh connection when that
// exchange did not confirm it; and the back-off of reconnect attempts.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/connections/routes.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace tarnuvo::connections {

// How one notice-and-echo exchange ended.
enum class EchoOutcome { echoed, peer_error, disconnected, too_many_messages, echo_timeout, send_failed };
std::string_view echo_outcome_text(EchoOutcome outcome);

// The limits of one exchange; tests shrink them.
struct EchoLimits {
  std::chrono::milliseconds send{2000};
  std::chrono::milliseconds echo{10000};
  std::chrono::milliseconds close{2000};
  int max_messages = 29;
};

// The cancel notice: an ErrorDetail "transfer.cancelled", not retryable.
protocol::ErrorDetail cancel_notice_detail();

// Sends the notice, waits for its echo, closes the connection (in every
// case) and logs "SEND cancel_notice transfer_id=.. path=.. outcome=..".
// `path` names the connection: "initial", "resume" or "reconnect".
asio::awaitable<EchoOutcome> cancel_notice_exchange(transport::TlsConnection& connection,
                                                    protocol::SessionState& state, MessageSequence& sequence,
                                                    std::string transfer_id, std::string path,
                                                    async::Timers timers, EchoLimits limits = {});

// True exactly when the peer echoed the notice.
asio::awaitable<bool> send_cancel_and_await_echo(transport::TlsConnection& connection,
                                                 protocol::SessionState& state, MessageSequence& sequence,
                                                 std::string transfer_id, std::string path,
                                                 async::Timers timers, EchoLimits limits = {});

// The input of a delivery over a fresh connection.
struct CancelNoticeRequest {
  std::chrono::milliseconds deadline{15000};
  std::shared_ptr<state::EngineContext> context;
  ResumeTarget target;
  transport::TransportConnector settings;
  std::string reason;  // logged only
  // The receiver's key in the route table; absent: found by device id.
  std::optional<std::string> route_key;
  RouteOptions route;                    // the dials; tests shrink them
  std::chrono::milliseconds pause{1000};  // between attempts, cut by a route change
  EchoLimits echo;
};

// Within the deadline: finds the route, connects, authenticates the
// receiver, reopens the transfer with a resume query and runs the exchange
// ("reconnect"); retries transient failures. Logs one summary line
// "SEND cancel_notice_reconnect ..." and answers whether it was echoed.
asio::awaitable<bool> cancel_notice_reconnect(async::TaskScope scope, CancelNoticeRequest request);

// The target of an outgoing transfer restored from storage: labelled
// "recovered-" and its session id, its stored files in stored order.
ResumeTarget restored_resume_target(const state::RecoveredTransfer& restored);

// Tells the receiver of a restored outgoing transfer, cancelled before its
// resume started, that it was cancelled: within `deadline`, over a new
// connection, reason "restored". Sends nothing when the engine's session
// settings cannot be made.
asio::awaitable<void> notify_restored_cancel(async::TaskScope scope, std::shared_ptr<state::EngineContext> context,
                                             state::RecoveredTransfer restored,
                                             std::chrono::milliseconds deadline = std::chrono::seconds(60));

// The key of the first route, in key order, that names `device_id` (as the
// id or as its device id text).
std::optional<std::string> route_key_for_device(state::EngineContext& context, const Bytes32& device_id);

// The back-off of reconnect attempts; the owner seeds the generator.
struct ReconnectBackoff {
  std::uint64_t attempt = 0;
  std::uint64_t generator = 0;
  std::uint64_t route_generation = 0;
};

// The next pause: 200 ms rising to 10 s by attempt, with +-20 % jitter,
// within 1 ms .. 10 s.
std::chrono::milliseconds next_reconnect_delay(ReconnectBackoff& backoff);

}  // namespace tarnuvo::connections
