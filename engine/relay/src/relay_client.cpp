// The client session of a saved relay.
#include "tarnuvo/relay/relay_client.hpp"
#include "tarnuvo/relay/relay_incoming.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/connections/dial.hpp"
#include "tarnuvo/connections/engine_handshake.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/relay/relay_server.hpp"
#include "tarnuvo/relay/relay_session.hpp"
#include "tarnuvo/relay/relay_support.hpp"
#include "tarnuvo/relay/relay_view.hpp"
#include "tarnuvo/relay/relay_writer.hpp"
#include "tarnuvo/runtime/module_services.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/offers_devices.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/relay.hpp"
#include "tarnuvo/transport/framed_io.hpp"

namespace tarnuvo::relay {

namespace {

constexpr std::uint32_t kRegisterMessageType = 17;

// Takes the runtime's timers while the context has a runtime and the system's otherwise, so the
// waits of a session work in both cases.
async::Timers client_timers(const state::EngineContext& context) {
  if (auto runtime = context.runtime_handle.get()) return runtime->timers();
  return async::TimerSource::system();
}

// A clock set before 1970 gives a negative count, which becomes the largest signed 64-bit value,
// the same rule as for heartbeat timestamps.
std::int64_t connected_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (millis < 0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(millis);
}

// A failed attempt: the stage word of its line, its code, and whether only
// a wake may start the next one.
struct AttemptFailure {
  std::string_view stage;
  std::string code;
  bool lasting = false;
};

// Matches these three codes exactly. Any other refusal, such as "relay.unavailable", stays on the
// retry timer.
bool is_lasting_refusal(std::string_view code) {
  return code == "relay.blocked" || code == "relay.join_code_invalid" || code == "relay.join_code_required";
}

// Drops the result of the close, so a failed close cannot replace the failure code its caller is
// about to return. The connection is taken by reference and has to outlive the wait.
asio::awaitable<void> close_quietly(transport::TlsConnection& connection) {
  auto closing = transport::close(connection);
  (void)co_await std::move(closing);
}

// One attempt: dial, handshake with the relay as the expected peer,
// registration without a join code, and the acknowledgement.
asio::awaitable<Result<RelayControlConnection, AttemptFailure>> connect_relay_control(
    async::TaskScope scope, std::shared_ptr<state::EngineContext> context, Bytes32 relay_id,
    std::vector<identity::SocketAddress> candidates) {
  // Settings come before any dialing: without them the attempt ends at stage "tls" and no address
  // is tried.
  auto settings = connections::session_client_tls_settings(*context);
  if (!settings) co_return fail(AttemptFailure{"tls", std::string(settings.error().code())});

  auto dialing = connections::dial_candidates(scope, std::move(candidates), *settings);
  Result<transport::TlsConnection, connections::DialFailure> dialed = co_await std::move(dialing);
  if (!dialed) {
    // The dial's stage is reduced to two words for the log: "tls_handshake" becomes "tls",
    // everything else "tcp".
    const bool tls = dialed.error().stage.text() == "tls_handshake";
    co_return fail(AttemptFailure{tls ? "tls" : "tcp", dialed.error().code});
  }
  transport::TlsConnection connection = std::move(*dialed);
  // Read while the connection is whole, since it is moved into its two halves at the end. This
  // address later leads the entry's list and is the one tunnel offers are answered at.
  const identity::SocketAddress dialed_address = connections::from_endpoint(connection.peer_address());

  auto handshake = connections::client_handshake(connections::make_handshake_context(context), connection,
                                                 connections::ExpectedPeer::device_id(relay_id), std::nullopt, false);
  connections::SessionResult<connections::HandshakeOutcome> shaken = co_await std::move(handshake);
  if (!shaken) co_return fail(AttemptFailure{"auth", std::string(shaken.error().code())});
  connections::HandshakeOutcome outcome = std::move(*shaken);

  // The flag or the capability word is enough on its own. A peer with neither is a lasting
  // failure, so the session waits for a wake instead of dialing it again on the timer.
  bool offers_relay = outcome.peer_supports_relay;
  for (const auto& word : outcome.peer_capabilities) offers_relay = offers_relay || word == connections::kCapabilityRelay;
  if (!offers_relay) {
    auto closing = close_quietly(connection);
    co_await std::move(closing);
    co_return fail(AttemptFailure{"register", "relay.not_supported", true});
  }

  protocol::RelayRegister registration;
  // Name and capabilities are read afresh for each attempt, so a reconnect announces the current
  // ones, including "relay-v1" only while this engine's own relay server is on.
  registration.display_name = state::current_display_name(*context);
  registration.platform = std::string(kRelayPlatformWord);
  registration.capabilities = relay_capabilities(*context);
  protocol::Envelope envelope = connections::build_envelope(outcome.session.sequence,
                                                            protocol::Payload{std::move(registration)},
                                                            kRegisterMessageType);
  auto sending = connections::send_envelope(connection, outcome.session.state, std::move(envelope));
  connections::SessionResult<void> sent = co_await std::move(sending);
  if (!sent) {
    std::string code(sent.error().code());
    auto closing = close_quietly(connection);
    co_await std::move(closing);
    co_return fail(AttemptFailure{"register", std::move(code)});
  }

  auto receiving = connections::receive_envelope(connection, outcome.session.state,
                                                 Duration::from_chrono(kRegisterAckLimit));
  connections::SessionResult<protocol::Envelope> answer = co_await std::move(receiving);
  if (!answer) {
    std::string code(answer.error().code());
    auto closing = close_quietly(connection);
    co_await std::move(closing);
    co_return fail(AttemptFailure{"register", std::move(code)});
  }
  // The first message after the registration has to be the acknowledgement. Any other payload ends
  // the attempt; nothing is skipped to look for a later one.
  auto* ack = std::get_if<protocol::RelayRegisterAck>(&answer->payload);
  if (!ack) {
    auto closing = close_quietly(connection);
    co_await std::move(closing);
    co_return fail(AttemptFailure{"register", "protocol.invalid_message"});
  }
  if (!ack->accepted) {
    // Decoding guarantees the refusal's detail; a missing one is a refusal
    // nobody can act on, retried on the timer.
    std::string code = ack->error ? ack->error->message_key : std::string("relay.unavailable");
    auto closing = close_quietly(connection);
    co_await std::move(closing);
    // Judged before the next statement moves `code` away. Inside the braces the move would come
    // first, and the check would read a moved-from string.
    const bool lasting = is_lasting_refusal(code);
    co_return fail(AttemptFailure{"register", std::move(code), lasting});
  }

  RelayControlConnection registered;
  registered.relay_device_id = outcome.peer.device_id;
  registered.relay_display_name = outcome.peer_display_name;
  registered.peers = relay_peers_from_info(std::move(ack->peers));
  // State and sequence are copied after the registration exchange, so the control loop and the
  // writer carry on from there instead of starting a new session.
  registered.state = outcome.session.state;
  registered.sequence = outcome.session.sequence;
  registered.answering_address = dialed_address;
  // Splitting uses up the connection: the reader goes to the control loop and the writer to the
  // heartbeat task, which lets both run at the same time.
  auto [reader, writer] = transport::split_tls_stream(std::move(connection));
  registered.reader.emplace(std::move(reader));
  registered.writer.emplace(std::move(writer));
  co_return std::move(registered);
}

// Runs `change` on the entry of `relay_id` under the clients lock while the
// entry is this session's (it carries `generation`); false when it is not.
template <class Change>
bool with_own_entry(RelayState& relay, const Bytes32& relay_id, std::uint64_t generation, Change&& change) {
  // The generation keeps a late session from writing into an entry that was removed or given to a
  // newer session: its change is simply not run. `change` runs with the lock held, so it must not
  // wait or take another of the relay's locks.
  return relay.clients.with([&](RelayClientState& clients) {
    const auto found = clients.sessions.find(relay_id);
    if (found == clients.sessions.end() || found->second.generation != generation) return false;
    change(found->second);
    return true;
  });
}

// The entry's addresses while it is this session's.
std::optional<std::vector<identity::SocketAddress>> own_entry_addresses(RelayState& relay, const Bytes32& relay_id,
                                                                        std::uint64_t generation) {
  // Copied out under the lock so that dialing can go on without it. No value means the entry is no
  // longer this session's, while an empty list is still an entry of its own that has no addresses.
  std::optional<std::vector<identity::SocketAddress>> addresses;
  with_own_entry(relay, relay_id, generation, [&](const SavedRelaySession& entry) { addresses = entry.addresses; });
  return addresses;
}

// Marks the entry offline; false when it is no longer this session's.
bool mark_failed(RelayState& relay, const Bytes32& relay_id, std::uint64_t generation, const std::string& code) {
  return with_own_entry(relay, relay_id, generation, [&](SavedRelaySession& entry) {
    entry.connected = false;
    entry.connected_address.reset();
    entry.outbound.reset();
    entry.peers.clear();
    entry.last_error = code;
  });
}

// Puts the connection into the entry; false when the entry is not this
// session's any more.
bool mark_online(RelayState& relay, const Bytes32& relay_id, std::uint64_t generation,
                 const RelayControlConnection& connection, const std::shared_ptr<RelayOutbound>& outbound,
                 storage::SavedRelayRecord& record) {
  // Entry and database record are filled in one locked step, so the row stored afterwards shows
  // the entry as it was at this moment. The caller adds the connection time and stores the record
  // once the lock is released.
  return with_own_entry(relay, relay_id, generation, [&](SavedRelaySession& entry) {
    entry.name = connection.relay_display_name;
    entry.connected = true;
    entry.connected_address = connection.answering_address;
    entry.last_error.clear();
    entry.peers = connection.peers;
    entry.outbound = outbound;
    // The answering address moves to the front without appearing twice: with A, B stored and B
    // answering, the list becomes B, A. Eight stored addresses and a new one make nine, and the
    // last is cut off.
    state::remove_socket_addr(entry.addresses, connection.answering_address);
    entry.addresses.insert(entry.addresses.begin(), connection.answering_address);
    if (entry.addresses.size() > kMaxRelayAddresses) entry.addresses.resize(kMaxRelayAddresses);
    record.relay_device_id = relay_id;
    record.display_name = entry.name;
    record.addresses.clear();
    for (const auto& address : entry.addresses) record.addresses.push_back(address.to_string());
  });
}

// Marks the entry offline after a connection ended and answers every
// waiting request "relay.disconnected"; false when the entry is not this
// session's.
bool mark_offline(RelayState& relay, const Bytes32& relay_id, std::uint64_t generation) {
  return with_own_entry(relay, relay_id, generation, [&](SavedRelaySession& entry) {
    entry.connected = false;
    entry.connected_address.reset();
    entry.outbound.reset();
    entry.peers.clear();
    auto pending = std::move(entry.pending_requests);
    // A moved-from map has no specified content, so it is cleared explicitly. A request left
    // behind could be found again by a later answer although it has already been refused here.
    entry.pending_requests.clear();
    // One-shot sends never wait, so they may go under the lock.
    for (auto& [target, queue] : pending) {
      for (auto& request : queue) {
        if (request) (void)request->reply.send(TunnelRefused{"relay.disconnected"});
      }
    }
  });
}

// Going online, the control loop and going offline; true when the entry is
// still this session's afterwards.
asio::awaitable<bool> serve_control_connection(async::TaskScope scope, std::shared_ptr<state::EngineContext> context,
                                               Bytes32 relay_id, std::uint64_t generation,
                                               async::WakeSignal::Ticket stopped,
                                               RelayControlConnection connection) {
  RelayState& relay = *context->relay;
  const std::string label = short_device_id(relay_id);
  auto channel = async::make_channel<protocol::Envelope>(kOutboundCapacity);
  auto outbound = std::make_shared<RelayOutbound>(RelayOutbound{std::move(channel.sender)});
  storage::SavedRelayRecord record;
  // The entry may have been removed or replaced while the attempt was running. In that case
  // nothing is stored, logged or spawned for this connection.
  if (!mark_online(relay, relay_id, generation, connection, outbound, record)) co_return false;  // dropped unused

  record.last_connected_at = connected_unix_ms();
  // Runs after mark_online has released the clients lock, because the database lock is taken on
  // its own. An engine without a database skips the step.
  if (context->database) {
    // A failure to store leaves the session online.
    (void)context->database->with(
        [&](storage::Connection& database) { return storage::upsert_saved_relay(database, record); });
  }
  state::log_engine_event("RELAY_CLI connected relay=" + label + " peers=" + std::to_string(connection.peers.size()));
  // Has to follow mark_online, which put the announced peers into the entry; the view builds the
  // relay routes from there.
  refresh_relay_device_view(*context);

  const SharedSequence sequence = std::make_shared<Locked<connections::MessageSequence>>(connection.sequence);
  std::optional<async::Task<void>> writer;
  if (connection.writer) {
    writer.emplace(scope.spawn(send_relay_heartbeats(std::move(*connection.writer), std::move(channel.receiver),
                                                     sequence, client_timers(*context)),
                               "relay_client_writer"));
  }
  // A pointer kept here would hold a sender alive for as long as this function runs. The queue
  // could then not close when the entry is dropped, and that closing is one of the ways the writer
  // ends.
  outbound.reset();  // the entry holds the session's sender

  if (connection.reader) {
    transport::TlsReadHalf reader = std::move(*connection.reader);
    // The control record carries the generation, so messages handled below can change the entry
    // only while it is this session's. Its state is a copy that advances with each message read.
    RelayControlState control{context, relay_id, generation, connection.answering_address, connection.state};
    const Duration silence = Duration::from_chrono(kRelaySilenceLimit);
    for (;;) {
      // The silence limit is passed to each read anew, so it runs from the last message and not
      // from the start of the connection.
      auto read = transport::read_control(reader, silence);
      auto halt = stopped.wait();
      // The read is given up only when the stop wins, and the loop ends then. A frame left half
      // read is therefore never followed by another read on the same stream.
      auto either = async::select(std::move(read), std::move(halt));
      auto woke = co_await std::move(either);
      if (!woke.has<0>()) break;
      auto& message = woke.get<0>();
      // No message means the read failed or ran out of time. This exit, the stop and a refused
      // message all lead to the same clean-up below.
      if (!message) break;
      if (handle_relay_control_message(control, *message) == RelayControlStep::leave) break;
    }
  }

  // The writer sends heartbeats without an end of its own while the connection works, so it is
  // aborted here. The entry goes offline next, and only then is the view rebuilt, so that it no
  // longer finds this relay's peers.
  if (writer) writer->abort();
  const bool ours = mark_offline(relay, relay_id, generation);
  refresh_relay_device_view(*context);
  co_return ours;
}

}  // namespace

std::chrono::milliseconds relay_retry_delay(std::uint64_t failed_before) {
  // The count is limited in 64 bits before it is narrowed, so a huge count cannot wrap to a small
  // index where std::size_t has 32 bits. Zero earlier failures give the first delay, and counts
  // past the end keep giving the last. The table must not be empty.
  const std::size_t index = static_cast<std::size_t>(std::min<std::uint64_t>(failed_before, kRelayRetryDelays.size() - 1));
  return kRelayRetryDelays[index];
}

TunnelResponder relayed_session_responder() {
  // The lambda is no coroutine itself: it moves its arguments on and returns the awaitable of
  // accept_relay_tunnel_offer, which spawn_tunnel_responder starts on the runtime.
  return [](protocol::Bytes token, protocol::Bytes offered_peer, std::string tunnel_id,
            identity::SocketAddress relay_address, std::shared_ptr<state::EngineContext> context,
            std::uint32_t expires_in_ms) {
    return accept_relay_tunnel_offer(std::move(token), std::move(offered_peer), std::move(tunnel_id),
                                     std::move(relay_address), std::move(context), expires_in_ms);
  };
}

RelayClientServices& relay_client_services_in(runtime::EngineServices& services) {
  return runtime::module_record_in(services.relay_client);
}

const RelayClientServices& relay_client_services_of(const state::EngineContext& context) {
  return runtime::module_record_of(context, &runtime::EngineServices::relay_client);
}

// The responder is spawned and not awaited, so the control loop goes on reading while a tunnel is
// being accepted. Without a context, an installed responder or a running runtime the offer is
// dropped and the relay is sent no answer.
void spawn_tunnel_responder(const std::shared_ptr<state::EngineContext>& context,
                            const identity::SocketAddress& relay_address, protocol::RelayTunnelOffer offer) {
  if (!context) return;
  const TunnelResponder& responder = relay_client_services_of(*context).tunnel_responder;
  if (!responder) return;
  auto runtime = context->runtime_handle.get();
  if (!runtime || !runtime->running()) return;
  (void)runtime->spawn(responder(std::move(offer.token), std::move(offer.peer_device_id), std::move(offer.tunnel_id),
                                 relay_address, context, offer.expires_in_ms),
                       "relay_tunnel_responder");
}

RelayControlStep handle_relay_control_message(RelayControlState& control, const protocol::Envelope& message) {
  // Comes before everything else so that ignored messages advance the state too. A message the
  // state does not admit is the only case in which this handler ends the connection.
  if (!protocol::advance_session_state(control.state, message)) return RelayControlStep::leave;
  if (!control.context || !control.context->relay) return RelayControlStep::go_on;
  state::EngineContext& context = *control.context;
  RelayState& relay = *context.relay;

  if (const auto* refusal = std::get_if<protocol::ErrorDetail>(&message.payload)) {
    // A refusal without a 16-byte id cannot be matched to a request and is ignored. The check also
    // keeps the copy below within its fixed array.
    if (!refusal->related_message_id || refusal->related_message_id->size() != 16) return RelayControlStep::go_on;
    std::array<std::uint8_t, 16> id{};
    std::copy(refusal->related_message_id->begin(), refusal->related_message_id->end(), id.begin());
    // The refusal names its request; any generation's entry holds it.
    std::shared_ptr<PendingTunnelRequest> answered = relay.clients.with([&](RelayClientState& clients) {
      std::shared_ptr<PendingTunnelRequest> taken;
      const auto found = clients.sessions.find(control.relay_id);
      if (found == clients.sessions.end()) return taken;
      auto& pending = found->second.pending_requests;
      // A refusal names the request and not its target, so the queues of all targets are searched
      // until the id is found.
      for (auto target = pending.begin(); target != pending.end() && !taken; ++target) {
        auto& queue = target->second;
        const auto match = std::find_if(queue.begin(), queue.end(),
                                        [&](const auto& request) { return request && request->request_id == id; });
        if (match == queue.end()) continue;
        taken = std::move(*match);
        queue.erase(match);
        // Erasing the target invalidates the loop's iterator, so the break right after it is
        // required. Empty queues are removed to keep only targets with waiting requests in the
        // map.
        if (queue.empty()) pending.erase(target);
        break;
      }
      return taken;
    });
    // Sent after the lock is released. The pointer is null when no request has this id, for
    // example because it was answered before.
    if (answered) (void)answered->reply.send(TunnelRefused{refusal->message_key});
    return RelayControlStep::go_on;
  }

  if (const auto* sync = std::get_if<protocol::RelayPeerSync>(&message.payload)) {
    std::vector<RelayPeer> peers = relay_peers_from_info(sync->peers);
    // Counted before the list is moved into the entry, and after entries without a 32-byte id were
    // dropped.
    const std::size_t total = peers.size();
    // The announced list replaces the old one as a whole. Unlike the answers to requests, it is
    // accepted only for the entry of this session's generation.
    const bool replaced = with_own_entry(relay, control.relay_id, control.generation,
                                         [&](SavedRelaySession& entry) { entry.peers = std::move(peers); });
    if (!replaced) return RelayControlStep::go_on;
    // Must run before the count below, which reads the relay names this rebuild gives to the
    // devices.
    refresh_relay_device_view(context);
    std::size_t visible = 0;
    {
      // The inner block releases the engine-state lock before the line is logged.
      auto engine_state = state::lock_engine_state();
      for (const auto& device : engine_state->devices) {
        if (!device.relay_name.empty()) ++visible;
      }
    }
    // The count covers the whole device list, so it can exceed this relay's total. With 5
    // announced and 3 visible the result is 2; with 4 and 6 it is 0, where a plain unsigned
    // subtraction would wrap.
    const std::size_t deduped = total > visible ? total - visible : 0;
    state::log_engine_event("RELAY_CLI peer_sync relay=" + short_device_id(control.relay_id) +
                            " total=" + std::to_string(total) + " visible_relayed=" + std::to_string(visible) +
                            " deduped_direct=" + std::to_string(deduped));
    return RelayControlStep::go_on;
  }

  if (const auto* ready = std::get_if<protocol::RelayTunnelReady>(&message.payload)) {
    // Checked before the copy into the 32-byte array, which a longer id would overrun.
    if (ready->peer_device_id.size() != 32) return RelayControlStep::go_on;
    Bytes32 target{};
    std::copy(ready->peer_device_id.begin(), ready->peer_device_id.end(), target.begin());
    // Answers are matched by target: the oldest request still waiting.
    std::shared_ptr<PendingTunnelRequest> answered = relay.clients.with([&](RelayClientState& clients) {
      std::shared_ptr<PendingTunnelRequest> taken;
      const auto found = clients.sessions.find(control.relay_id);
      if (found == clients.sessions.end()) return taken;
      auto& pending = found->second.pending_requests;
      const auto queue = pending.find(target);
      if (queue == pending.end()) return taken;
      // With two requests waiting for one target, the first ready message answers the front one
      // and the second message the other. Taking a request out under the lock keeps two answers
      // from reaching the same one.
      if (!queue->second.empty()) {
        taken = std::move(queue->second.front());
        queue->second.erase(queue->second.begin());
      }
      if (queue->second.empty()) pending.erase(queue);
      return taken;
    });
    if (answered) (void)answered->reply.send(*ready);
    return RelayControlStep::go_on;
  }

  if (const auto* offer = std::get_if<protocol::RelayTunnelOffer>(&message.payload)) {
    // The responder gets the address at which this control connection was answered, and a copy of
    // the offer, since the message is const and the task may outlast it.
    spawn_tunnel_responder(control.context, control.relay_address, *offer);
    return RelayControlStep::go_on;
  }
  // What is left, such as a heartbeat, needs no action: its arrival has already ended the read,
  // and the next one starts with a full silence limit.
  return RelayControlStep::go_on;
}

asio::awaitable<void> run_relay_client_session(async::TaskScope scope, std::shared_ptr<state::EngineContext> context,
                                               Bytes32 relay_id, std::uint64_t generation,
                                               std::shared_ptr<async::WakeSignal> wake,
                                               std::shared_ptr<async::WakeSignal> stop,
                                               std::optional<RelayControlConnection> first) {
  if (!context || !context->relay || !wake || !stop) co_return;
  RelayState& relay = *context->relay;
  const async::Timers timers = client_timers(*context);
  const std::string label = short_device_id(relay_id);
  // Both tickets are taken before the first attempt: a stop or a wake that
  // comes during an attempt or while online ends the next wait at once.
  const async::WakeSignal::Ticket stopped = stop->listen();
  async::WakeSignal::Ticket woken = wake->listen();
  // Failures in a row, used to pick the delay; a registered connection or a wake sets it back to
  // zero.
  std::uint64_t failed = 0;

  for (;;) {
    // Checked on every round, so a stop that arrived during an attempt, or together with a wake,
    // ends the session before another dial.
    if (stopped.raised()) co_return;
    // Read again each round because going online reorders the list. No value means another
    // generation has taken the entry or it is gone, so this session ends.
    std::optional<std::vector<identity::SocketAddress>> addresses = own_entry_addresses(relay, relay_id, generation);
    if (!addresses) co_return;

    std::optional<RelayControlConnection> connection;
    if (first) {
      connection = std::move(first);
      // Moving from an optional leaves it engaged. Without the reset the next round would take the
      // emptied connection again instead of dialing.
      first.reset();
    } else {
      // Built for every attempt, so a route found since the last failure is tried at the next one.
      std::vector<identity::SocketAddress> candidates = relay_route_addresses(*context, relay_id, *addresses);
      state::log_engine_event("RELAY_CLI connecting relay=" + label + " candidate=0");
      auto attempt = connect_relay_control(scope, context, relay_id, std::move(candidates));
      Result<RelayControlConnection, AttemptFailure> attempted = co_await std::move(attempt);
      if (attempted) {
        connection = std::move(*attempted);
      } else {
        const AttemptFailure& failure = attempted.error();
        // The delay is chosen before the count goes up, so the first failure gets the first table
        // entry. The count stops at its maximum, as wrapping to zero would start the delays over.
        const std::chrono::milliseconds delay = relay_retry_delay(failed);
        if (failed < std::numeric_limits<std::uint64_t>::max()) ++failed;
        // The entry holds the failure before the line is logged, so whoever
        // reads the line finds the entry saying the same.
        const bool ours = mark_failed(relay, relay_id, generation, failure.code);
        state::log_engine_event("RELAY_CLI connect_failed relay=" + label + " stage=" + std::string(failure.stage) +
                                " code=" + state::diagnostic_value(failure.code) +
                                " next_retry_ms=" + std::to_string(delay.count()));
        // An entry that belongs to another session was left unchanged, so there is nothing to
        // publish and this session ends.
        if (!ours) co_return;
        publish_relay_snapshot(*context);
        bool by_wake = false;
        // After a lasting failure there is no timer in the wait: the session rests until a wake or
        // a stop arrives.
        if (failure.lasting) {
          auto halt = stopped.wait();
          auto nudge = woken.wait();
          auto either = async::select(std::move(halt), std::move(nudge));
          auto ended = co_await std::move(either);
          if (ended.has<0>()) co_return;
          by_wake = true;
        } else {
          auto halt = stopped.wait();
          auto nudge = woken.wait();
          auto pause = async::elapsed_after(timers, delay);
          auto first_of = async::select(std::move(halt), std::move(nudge), std::move(pause));
          auto ended = co_await std::move(first_of);
          if (ended.has<0>()) co_return;
          // Position 1 is the wake and position 2 the timer. Only the wake starts the delays over;
          // after the timer they keep growing.
          by_wake = ended.has<1>();
        }
        if (by_wake) {
          failed = 0;
          // A raised ticket stays raised and would end the next wait at once, so a new one is
          // taken after a wake. After a timer the old ticket is kept, so a wake during the coming
          // attempt still counts.
          woken = wake->listen();
        }
        continue;
      }
    }

    // When a connection that was online ends, the loop dials again at once, with no delay before
    // that attempt.
    failed = 0;
    auto serving = serve_control_connection(scope, context, relay_id, generation, stopped, std::move(*connection));
    const bool ours = co_await std::move(serving);
    if (!ours) co_return;
  }
}

bool spawn_relay_client_session(const std::shared_ptr<state::EngineContext>& context, const Bytes32& relay_id,
                                std::uint64_t generation, std::shared_ptr<async::WakeSignal> wake,
                                std::shared_ptr<async::WakeSignal> stop, std::optional<RelayControlConnection> first) {
  if (!context) return false;
  auto runtime = context->runtime_handle.get();
  // False means no task was started, and a connection passed in `first` is then given up with the
  // parameter. True says only that the session was spawned, not that it is online.
  if (!runtime || !runtime->running()) return false;
  (void)runtime->spawn(
      [context, relay_id, generation, wake = std::move(wake), stop = std::move(stop),
       first = std::move(first)](async::TaskScope scope) mutable {
        // The captures are moved into the coroutine's parameters, so the session does not depend
        // on the lambda's lifetime. For the same reason the lambda can be called only once.
        return run_relay_client_session(scope, context, relay_id, generation, std::move(wake), std::move(stop),
                                        std::move(first));
      },
      "relay_client_session");
  return true;
}

}  // namespace tarnuvo::relay
