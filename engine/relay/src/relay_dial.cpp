// The tunnel dial: through a saved relay's control session, or through this
// device's own relay server to one of its registered clients.
#include <algorithm>
#include <limits>
#include <utility>

#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/common/random.hpp"
#include "tarnuvo/connections/dial.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/relay/relay_client.hpp"
#include "tarnuvo/relay/relay_server.hpp"
#include "tarnuvo/relay/relay_session.hpp"
#include "tarnuvo/relay/relay_support.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/transport/relay.hpp"

namespace tarnuvo::relay {

namespace {

using DialResult = Result<transport::TlsConnection, std::string>;
using RequestId = std::array<std::uint8_t, 16>;

constexpr std::uint32_t kTunnelRequestType = 20;
constexpr std::uint32_t kTunnelOfferType = 22;

// The connector's own timers come first, then the runtime's, then the system's. Both dials take
// one result and use it for their limits, so a connector with manual timers governs the whole
// dial.
async::Timers dial_timers(const state::EngineContext& context, const transport::TransportConnector& connector) {
  if (connector.timers) return connector.timers;
  if (auto runtime = context.runtime_handle.get()) return runtime->timers();
  return async::TimerSource::system();
}

// Truncates to whole milliseconds and stops at zero: 1.9 ms gives 1, and a negative span gives 0.
std::int64_t whole_millis(std::chrono::nanoseconds elapsed) {
  return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 0);
}

// Withdraws a saved relay's waiting request when the dial ends, however it
// ends (an answered request is gone already).
struct RequestWithdrawal {
  std::shared_ptr<state::EngineContext> context;
  Bytes32 relay{};
  Bytes32 target{};
  // Tells apart two dials that wait for the same target on the same relay; the end of one leaves
  // the other's request in the queue.
  RequestId request_id{};
  ~RequestWithdrawal() {
    if (context) cancel_tunnel_request(*context, relay, target, request_id);
  }
};

// Withdraws a local tunnel registration when the dial ends; a token the
// listener took is gone already.
struct LocalWithdrawal {
  std::shared_ptr<state::EngineContext> context;
  transport::TunnelToken token{};
  std::string tunnel_id;
  ~LocalWithdrawal() {
    if (context) cancel_local_tunnel(*context, token, tunnel_id);
  }
};

// The tunnel id comes from the relay, so it passes through diagnostic_value before it enters the
// line. The stage names the step the dial had reached, "tnr1" for the rendezvous and "tls" for the
// handshake.
std::string tunnel_line(const std::string& tunnel_id, const std::string& peer, std::int64_t rtt_ms, bool ok,
                        std::string_view stage) {
  return "RELAY_CLI tunnel_dial tunnel_id=" + state::diagnostic_value(tunnel_id) + " role=initiator peer=" + peer +
         " rtt_ms=" + std::to_string(rtt_ms) + " ok=" + (ok ? "true" : "false") + " stage=" + std::string(stage);
}

// Leaves a request in the saved session's pending queue, sends the request envelope over that
// session and waits for the reply on a oneshot. A ready reply carries a token, with which the dial
// opens a new connection to the relay's address, then runs TLS through it as the client. Failures
// come back as a code string, which connect_via_relay keeps as its last error.
asio::awaitable<DialResult> dial_relay_tunnel(std::shared_ptr<state::EngineContext> context,
                                              transport::TransportConnector connector, Bytes32 relay_id,
                                              Bytes32 target) {
  RelayState& relay = *context->relay;
  const async::Timers timers = dial_timers(*context, connector);
  // The same 16 bytes name the pending entry and the envelope. The serving side copies the message
  // id into related_message_id when it refuses, which ties a refusal to this one request.
  const RequestId request_id = secure_random_array<16>();
  auto answer = async::make_oneshot<TunnelReply>();

  enum class Entered { not_found, not_connected, waiting };
  std::shared_ptr<RelayOutbound> outbound;
  std::optional<identity::SocketAddress> relay_address;
  auto request = std::make_shared<PendingTunnelRequest>(PendingTunnelRequest{request_id, std::move(answer.sender)});
  // The request enters the queue before the envelope is sent, so an answer cannot arrive before
  // there is an entry to receive it. The queue handle and the address are copied out because they
  // are needed after the lock is released, across waits in which the session entry may change.
  const Entered entered = relay.clients.with([&](RelayClientState& clients) {
    const auto found = clients.sessions.find(relay_id);
    if (found == clients.sessions.end()) return Entered::not_found;
    SavedRelaySession& entry = found->second;
    if (!entry.outbound || !entry.connected_address) return Entered::not_connected;
    entry.pending_requests[target].push_back(request);
    outbound = entry.outbound;
    relay_address = entry.connected_address;
    return Entered::waiting;
  });
  // Leaves the queue entry as the owner of the reply sender. A pointer kept here would hold the
  // reply channel open after the entry was dropped.
  request.reset();
  if (entered == Entered::not_found) co_return fail(std::string("relay.not_found"));
  if (entered == Entered::not_connected) co_return fail(std::string("relay.unavailable"));
  // Declared after the two early returns, where nothing was entered. From here on each way out
  // runs the withdrawal, including the destruction of a suspended dial.
  const RequestWithdrawal withdrawal{context, relay_id, target, request_id};

  protocol::Envelope envelope;
  envelope.protocol_version = protocol::kProtocolVersion;
  envelope.message_id.assign(request_id.begin(), request_id.end());
  envelope.session_id.assign(request_id.begin(), request_id.end());
  envelope.message_type = kTunnelRequestType;
  envelope.payload = protocol::RelayTunnelRequest{protocol::Bytes(target.begin(), target.end())};
  // The queue drains as the writer writes; a writer stuck longer than the
  // answer's own limit counts as no answer.
  auto queueing = async::timeout(timers, kTunnelAnswerLimit, outbound->sender.send(std::move(envelope)));
  auto queued = co_await std::move(queueing);
  // Lets go of the session's queue before the long wait, so a waiting dial does not keep the
  // sender alive after its session has ended.
  outbound.reset();
  if (!queued) co_return fail(std::string("relay.tunnel_timeout"));
  if (!*queued) co_return fail(std::string("relay.unavailable"));

  // The limit starts anew here: queueing and answering may each use all of kTunnelAnswerLimit, so
  // the two waits together can last twice that.
  auto waiting = async::timeout(timers, kTunnelAnswerLimit, answer.receiver.receive());
  auto answered = co_await std::move(waiting);
  // A reply sender that went away without a reply is reported with the same code as a passed
  // limit.
  if (!answered || !*answered) co_return fail(std::string("relay.tunnel_timeout"));
  TunnelReply reply = std::move(**answered);
  if (const auto* refused = std::get_if<TunnelRefused>(&reply)) co_return fail(refused->code);
  const protocol::RelayTunnelReady& ready = std::get<protocol::RelayTunnelReady>(reply);
  // The copy below writes as many bytes as the relay sent into a 32-byte array, so another length
  // has to be refused first.
  if (ready.token.size() != 32) co_return fail(std::string("relay.invalid_token"));
  transport::TunnelToken token{};
  std::copy(ready.token.begin(), ready.token.end(), token.begin());

  // The clock starts after the relay has answered, so rtt_ms covers the rendezvous and the TLS
  // handshake but not the wait for the answer.
  const Clock& clock = timers->clock();
  const auto started = clock.steady_now();
  const std::string peer = short_device_id(target);
  const std::string tunnel_id = ready.tunnel_id;
  auto rendezvous = transport::connect_relay_rendezvous(
      connections::to_endpoint(*relay_address), token, Duration::from_chrono(kRendezvousConnectLimit),
      Duration::from_chrono(rendezvous_answer_limit(ready.expires_in_ms)), timers);
  auto met = co_await std::move(rendezvous);
  if (!met) {
    state::log_engine_event(tunnel_line(tunnel_id, peer, whole_millis(clock.steady_now() - started), false, "tnr1"));
    co_return fail(std::string(met.error().code()));
  }
  // The TLS server is the tunnel's responder, in accept_relay_tunnel_offer. The relay's address is
  // given because it is the remote end of the TCP stream.
  auto securing = transport::connect_tls_client(std::move(*met), connections::to_endpoint(*relay_address),
                                                std::move(connector));
  auto secured = co_await std::move(securing);
  const std::int64_t rtt_ms = whole_millis(clock.steady_now() - started);
  if (!secured) {
    state::log_engine_event(tunnel_line(tunnel_id, peer, rtt_ms, false, "tls"));
    co_return fail(std::string(secured.error().code()));
  }
  state::log_engine_event(tunnel_line(tunnel_id, peer, rtt_ms, true, "tls"));
  co_return std::move(*secured);
}

// Here this device is the relay, so it makes no connection of its own. It enters a token and a
// waiter in its server state, offers the tunnel to the registered client and waits for the stream
// on which that client presents the token. TLS then runs over that stream with this end as the
// client.
asio::awaitable<DialResult> dial_local_relay_tunnel(std::shared_ptr<state::EngineContext> context,
                                                    transport::TransportConnector connector, Bytes32 target) {
  RelayState& relay = *context->relay;
  const async::Timers timers = dial_timers(*context, connector);
  const std::string tunnel_id = relay_random_id();
  // One token is enough: the responder presents it, while this end waits inside the process.
  const transport::TunnelToken token = secure_random_array<32>();
  const std::chrono::milliseconds wait = tunnel_expiry(relay.tunnel_timeout_ms);
  const std::uint32_t expires_in_ms = tunnel_expires_in_ms(wait);
  auto hand_over = async::make_oneshot<transport::TcpStream>();

  enum class Entered { disabled, offline, busy, waiting };
  std::shared_ptr<RelayOutbound> target_outbound;
  auto waiter = std::make_shared<LocalTunnelWaiter>(LocalTunnelWaiter{std::move(hand_over.sender)});
  // The checks and both entries happen under one lock, so the count and the ids cannot change in
  // between, and a refused dial leaves the tables untouched.
  const Entered entered = relay.server.with([&](RelayServerState& server) {
    if (!server.enabled) return Entered::disabled;
    const auto online = server.online_clients.find(target);
    if (online == server.online_clients.end()) return Entered::offline;
    // Relayed tunnels and local waiters share one limit, so either kind can use up the room of the
    // other.
    if (server.tunnels.size() + server.local_waiters.size() >= kMaxPendingTunnels) return Entered::busy;
    // An id in use by a waiting tunnel would hand one tunnel's half to the
    // other; such a draw (one in four billion) is refused as busy.
    if (server.tunnels.contains(tunnel_id) || server.local_waiters.contains(tunnel_id) || server.tokens.contains(token)) {
      return Entered::busy;
    }
    target_outbound = online->second.outbound;
    // The two entries are joined by the tunnel id: the token leads to the id and role, and the id
    // leads to the waiter. cancel_local_tunnel removes them as a pair.
    server.tokens[token] = std::make_shared<TunnelToken>(TunnelToken{tunnel_id, TunnelRole::local});
    server.local_waiters[tunnel_id] = waiter;
    return Entered::waiting;
  });
  waiter.reset();
  if (entered == Entered::disabled) co_return fail(std::string("relay.server_disabled"));
  if (entered == Entered::offline) co_return fail(std::string("relay.peer_offline"));
  if (entered == Entered::busy) co_return fail(std::string("relay.busy"));
  // Stands before the checks for a missing queue and a missing identity, so those returns also
  // take the entries back.
  const LocalWithdrawal withdrawal{context, token, tunnel_id};
  if (!target_outbound) co_return fail(std::string("relay.peer_offline"));

  connections::MessageSequence sequence;
  sequence.session_id = secure_random_array<16>();
  protocol::RelayTunnelOffer offer;
  offer.token.assign(token.begin(), token.end());
  if (!context->identity) co_return fail(std::string("relay.unavailable"));
  const Bytes32 own = context->identity->device_id();
  offer.peer_device_id.assign(own.begin(), own.end());
  offer.expires_in_ms = expires_in_ms;
  offer.tunnel_id = tunnel_id;
  protocol::Envelope envelope = connections::build_envelope(sequence, protocol::Payload{std::move(offer)},
                                                            kTunnelOfferType);
  // The responder's whole wait starts when the offer is queued; room in the
  // queue is waited for within the same duration.
  auto queueing = async::timeout(timers, wait, target_outbound->sender.send(std::move(envelope)));
  auto queued = co_await std::move(queueing);
  target_outbound.reset();
  if (!queued) co_return fail(std::string("relay.tunnel_timeout"));
  if (!*queued) co_return fail(std::string("relay.peer_offline"));

  // A fresh full wait, so time spent on room in the queue does not shorten the responder's time to
  // connect.
  auto waiting = async::timeout(timers, wait, hand_over.receiver.receive());
  auto handed = co_await std::move(waiting);
  if (!handed || !*handed) co_return fail(std::string("relay.tunnel_timeout"));
  transport::TcpStream stream = std::move(**handed);
  // A failed address lookup does not end the dial; it goes on with the address that was returned.
  std::error_code ignored;
  const transport::SocketAddress peer = stream.remote_endpoint(ignored);
  auto securing = transport::connect_tls_client(std::move(stream), peer, std::move(connector));
  auto secured = co_await std::move(securing);
  if (!secured) co_return fail(std::string(secured.error().code()));
  co_return std::move(*secured);
}

}  // namespace

