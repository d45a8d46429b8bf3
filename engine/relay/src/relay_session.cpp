// The relay server's client sessions.
#include "tarnuvo/relay/relay_session.hpp"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tarnuvo/async/async.hpp"
#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/commands/device_entries.hpp"
#include "tarnuvo/common/random.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/protocol/session_state.hpp"
#include "tarnuvo/protocol/validation.hpp"
#include "tarnuvo/relay/relay_server.hpp"
#include "tarnuvo/relay/relay_support.hpp"
#include "tarnuvo/relay/relay_view.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/relay.hpp"
#include "tarnuvo/transport/framed_io.hpp"

namespace tarnuvo::relay {

namespace {

using connections::MessageSequence;
using protocol::ErrorCode;

// Wall-clock time for the stored client rows; the limits and blocks in a session use the steady
// clock of the timers instead.
std::int64_t session_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

async::Timers session_timers(const state::EngineContext& context) {
  if (auto runtime = context.runtime_handle.get()) return runtime->timers();
  return async::TimerSource::system();
}

// Builds the envelope under the sequence's lock, because the read loop and the heartbeat writer
// share one sequence and must not draw from it at the same time. The type is read before the
// payload is moved away.
protocol::Envelope next_envelope(Locked<MessageSequence>& sequence, protocol::Payload payload) {
  return sequence.with([&](MessageSequence& s) {
    const auto type = protocol::payload_type(payload);
    return connections::build_envelope(s, std::move(payload), type);
  });
}

// A new sequence under a random session id, for a client's own session or for messages that belong
// to none, such as refusals and broadcasts.
SharedSequence fresh_sequence() {
  MessageSequence sequence;
  sequence.session_id = secure_random_array<16>();
  return std::make_shared<Locked<MessageSequence>>(sequence);
}

// Passed by value into a coroutine, so the key has to point to text that outlives the send; the
// constants below use string literals.
struct Refusal {
  ErrorCode code;
  std::string_view key;
  bool retryable;
};

constexpr Refusal kDisabled{ErrorCode::relay_policy, "relay.server_disabled", false};
constexpr Refusal kBlocked{ErrorCode::blocked, "relay.blocked", false};
// Retryable, since the block ends by itself once blocked_until has passed.
constexpr Refusal kRateLimited{ErrorCode::relay_policy, "relay.rate_limited", true};
constexpr Refusal kCodeRequired{ErrorCode::relay_policy, "relay.join_code_required", false};
constexpr Refusal kCodeInvalid{ErrorCode::relay_policy, "relay.join_code_invalid", false};
// Carries the same code and key as kFull. Only the retryable flag tells the client whether another
// try is worth making.
constexpr Refusal kStorage{ErrorCode::relay_busy, "relay.capacity_full", false};
constexpr Refusal kFull{ErrorCode::relay_busy, "relay.capacity_full", true};

// Answers a refused registration on the connection; the result is ignored.
asio::awaitable<void> send_register_rejection(transport::TlsConnection& connection, protocol::SessionState& state,
                                              Refusal refusal) {
  // A refusal travels as an ordinary acknowledgement with accepted set to false, so the joining
  // side reads one kind of message for both answers.
  protocol::RelayRegisterAck ack;
  ack.accepted = false;
  protocol::ErrorDetail detail;
  detail.code = refusal.code;
  detail.message_key = std::string(refusal.key);
  detail.retryable = refusal.retryable;
  ack.error = std::move(detail);
  auto sequence = fresh_sequence();
  auto send = connections::send_envelope(connection, state, next_envelope(*sequence, std::move(ack)));
  (void)co_await std::move(send);
}

void rejected_line(const std::string& peer, std::string_view reason) {
  state::log_engine_event("RELAY_SRV client_rejected peer=" + peer + " reason=" + std::string(reason));
}

// A client's texts, cleaned for showing and cut back to the limits of the
// peer-list fields they travel in: cleaning turns each hidden byte into the
// three bytes of U+FFFD, so a text within its limit on arrival can grow past it.
std::string clean_display_name(std::string_view text) {
  return commands::display_safe_text(text, protocol::kMaxDisplayNameLength);
}

std::string clean_platform(std::string_view text) {
  return commands::display_safe_text(text, protocol::kMaxPlatformLength);
}

std::vector<std::string> clean_capabilities(const std::vector<std::string>& words) {
  std::vector<std::string> cleaned;
  cleaned.reserve(words.size());
  for (const auto& word : words) cleaned.push_back(commands::display_safe_text(word, protocol::kMaxCapabilityLength));
  return cleaned;
}

// Reads the online table directly, so it has to be called inside server.with.
std::vector<protocol::RelayPeerInfo> peers_for(const RelayServerState& server, const Bytes32& recipient) {
  return relay_peer_list(server.online_clients, recipient);
}

// One tunnel request of the initiator `me`.
void answer_tunnel_request(const std::shared_ptr<state::EngineContext>& owner, const Bytes32& me, const protocol::Envelope& request,
                           Locked<MessageSequence>& sequence, const std::shared_ptr<RelayOutbound>& own) {
  // Checks the request, enters the tunnel, then queues an offer for the target and a ready message
  // for the initiator. Nothing here waits: messages go out with try_send, and its result is
  // ignored, so a queue that takes no more does not hold up the client's read loop.
  state::EngineContext& context = *owner;
  RelayState& relay = *context.relay;
  const auto& asked = std::get<protocol::RelayTunnelRequest>(request.payload);
  auto refuse = [&](ErrorCode code, std::string_view key) {
    if (!own) return;
    protocol::ErrorDetail detail;
    detail.code = code;
    detail.message_key = std::string(key);
    // Lets the initiator match the refusal to its request, as several may be waiting at once.
    detail.related_message_id = request.message_id;
    (void)own->sender.try_send(next_envelope(sequence, std::move(detail)));
  };
  Bytes32 target{};
  if (asked.target_device_id.size() != target.size()) return;  // the decoder allows only 32 bytes
  std::copy(asked.target_device_id.begin(), asked.target_device_id.end(), target.begin());

  // Drawn before the checks so that the log lines of a refused request carry an id too.
  const std::string id_hint = relay_random_id();
  // Each end gets a token of its own: the initiator's goes into the ready message, the responder's
  // into the offer.
  const auto initiator_token = secure_random_array<32>();
  const auto responder_token = secure_random_array<32>();
  state::log_engine_event("RELAY_TUN requested tunnel_id=" + id_hint + " from=" + short_device_id(me) +
                          " to=" + short_device_id(target));
  // One expiry serves both messages and the task that removes the tunnel, so the ends are told the
  // same time the relay keeps.
  const auto expiry = tunnel_expiry(relay.tunnel_timeout_ms);
  const std::uint32_t expires_in_ms = tunnel_expires_in_ms(expiry);
  if (target == me) {
    refuse(ErrorCode::invalid_request, "relay.self_tunnel");
    return;
  }
  // Only looks at the free permits and takes none, so a busy relay refuses before it makes
  // entries.
  if (relay.tunnel_permits->available() == 0) {
    state::log_engine_event("RELAY_TUN rejected tunnel_id=" + id_hint + " reason=busy");
    refuse(ErrorCode::relay_busy, "relay.busy");
    return;
  }
  // The entry asks for an id through the callback. The first call returns the id already logged,
  // further calls draw new ones, so the granted id may differ from id_hint; the messages and the
  // expiry task therefore use the granted one.
  bool first_draw = true;
  auto granted = enter_relay_tunnel(relay, me, target, initiator_token, responder_token,
                                    session_timers(context)->clock().steady_now(), [&] {
                                      if (first_draw) {
                                        first_draw = false;
                                        return id_hint;
                                      }
                                      return relay_random_id();
                                    });
  if (!granted) {
    switch (granted.error()) {
      // A relay that was switched off gives the same answer as an offline target, but without a
      // log line.
      case TunnelRefusal::off:
        refuse(ErrorCode::relay_peer_offline, "relay.peer_offline");
        return;
      case TunnelRefusal::offline:
        state::log_engine_event("RELAY_TUN rejected tunnel_id=" + id_hint + " reason=target_offline");
        refuse(ErrorCode::relay_peer_offline, "relay.peer_offline");
        return;
      case TunnelRefusal::per_peer:
        state::log_engine_event("RELAY_TUN rejected tunnel_id=" + id_hint + " reason=per_peer_limit");
        refuse(ErrorCode::relay_busy, "relay.busy");
        return;
      // Both limits look alike to the initiator and in the log.
      case TunnelRefusal::busy:
      case TunnelRefusal::too_many:
        state::log_engine_event("RELAY_TUN rejected tunnel_id=" + id_hint + " reason=busy");
        refuse(ErrorCode::relay_busy, "relay.busy");
        return;
    }
    return;
  }
  if (auto runtime = context.runtime_handle.get()) {
    (void)runtime->spawn(expire_relay_tunnel(granted->tunnel_id, expiry, owner), "relay_tunnel_expiry");
  }
  // Each message names the other end: the offer carries the initiator's id, the ready message the
  // target's.
  protocol::RelayTunnelOffer offer;
  offer.token.assign(responder_token.begin(), responder_token.end());
  offer.peer_device_id.assign(me.begin(), me.end());
  offer.expires_in_ms = expires_in_ms;
  offer.tunnel_id = granted->tunnel_id;
  protocol::RelayTunnelReady ready;
  ready.token.assign(initiator_token.begin(), initiator_token.end());
  ready.peer_device_id.assign(target.begin(), target.end());
  ready.expires_in_ms = expires_in_ms;
  ready.tunnel_id = granted->tunnel_id;
  if (granted->target_outbound) (void)granted->target_outbound->sender.try_send(next_envelope(sequence, std::move(offer)));
  if (own) (void)own->sender.try_send(next_envelope(sequence, std::move(ready)));
}

}  // namespace

// Gives two keys, one for the address and one for the device id, so failures are counted against
// both. For IPv6 the last 8 of the 16 bytes are cleared, so the addresses of one /64 network share
// a key and a client gains nothing by changing its host part.
std::vector<std::string> join_rate_keys(const asio::ip::address& address, const Bytes32& device_id) {
  std::string where;
  // This test has to come before the plain IPv6 one. A mapped IPv4 address begins with ten zero
  // bytes, so the /64 cut would put all such clients under one key; as IPv4 text it gets the same
  // key as a direct IPv4 connection.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    where = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  } else if (address.is_v6()) {
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    where = asio::ip::address_v6(bytes).to_string() + "/64";
  } else {
    where = address.to_string();
  }
  return {"ip:" + where, "id:" + to_hex(device_id)};
}

