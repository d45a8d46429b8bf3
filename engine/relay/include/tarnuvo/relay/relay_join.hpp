#pragma once
// One attempt to join a relay as its client: dial its addresses, run the
// session handshake, register (with the join code when there is one) and
// wait for the relay's acknowledgement. On success the registered
// connection is handed over open; every failure answers relayUnavailable,
// except a relay without the relay capability (relayNotSupported).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/connections/handshake.hpp"
#include "tarnuvo/identity/socket_address.hpp"
#include "tarnuvo/relay/relay_state.hpp"
#include "tarnuvo/state/interface.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/transport/connection.hpp"

namespace tarnuvo::relay {

// The whole attempt, closes included.
inline constexpr std::chrono::seconds kJoinAttemptLimit{8};
// The wait for the acknowledgement (the attempt's limit ends it first).
inline constexpr Duration kJoinAckTimeout{10, 0};

// What one attempt is told.
struct RelayJoinRequest {
  std::optional<std::string> join_code;  // absent: the registration carries none
  std::vector<identity::SocketAddress> candidates;
  connections::ExpectedPeer expected;  // what the relay must prove
};

// A registered connection and what it told about the relay. Dropping it
// closes the connection.
struct RelayJoinOutcome {
  Bytes32 relay_device_id{};
  std::string relay_display_name;
  std::vector<RelayPeer> peers;  // of the acknowledgement, 32-byte ids only
  std::optional<transport::TlsReadHalf> reader;
  std::optional<transport::TlsWriteHalf> writer;
  protocol::SessionState state;
  connections::MessageSequence sequence;  // carries the session id
  identity::SocketAddress answering_address;
};

// The attempt's limit ran out first.
struct RelayJoinExpired {
  bool operator==(const RelayJoinExpired&) const = default;
};

using RelayJoinAnswer = std::variant<RelayJoinOutcome, state::DashboardErrorCode, RelayJoinExpired>;

// One attempt as a task of `scope` (its dial attempts are children of it).
asio::awaitable<Result<RelayJoinOutcome, state::DashboardErrorCode>> attempt_relay_join(
    async::TaskScope scope, std::shared_ptr<state::EngineContext> context, RelayJoinRequest request);

// Runs one attempt on `runtime` and blocks the calling thread until it ends
// or `kJoinAttemptLimit` passed on the runtime's timers (a real-time guard
// a second later ends it too). relayUnavailable at once on a runtime thread
// or without a running runtime. An outcome that arrives after the limit is
// dropped, which closes its connection.
RelayJoinAnswer run_relay_join_blocking(const async::RuntimeHandle& runtime,
                                        std::shared_ptr<state::EngineContext> context, RelayJoinRequest request);

}  // namespace tarnuvo::relay