// Waits one second past the announced expiry, raised to the floor and then held to the cap; the
// cap is applied last and wins. An expiry of 10000 gives 11000 ms if that lies between the two.
// The sum is made in chrono milliseconds, so even the largest 32-bit expiry does not wrap.
std::chrono::milliseconds rendezvous_answer_limit(std::uint32_t expires_in_ms) {
  const auto after_expiry = std::chrono::milliseconds(expires_in_ms) + std::chrono::seconds(1);
  const std::chrono::milliseconds floor = kRendezvousAnswerFloor;
  const std::chrono::milliseconds cap = kRendezvousAnswerCap;
  return std::min(std::max(floor, after_expiry), cap);
}

void cancel_local_tunnel(state::EngineContext& context, const transport::TunnelToken& token,
                         const std::string& tunnel_id) {
  if (!context.relay) return;
  std::shared_ptr<LocalTunnelWaiter> dropped;
  context.relay->server.with([&](RelayServerState& server) {
    const auto entry = server.tokens.find(token);
    // Role and id are compared as well as the token, so an entry that belongs to a relayed tunnel
    // is left alone.
    const bool ours = entry != server.tokens.end() && entry->second && entry->second->role == TunnelRole::local &&
                      entry->second->tunnel_id == tunnel_id;
    if (!ours) return;  // taken by the listener (or never entered)
    server.tokens.erase(entry);
    const auto waiting = server.local_waiters.find(tunnel_id);
    if (waiting != server.local_waiters.end()) {
      dropped = std::move(waiting->second);
      server.local_waiters.erase(waiting);
    }
  });
  dropped.reset();  // closes the hand-over outside the lock
}