// One blocked key is enough. The comparison is strict, so at exactly blocked_until the client may
// try again.
bool is_join_rate_limited(const std::vector<std::string>& keys, const std::map<std::string, JoinFailure>& failures,
                          Clock::SteadyTime now) {
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
    auto found = failures.find(key);
    return found != failures.end() && found->second.blocked_until > now;
  });
}

// Sends each online client its own list of peers. The lists are built under the server lock and
// sent after it; the shared pointers keep the queues alive in between, even if a client leaves
// meanwhile.
void broadcast_peer_sync(state::EngineContext& context) {
  if (!context.relay) return;
  std::vector<std::pair<std::shared_ptr<RelayOutbound>, std::vector<protocol::RelayPeerInfo>>> sends;
  context.relay->server.with([&](RelayServerState& server) {
    for (const auto& [id, client] : server.online_clients) {
      if (client.outbound) sends.emplace_back(client.outbound, peers_for(server, id));
    }
  });
  // One sequence serves the whole round, separate from the sequences of the clients' sessions.
  auto sequence = fresh_sequence();
  for (auto& [outbound, peers] : sends) {
    (void)outbound->sender.try_send(next_envelope(*sequence, protocol::RelayPeerSync{std::move(peers)}));
  }
}

// Handles one message of a registered client: a tunnel request is answered through the client's
// queue, and a repeated registration updates its entry. Other kinds only advance the session
// state. A message the state does not accept ends the session before anything is acted on.
RelayClientStep handle_relay_client_message(RelayClientLoop& loop, const protocol::Envelope& message,
                                            Clock::SteadyTime now) {
  if (!protocol::advance_session_state(loop.state, message)) return RelayClientStep::protocol_error;
  if (!loop.context || !loop.context->relay) return RelayClientStep::go_on;
  state::EngineContext& context = *loop.context;
  if (std::holds_alternative<protocol::RelayTunnelRequest>(message.payload)) {
    if (loop.sequence) answer_tunnel_request(loop.context, loop.device, message, *loop.sequence, loop.outbound);
  } else if (const auto* update = std::get_if<protocol::RelayRegister>(&message.payload)) {
    // The texts are cleaned before the lock is taken, so the server state is held only for the
    // update itself.
    const std::string name = clean_display_name(update->display_name);
    const std::string new_platform = clean_platform(update->platform);
    const std::vector<std::string> new_capabilities = clean_capabilities(update->capabilities);
    const bool changed = context.relay->server.with([&](RelayServerState& server) {
      auto found = server.online_clients.find(loop.device);
      // The generation has to match: a session that was replaced may still have a message in hand
      // and must not write into its successor's entry.
      if (found == server.online_clients.end() || found->second.generation != loop.generation) return false;
      OnlineRelayClient& client = found->second;
      const auto old = std::make_tuple(client.display_name, client.platform, client.capabilities);
      client.display_name = name;
      // An empty platform or capability list keeps the old value, while the name is replaced even
      // by an empty one.
      if (!new_platform.empty()) client.platform = new_platform;
      if (!new_capabilities.empty()) client.capabilities = new_capabilities;
      // Compares the cleaned values, so a client that repeats its registration unchanged causes no
      // broadcast.
      return std::make_tuple(client.display_name, client.platform, client.capabilities) != old;
    });
    // Once set, the mark stays until a broadcast goes out, so a held-back change is not lost when
    // the next message brings none.
    loop.sync_pending = loop.sync_pending || changed;
  }
  // The entry always holds the latest update; the others hear of changes at
  // most once a second, a held-back change with the client's next message.
  const bool spaced = loop.last_update == Clock::SteadyTime::min() || now - loop.last_update >= std::chrono::seconds(1);
  // With changes at 0 s and 0.4 s, the first is sent at once and the second is held; any message
  // at 1.2 s then sends it. SteadyTime::min() means no broadcast yet, and testing it first keeps
  // the subtraction from overflowing.
  if (loop.sync_pending && spaced) {
    loop.sync_pending = false;
    loop.last_update = now;
    broadcast_peer_sync(context);
    refresh_relay_device_view(context);
  }
  return RelayClientStep::go_on;
}

