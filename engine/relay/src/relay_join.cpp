/*
 * Registers this device as a client of another device's relay: it dials the candidate addresses,
 * runs the client handshake, checks that the peer offers a relay, sends a registration and waits
 * for the acknowledgement. The steps share one TLS connection, and the session state and sequence
 * from the handshake are carried through them and handed to the caller with the split stream, so
 * later envelopes continue from there. A blocking entry point runs the attempt as a runtime task
 * under a time limit and tells an expired attempt from a failed one.
 */
#include "tarnuvo/relay/relay_join.hpp"

#include <utility>

#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/connections/dial.hpp"
#include "tarnuvo/connections/engine_handshake.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/transport/framed_io.hpp"

namespace tarnuvo::relay {

namespace {

using state::DashboardErrorCode;
using JoinResult = Result<RelayJoinOutcome, DashboardErrorCode>;

constexpr std::uint32_t kRelayRegisterType = 17;
constexpr std::string_view kRegisterPlatform = "linux";

// Returns a copy made under the lock, so the name can be used after the lock is released.
std::string current_display_name(state::EngineContext& context) {
  return context.display_name.with([](const std::string& name) { return name; });
}

}  // namespace

// Each failure comes back as relay_unavailable, except a peer that offers no relay, which has its
// own code. Only the acknowledgement gets a time limit here; the limit on the whole attempt is set
// by run_relay_join_blocking.
asio::awaitable<JoinResult> attempt_relay_join(async::TaskScope scope, std::shared_ptr<state::EngineContext> context,
                                               RelayJoinRequest request) {
  const DashboardErrorCode unavailable = DashboardErrorCode::relay_unavailable;
  connections::SessionResult<transport::TransportConnector> settings =
      connections::session_client_tls_settings(*context);
  if (!settings) co_return fail(unavailable);
  if (request.candidates.empty()) co_return fail(unavailable);

  auto dialing = connections::dial_candidates(scope, request.candidates, *settings);
  Result<transport::TlsConnection, connections::DialFailure> dialed = co_await std::move(dialing);
  if (!dialed) co_return fail(unavailable);
  transport::TlsConnection connection = std::move(*dialed);
  // Read now because the connection is moved away at the end. It records which candidate answered.
  const identity::SocketAddress answering = connections::from_endpoint(connection.peer_address());

  // A failed handshake only drops the connection.
  auto handshake = connections::client_handshake(connections::make_handshake_context(context), connection,
                                                 request.expected, std::nullopt, true);
  connections::SessionResult<connections::HandshakeOutcome> shaken = co_await std::move(handshake);
  if (!shaken) co_return fail(unavailable);
  connections::HandshakeOutcome outcome = std::move(*shaken);

  // Either sign is enough, the handshake's flag or the capability word in the peer's list.
  bool offers_relay = outcome.peer_supports_relay;
  for (const auto& word : outcome.peer_capabilities) offers_relay = offers_relay || word == connections::kCapabilityRelay;
  if (!offers_relay) {
    auto closing = transport::close(connection);
    (void)co_await std::move(closing);
    co_return fail(DashboardErrorCode::relay_not_supported);
  }

  // The join code goes only to the device it was issued for.
  if (request.join_code) {
    // If the request names no device id, there is nothing to compare with, and the join ends
    // before the code is sent.
    const Bytes32* expected = std::get_if<Bytes32>(&request.expected.identity);
    if (!expected || *expected != outcome.peer.device_id) {
      auto closing = transport::close(connection);
    (void)co_await std::move(closing);
      co_return fail(unavailable);
    }
  }

  protocol::RelayRegister registration;
  registration.join_code = request.join_code;
  registration.display_name = current_display_name(*context);
  registration.platform = std::string(kRegisterPlatform);
  registration.capabilities = relay_capabilities(*context);
  protocol::Envelope envelope =
      connections::build_envelope(outcome.session.sequence, protocol::Payload{std::move(registration)}, kRelayRegisterType);
  auto sending = connections::send_envelope(connection, outcome.session.state, std::move(envelope));
  connections::SessionResult<void> sent = co_await std::move(sending);
  if (!sent) {
    auto closing = transport::close(connection);
    (void)co_await std::move(closing);
    co_return fail(unavailable);
  }

  auto receiving = connections::receive_envelope(connection, outcome.session.state, kJoinAckTimeout);
  connections::SessionResult<protocol::Envelope> answer = co_await std::move(receiving);
  // The pointer is null both when the read failed and when another kind of message came. It points
  // into answer, which has to live until the peers have been copied.
  const protocol::RelayRegisterAck* ack =
      answer ? std::get_if<protocol::RelayRegisterAck>(&answer->payload) : nullptr;
  if (!ack || !ack->accepted) {
    auto closing = transport::close(connection);
    (void)co_await std::move(closing);
    co_return fail(unavailable);
  }

  RelayJoinOutcome joined;
  joined.relay_device_id = outcome.peer.device_id;
  joined.relay_display_name = outcome.peer_display_name;
  for (const protocol::RelayPeerInfo& info : ack->peers) {
    // An entry with an id of another length would not fit the 32-byte array, so it alone is
    // skipped and the rest of the list is kept.
    if (info.device_id.size() != 32) continue;
    RelayPeer peer;
    std::copy(info.device_id.begin(), info.device_id.end(), peer.device_id.begin());
    peer.display_name = info.display_name;
    peer.platform = info.platform;
    peer.capabilities = info.capabilities;
    joined.peers.push_back(std::move(peer));
  }
  // Taken after the acknowledgement, so both messages of the registration are already counted in.
  joined.state = outcome.session.state;
  joined.sequence = outcome.session.sequence;
  joined.answering_address = answering;
  auto [reader, writer] = transport::split_tls_stream(std::move(connection));
  joined.reader.emplace(std::move(reader));
  joined.writer.emplace(std::move(writer));
  co_return std::move(joined);
}

RelayJoinAnswer run_relay_join_blocking(const async::RuntimeHandle& runtime,
                                        std::shared_ptr<state::EngineContext> context, RelayJoinRequest request) {
  // Waiting on a worker thread would block a thread that the task itself may need, so such a call
  // is refused at once.
  if (async::detail::on_worker_thread() || !runtime.running()) return DashboardErrorCode::relay_unavailable;
  async::Timers timers = runtime.timers();
  auto task = runtime.spawn(
      [context = std::move(context), request = std::move(request),
       timers](async::TaskScope scope) -> asio::awaitable<Result<JoinResult, async::RuntimeError>> {
        auto attempt = attempt_relay_join(scope, context, request);
        auto bounded = async::timeout(timers, kJoinAttemptLimit, std::move(attempt));
        co_return co_await std::move(bounded);
      },
      "relay_join");
  // One second longer than the task's own limit, so an attempt that runs out of time normally
  // reports that itself. This outer wait catches a task that does not finish.
  auto waited = task.wait(kJoinAttemptLimit + std::chrono::seconds(1));
  if (!waited) {
    // A late outcome is dropped with the task, closing its connection.
    task.abort();
    if (waited.error().kind == async::RuntimeErrorKind::timed_out) return RelayJoinExpired{};
    return DashboardErrorCode::relay_unavailable;
  }
  // Three results are nested: the wait for the task, the time limit around the attempt, and the
  // join's own answer. A timeout in either of the first two becomes RelayJoinExpired.
  Result<JoinResult, async::RuntimeError> bounded = std::move(*waited);
  if (!bounded) {
    if (bounded.error().kind == async::RuntimeErrorKind::timed_out) return RelayJoinExpired{};
    return DashboardErrorCode::relay_unavailable;
  }
  JoinResult result = std::move(*bounded);
  if (!result) return result.error();
  return std::move(*result);
}

}  // namespace tarnuvo::relay