void cancel_tunnel_request(state::EngineContext& context, const Bytes32& relay, const Bytes32& target,
                           const std::array<std::uint8_t, 16>& request_id) {
  if (!context.relay) return;
  // Declared outside the lock so that the removed requests, and the reply senders in them, are
  // destroyed after it is released.
  std::vector<std::shared_ptr<PendingTunnelRequest>> dropped;
  context.relay->clients.with([&](RelayClientState& clients) {
    const auto found = clients.sessions.find(relay);
    if (found == clients.sessions.end()) return;
    auto& pending = found->second.pending_requests;
    const auto queue = pending.find(target);
    if (queue == pending.end()) return;
    auto& requests = queue->second;
    for (auto it = requests.begin(); it != requests.end();) {
      if (*it && (*it)->request_id == request_id) {
        dropped.push_back(std::move(*it));
        // erase returns the following element, so the iterator is advanced only in the other
        // branch.
        it = requests.erase(it);
      } else {
        ++it;
      }
    }
    // Keeps the map free of targets without requests. The reference to the queue is dead after
    // this, so it has to stay the last step.
    if (requests.empty()) pending.erase(queue);
  });
}

// Tries the routes in the given order and returns the first connection. If all fail, the caller
// gets only the last route's code: "relay.busy" followed by "relay.peer_offline" reports the
// latter.
asio::awaitable<Result<runtime::RelayConnection, StageError>> connect_via_relay(
    std::shared_ptr<state::EngineContext> context, transport::TransportConnector connector,
    std::vector<state::RelayRoute> routes, std::optional<Bytes32> peer_label) {
  // This code is also the answer when the route list is empty or there is no relay state.
  std::string last = "relay.unavailable";
  if (!context || !context->relay) co_return fail(stage_error_with_code("relay", std::move(last)));
  for (const state::RelayRoute& route : routes) {
    // The label changes only what the log shows; the dial goes to the route's own target.
    const std::string peer = short_device_id(peer_label.value_or(route.target_device_id));
    const std::string relay_label = route.relay_device_id ? short_device_id(*route.relay_device_id) : "local";
    state::log_engine_event("RELAY_ROUTE using_relay peer=" + peer + " relay=" + relay_label);
    DialResult dialed = fail(std::string());
    // A route without a relay id means this device's own relay server.
    if (route.relay_device_id) {
      // The connector is passed as a copy, because a later route may still need it.
      auto dialing = dial_relay_tunnel(context, connector, *route.relay_device_id, route.target_device_id);
      dialed = co_await std::move(dialing);
    } else {
      auto dialing = dial_local_relay_tunnel(context, connector, route.target_device_id);
      dialed = co_await std::move(dialing);
    }
    if (dialed) co_return runtime::RelayConnection{std::move(*dialed), relay_label};
    last = std::move(dialed.error());
  }
  co_return fail(stage_error_with_code("relay", std::move(last)));
}

}  // namespace tarnuvo::relay