// Runs one client from its registration to its end. It admits the device as verified, already
// authorized or holding the join code, places it in the online table, acknowledges, and then reads
// messages until the client fails, falls silent or is revoked. The session object lives in this
// coroutine's frame, so the references into it stay valid across the waits.
asio::awaitable<void> serve_relay_client_session(connections::RelayClientSession s) {
  const auto context = s.context;
  if (!context || !context->relay) co_return;
  RelayState& relay = *context->relay;
  const async::Timers timers = session_timers(*context);
  const Bytes32 device = s.session.peer.device_id;
  const std::string peer = short_device_id(device);
  const auto keys = join_rate_keys(s.connection.peer_address().address(), device);
  const auto& presented = std::get<protocol::RelayRegister>(s.first.payload);
  const std::string display_name = clean_display_name(presented.display_name);
  const std::string platform = clean_platform(presented.platform);
  const std::vector<std::string> capabilities = clean_capabilities(presented.capabilities);
  protocol::SessionState& session_state = s.session.session.state;

  auto refuse = [&](Refusal refusal) { return send_register_rejection(s.connection, session_state, refusal); };

  // An early look that spares the remaining checks; placing the client tests it again.
  if (!relay.server.with([](RelayServerState& server) { return server.enabled; })) {
    state::log_engine_event_throttled("RELAY_SRV accept_when_disabled", "RELAY_SRV accept_when_disabled");
    co_await refuse(kDisabled);
    co_return;
  }
  bool blocked = false, verified = false;
  if (context->trust_store) {
    context->trust_store->with_lock([&](identity::TrustStore& store) {
      // The block is acted on before any way of admission, so a blocked device is refused even if
      // it is verified, was authorized earlier or has the right code.
      blocked = identity::trust_decision(store, s.session.peer.key()) == identity::TrustDecision::blocked;
      verified = identity::is_device_verified(store, device);
    });
  }
  if (blocked) {
    rejected_line(peer, "blocked");
    co_await refuse(kBlocked);
    co_return;
  }
  // Stays empty until one way of admission succeeds; empty after the lookups means that the join
  // code decides.
  std::string auth;
  storage::DeviceId stored_id{};
  std::copy(device.begin(), device.end(), stored_id.begin());
  if (verified) {
    auth = "verified";
  } else {
    bool authorized = false;
    if (context->database) {
      context->database->with([&](storage::Connection& db) {
        auto found = storage::relay_client_is_authorized(db, stored_id);
        // A failed lookup counts as not authorized, so the client can still join with the code.
        authorized = found && *found;
        if (authorized) (void)storage::touch_relay_authorized_client(db, stored_id, display_name, platform, session_unix_ms());
      });
    }
    if (authorized) {
      note_authorized_clients_changed(relay);
      auth = "authorized";
    }
  }
  if (auth.empty()) {
    const auto now = timers->clock().steady_now();
    // Comes before the code is looked at, so during a block even the right code is refused and
    // tells the client nothing.
    if (relay.server.with([&](RelayServerState& server) { return is_join_rate_limited(keys, server.join_failures, now); })) {
      rejected_line(peer, "rate_limited");
      co_await refuse(kRateLimited);
      co_return;
    }
    const std::string stored_code = relay.server.with([](RelayServerState& server) { return server.join_code; });
    // A missing code is refused without being counted as a failure; only a wrong one is recorded.
    if (!presented.join_code) {
      rejected_line(peer, "join_code_required");
      co_await refuse(kCodeRequired);
      co_return;
    }
    if (!join_code_matches(stored_code, *presented.join_code)) {
      relay.server.with([&](RelayServerState& server) {
        // Recorded under both keys, so changing only the address or only the device id does not
        // escape the other key's count.
        for (const auto& key : keys) record_join_failure(server.join_failures, key, now);
      });
      rejected_line(peer, "join_code_invalid");
      co_await refuse(kCodeInvalid);
      co_return;
    }
    // The right code clears both keys, so earlier mistypings do not count towards a later block.
    relay.server.with([&](RelayServerState& server) {
      for (const auto& key : keys) server.join_failures.erase(key);
    });
    // A client whose row cannot be stored is refused, although its code was right: the row is what
    // admits it without a code next time.
    std::optional<std::string> storage_reason;
    if (!context->database) {
      storage_reason = "storage_failed";
    } else {
      storage::RelayAuthorizedClientRecord row;
      row.device_id = stored_id;
      row.display_name = display_name;
      row.platform = platform;
      row.authorized_at = row.last_seen_at = session_unix_ms();
      auto stored = context->database->with(
          [&](storage::Connection& db) { return storage::upsert_relay_authorized_client(db, row); });
      if (!stored) {
        // A constraint violation is logged as a full table. The client gets the same refusal for
        // both reasons.
        storage_reason = stored.error().kind == storage::StorageErrorKind::constraint_violation ? "capacity_full"
                                                                                              : "storage_failed";
      }
    }
    if (storage_reason) {
      rejected_line(peer, *storage_reason);
      co_await refuse(kStorage);
      co_return;
    }
    note_authorized_clients_changed(relay);
    auth = "join_code";
  }

  auto channel = async::make_channel<protocol::Envelope>(kOutboundCapacity);
  auto outbound = std::make_shared<RelayOutbound>(RelayOutbound{std::move(channel.sender)});
  auto disconnect = std::make_shared<async::WakeSignal>();
  // Listening starts before the entry is visible to others, so a revocation right after the client
  // is placed is not missed.
  const auto revoked = disconnect->listen();
  // Marks this session's entry, so that a later session of the same device can be told from it.
  const std::uint64_t generation = relay.next_session_generation.fetch_add(1);

  enum class Placed { disabled, full, placed };
  std::shared_ptr<async::WakeSignal> replaced;
  std::vector<protocol::RelayPeerInfo> peers;
  std::size_t online = 0;
  const Placed placed = relay.server.with([&](RelayServerState& server) {
    // Tested again under the lock that places the client, because the server may have been
    // switched off since the first check.
    if (!server.enabled) return Placed::disabled;
    auto existing = server.online_clients.find(device);
    // The limit applies to new devices only. One that reconnects takes over its own place, even
    // when the table is full.
    if (existing == server.online_clients.end() && server.online_clients.size() >= kMaxOnlineClients) {
      return Placed::full;
    }
    if (existing != server.online_clients.end()) {
      // The old session's signal is taken out here and fired after the lock is released.
      replaced = std::move(existing->second.disconnect);
      server.online_clients.erase(existing);
    }
    // Built before the client's own entry goes in, from the same state of the table that the entry
    // joins.
    peers = peers_for(server, device);
    OnlineRelayClient client;
    client.device_id = device;
    client.display_name = display_name;
    client.platform = platform;
    client.capabilities = capabilities;
    client.generation = generation;
    client.disconnect = disconnect;
    client.outbound = outbound;
    server.online_clients.emplace(device, std::move(client));
    online = server.online_clients.size();
    return Placed::placed;
  });
  if (placed == Placed::disabled) co_return;
  if (placed == Placed::full) {
    rejected_line(peer, "capacity_full");
    co_await refuse(kFull);
    co_return;
  }
  // Wakes the older session of the same device, which then leaves its read loop as revoked.
  if (replaced) replaced->notify_all();

  // The envelope identity comes before the writer that uses it.
  const SharedSequence sequence = fresh_sequence();
  {
    protocol::RelayRegisterAck ack;
    ack.accepted = true;
    ack.peers = std::move(peers);
    // Goes straight to the connection, not through the queue. Other threads can queue messages as
    // soon as the client is placed, and the acknowledgement has to be the first thing it reads.
    auto send = connections::send_envelope(s.connection, session_state, next_envelope(*sequence, std::move(ack)));
    auto sent = co_await std::move(send);
    if (!sent) {
      (void)remove_online_client_if_current(*context, device, generation);
      co_return;
    }
  }
  state::log_engine_event("RELAY_SRV client_registered peer=" + peer + " auth=" + auth +
                          " online=" + std::to_string(online));
  // Comes after the acknowledgement; the round includes the new client as well as those already
  // online.
  broadcast_peer_sync(*context);
  refresh_relay_device_view(*context);

  // From here the connection belongs to the two halves: this loop reads, and the writer task sends
  // the queue and the heartbeats. s.connection, and refuse with it, must not be used any more.
  auto [read_half, write_half] = transport::split_tls_stream(std::move(s.connection));
  std::optional<async::Task<void>> writer;
  if (auto runtime = context->runtime_handle.get()) {
    writer.emplace(runtime->spawn(
        send_relay_heartbeats(std::move(write_half), std::move(channel.receiver), sequence, timers),
        "relay_writer"));
  }

  const Duration silence{static_cast<std::uint64_t>(kClientSilenceLimit.count()), 0};
  RelayClientLoop loop;
  loop.context = context;
  loop.device = device;
  loop.generation = generation;
  loop.sequence = sequence;
  loop.outbound = outbound;
  // The loop takes over the session state; the reference taken from s is not used after this.
  loop.state = std::move(session_state);
  std::string reason;
  for (;;) {
    // The limit is given anew to each read, so every message from the client restarts it.
    auto read = transport::read_control(read_half, silence);
    auto wait = revoked.wait();
    // The read races the revocation, so a silent client can be removed at once and not only after
    // its silence limit. Index 0 is the read; any other result means revoked.
    auto woke = co_await async::select(std::move(read), std::move(wait));
    if (!woke.has<0>()) {
      reason = "revoked";
      break;
    }
    auto& message = woke.get<0>();
    if (!message) {
      const auto& error = message.error();
      if (error.kind == transport::TransportErrorKind::timeout) {
        reason = "heartbeat_timeout";
      } else if (error.io() && error.io()->kind() == IoErrorKind::UnexpectedEof) {
        reason = "eof";
      } else {
        reason = "io_error";
      }
      break;
    }
    if (handle_relay_client_message(loop, *message, timers->clock().steady_now()) ==
        RelayClientStep::protocol_error) {
      reason = "protocol_error";
      break;
    }
  }

  // Stops the writer first, since it owns the write half and would otherwise go on sending
  // heartbeats to a client that is being removed.
  if (writer) writer->abort();
  // Passing the generation keeps a replaced session from removing its successor. Only a session
  // that removed its own entry logs the end and tells the others, so a reconnect does not show up
  // as a departure.
  if (remove_online_client_if_current(*context, device, generation)) {
    state::log_engine_event("RELAY_SRV client_disconnected peer=" + peer + " reason=" + reason);
    broadcast_peer_sync(*context);
    refresh_relay_device_view(*context);
  }
}

}  // namespace tarnuvo::relay
