// The listener supervisor and the task of each accepted connection.
#include "tarnuvo/connections/listener.hpp"

#include <cerrno>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include <asio/this_coro.hpp>

#include "tarnuvo/async/channel.hpp"
#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/connections/dial.hpp"
#include "tarnuvo/connections/engine_handshake.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/connections/failure.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/runtime/listener_port.hpp"
#include "tarnuvo/runtime/module_services.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/offers_devices.hpp"

namespace tarnuvo::connections {

using transport::TransportError;
using transport::TransportErrorKind;

ConnectionServices& connection_services_in(runtime::EngineServices& services) {
  return runtime::module_record_in(services.connections);
}

const ConnectionServices& connection_services_of(const state::EngineContext& context) {
  return runtime::module_record_of(context, &runtime::EngineServices::connections);
}

SourceGate::Slot& SourceGate::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // The slot held so far is given back first; otherwise its source would stay counted with no
    // owner left to release it. The check for self-assignment keeps a slot from releasing itself.
    release();
    gate_ = std::move(other.gate_);
    source_ = other.source_;
  }
  return *this;
}

void SourceGate::Slot::release() {
  // Moving the pointer out empties the slot before the count drops, so a second release does
  // nothing. The local copy also keeps the gate alive during the call.
  if (auto gate = std::move(gate_)) gate->leave(source_);
}

std::shared_ptr<SourceGate> SourceGate::create(std::size_t per_source) {
  return std::make_shared<SourceGate>(per_source);
}

// Takes one place for a source, or returns an empty slot when the source has reached its limit.
// With a limit of 2, a third connection is turned away until one of the first two releases. The
// slot holds a shared pointer to the gate, so the gate must itself be owned by one, which create()
// sees to.
SourceGate::Slot SourceGate::try_enter(const asio::ip::address& source) {
  std::lock_guard lock(mutex_);
  auto& count = counts_[source];
  if (count >= per_source_) return Slot();
  ++count;
  return Slot(shared_from_this(), source);
}

std::size_t SourceGate::held(const asio::ip::address& source) const {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(source);
  return found == counts_.end() ? 0 : found->second;
}

void SourceGate::leave(const asio::ip::address& source) {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(source);
  if (found == counts_.end()) return;
  // An address leaves the map with its last slot, so the map does not grow with each address that
  // ever connected.
  if (--found->second == 0) counts_.erase(found);
}

namespace {

// Milliseconds since the Unix epoch on the timers' clock: 0 before the
// epoch, at most the largest signed 64-bit value.
std::int64_t wall_ms(const async::Timers& timers) {
  // Kept in a variable because the reference below may point into it and must stay valid until the
  // time has been read.
  const auto system = Clock::system();
  const Clock& clock = timers ? timers->clock() : *system;
  const auto since = clock.wall_now().time_since_epoch();
  if (since.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // The count was positive before the conversion, so a negative result can only be an overflow and
  // becomes the maximum.
  return ms < 0 ? std::numeric_limits<std::int64_t>::max() : ms;
}

void count_failure(state::EngineContext& context, const async::Timers& timers) {
  auto& stats = context.listener_statistics;
  // Read once, so that the failure time and the last activity carry the same value.
  const auto now = wall_ms(timers);
  stats.accept_failures.fetch_add(1);
  stats.accept_failure_at_ms.store(now);
  stats.last_activity_ms.store(now);
}

// A connection that failed before it was dispatched: counted, logged, closed.
void fail_before_dispatch(ListenerConnection& c, const TransportError& error) {
  // The permit and the source's slot go back before anything is logged, so that a failed
  // connection does not hold up the next one.
  c.admission.release();
  count_failure(*c.context, c.acceptor.timers);
  // The first two cases are everyday noise on an open port, so they are logged throttled and
  // without details. Everything else gets a full line each time.
  if (error.kind == TransportErrorKind::invalid_prefix) {
    state::log_engine_event_throttled("RELAY_SRV accept_invalid_magic", "RELAY_SRV accept_invalid_magic");
  } else if (error.stage() == "tcp_peek_prefix" || is_peek_prefix_stage(error)) {
    state::log_engine_event_throttled("RECV accept_closed_before_tls", "RECV accept_closed_before_tls");
  } else {
    state::log_engine_event("RECV accept_failed detail=" + transport::transport_error_detail(error));
  }
}

void session_failed(std::string_view code) {
  state::log_engine_event("RECV session_failed code=" + std::string(code));
}

// A failed handshake: its code, then the system call that failed underneath
// (a trust record that could not be written, a broken connection).
void handshake_failed(const SessionError& error) {
  const StageError stage = to_stage_error("authentication", error);
  std::string line = "RECV session_failed code=" + stage.code();
  if (stage.cause()) line += " " + stage.cause()->log_fields();
  state::log_engine_event(line);
}

}  // namespace

// Takes one accepted stream through classification, TLS, handshake and first message, and then
// hands it to the handler which that message calls for. Until then the connection holds its
// admission, a handshake permit and a slot of its source. Each branch that hands the connection on
// gives the admission back first; the early exits after a failed handshake or first read give it
// back when the parameter is destroyed.
asio::awaitable<void> handle_listener_connection(ListenerConnection c) {
  const auto context = c.context;
  const std::string peer_text = from_endpoint(c.peer).to_string();

  // This has to come before TLS: a relay rendezvous goes on with the raw stream, and only the
  // other connections start a TLS handshake.
  auto classify = transport::classify_inbound(c.stream, c.acceptor.handshake_timeout, c.acceptor.timers);
  auto inbound = co_await std::move(classify);
  if (!inbound) {
    fail_before_dispatch(c, inbound.error());
    co_return;
  }
  if (inbound->kind == transport::InboundKind::rendezvous) {
    // Released before the handler runs, because a tunnel may last long and would otherwise occupy
    // a handshake permit all that time.
    c.admission.release();
    if (auto handler = connection_services_of(*context).handle_relay_rendezvous) {
      auto run = handler(RelayTunnelHalf{context, std::move(c.stream), c.peer, inbound->token});
      co_await std::move(run);
    }
    co_return;
  }

  auto tls = transport::accept_tls_server(std::move(c.stream), c.peer, c.acceptor);
  auto connection = co_await std::move(tls);
  if (!connection) {
    fail_before_dispatch(c, connection.error());
    co_return;
  }
  {
    auto& stats = context->listener_statistics;
    // Counted only once TLS stands. Rendezvous streams and failed TLS handshakes do not appear in
    // this number, unlike in the admitted count, which rises with each permit taken.
    stats.accepted.fetch_add(1);
    stats.last_activity_ms.store(wall_ms(c.acceptor.timers));
  }
  state::log_engine_event("RECV tcp_accepted actual_peer=" + peer_text);

  const HandshakeContext handshake_context = make_handshake_context(context);
  auto handshake = server_handshake(handshake_context, *connection);
  auto outcome = co_await std::move(handshake);
  if (!outcome) {
    handshake_failed(outcome.error());
    co_return;
  }
  state::log_engine_event("RECV authenticated peer_id=" + encode_id_hex(outcome->peer.device_id) +
                          " actual_peer=" + peer_text + "; awaiting offer");

  auto receive = receive_envelope(*connection, outcome->session.state);
  auto first = co_await std::move(receive);
  if (!first) {
    // A peer that authenticates and then closes without a message is not a failed session. Its
    // identity is now proven and its address known, so both are passed on to be remembered if a
    // service for that is installed.
    if (is_closed_after_auth(first.error())) {
      if (auto& remember = connection_services_of(*context).remember_reverse_manual_device) {
        remember(*context, *outcome, c.peer);
      }
      state::log_engine_event_throttled("RECV closed_after_auth", "RECV closed_after_auth");
    } else {
      session_failed(first.error().code());
    }
    co_return;
  }

  if (std::holds_alternative<protocol::RelayRegister>(first->payload)) {
    // A relay client leaves here without a session permit, so long-lived registrations do not use
    // up the places of direct sessions.
    c.admission.release();
    if (auto handler = connection_services_of(*context).serve_relay_client_session) {
      auto run = handler(RelayClientSession{context, std::move(*connection), std::move(*outcome), std::move(*first)});
      co_await std::move(run);
    }
    co_return;
  }

  // A direct session keeps its handshake permit until it holds a session
  // permit, and waits for that at most the I/O limit: silent authenticated
  // peers cannot queue behind busy sessions without bound.
  const async::Timers permit_timers = c.acceptor.timers ? c.acceptor.timers : async::TimerSource::system();
  auto acquire = c.session_permits->acquire();
  auto bounded = async::timeout(permit_timers, c.acceptor.io_timeout.to_chrono(), std::move(acquire));
  auto waited = co_await std::move(bounded);
  // Given back on all three results of the wait: permit received, time run out, or permits closed.
  // Doing it before the wait would lift the bound on waiting peers.
  c.admission.release();
  if (!waited) {
    session_failed(SessionError::of(SessionErrorKind::permit_timeout).code());
    co_return;
  }
  // Refers into waited, which lives until this coroutine ends. The session permit is therefore
  // held for as long as the handler runs and must not be moved out earlier.
  auto& permit = *waited;
  if (!permit) {
    session_failed(SessionError::of(SessionErrorKind::permit_closed).code());
    co_return;
  }
  auto handler = connection_services_of(*context).handle_incoming_session;
  if (!handler) co_return;  // nothing receives yet: the connection closes
  auto run = handler(IncomingSession{context, std::move(*connection), std::move(*outcome), std::move(*first), false});
  auto ended = co_await std::move(run);
  if (!ended) session_failed(ended.error().code());
}

namespace {

using runtime::ListenerPortReply;
using runtime::ListenerPortRequest;

// How an accept generation ended.
struct GenerationEnd {
  // Only request carries a request with it. The other two kinds end the supervisor for good.
  enum class Kind { request, channel_closed, pool_closed } kind = Kind::channel_closed;
  std::optional<ListenerPortRequest> request;
};

// What the supervisor keeps across generations.
struct Supervisor {
  async::RuntimeHandle runtime;
  std::shared_ptr<state::EngineContext> context;
  transport::TlsConfigPtr tls_config;
  async::Receiver<ListenerPortRequest> requests;
  // Empty after a restart that could bind no port. The supervisor then only waits for the next
  // request.
  std::optional<transport::TransportListener> listener;
  transport::TransportAcceptor acceptor;  // limits and timers of every rebind
  async::Timers timers;
  std::shared_ptr<SourceGate> gate = SourceGate::create(kUndispatchedPerSource);
};

GenerationEnd from_request(Result<ListenerPortRequest, async::RuntimeError>& received) {
  if (!received) return {GenerationEnd::Kind::channel_closed, std::nullopt};
  return {GenerationEnd::Kind::request, std::move(*received)};
}

// True for errors that concern this machine and not the single connection: no file descriptors
// left in the process or the system, no socket buffers, no memory. Accepting again at once would
// meet the same error.
bool out_of_resources(const TransportError& error) {
  const IoError* io = error.io();
  if (!io) return false;
  return io->os_error == EMFILE || io->os_error == ENFILE || io->os_error == ENOBUFS || io->os_error == ENOMEM;
}

void spawn_connection(const std::shared_ptr<Supervisor>& s, transport::TcpStream stream,
                      transport::SocketAddress peer, async::Permit permit) {
  // The slot is taken before a task exists, so a source over its limit costs no more than the
  // accept and a throttled log line.
  auto slot = s->gate->try_enter(peer.address());
  if (!slot) {
    // The source already holds its share of undispatched connections.
    state::log_engine_event_throttled_owned(
        "RECV accept_source_limit", "RECV accept_source_limit source=" + peer.address().to_string() +
                                        " limit=" + std::to_string(kUndispatchedPerSource));
    return;  // the stream closes, the permit returns
  }
  // Reads the current listener, so this may be called only while one is set, as it is throughout
  // accept_generation.
  ListenerConnection connection{std::move(stream), peer, s->listener->acceptor,
                                HandshakeAdmission{std::move(permit), std::move(slot)}, s->context,
                                s->context->task_permits};
  (void)s->runtime.spawn(handle_listener_connection(std::move(connection)), "listener_connection");
}

// Admits and accepts over the current listener until a request arrives or
// the channel closes.
asio::awaitable<GenerationEnd> accept_generation(std::shared_ptr<Supervisor> s) {
  // The permits belong to one generation, so a new listener starts with the full number. The
  // per-source gate lives in the supervisor, so its counts carry over a restart.
  auto permits = async::Semaphore::create(kHandshakePermits);
  auto& stats = s->context->listener_statistics;
  for (;;) {
    // A waiting request goes before the next permit.
    if (auto waiting = s->requests.try_receive(); waiting || waiting.error().kind != async::RuntimeErrorKind::empty) {
      co_return from_request(waiting);
    }
    auto receive = s->requests.receive();
    auto acquire = permits->acquire();
    auto admitted = co_await async::select(std::move(receive), std::move(acquire));
    // The request is looked at first, so it wins if a permit arrived with it; that permit is then
    // dropped unused.
    if (admitted.has<0>()) co_return from_request(admitted.get<0>());
    auto& taken = admitted.get<1>();
    if (!taken) {
      state::log_engine_event_text("LISTENER accept_loop_stopped reason=handshake_permit_closed");
      co_return GenerationEnd{GenerationEnd::Kind::pool_closed, std::nullopt};
    }
    async::Permit permit = std::move(*taken);
    // Counts permits taken for accepting, not connections: the accept below may still fail or give
    // way to a request.
    stats.admitted.fetch_add(1);
    {
      const auto now = wall_ms(s->timers);
      stats.admitted_at_ms.store(now);
      stats.last_activity_ms.store(now);
    }

    // Accepting starts only with a permit in hand. When all permits are taken, new connections
    // stay in the system's backlog and cost the engine nothing.
    auto accept = transport::accept_tcp_connection(*s->listener);
    auto next_request = s->requests.receive();
    auto arrived = co_await async::select(std::move(accept), std::move(next_request));
    // A connection accepted together with a request is still handed on.
    if (arrived.has<0>()) {
      auto& accepted = arrived.get<0>();
      if (accepted) {
        spawn_connection(s, std::move(accepted->first), accepted->second, std::move(permit));
      } else {
        const TransportError& error = accepted.error();
        count_failure(*s->context, s->timers);
        const std::string line = "RECV accept_failed detail=" + transport::transport_error_detail(error);
        // Released before the possible pause, as there is no connection left to use it.
        permit.release();
        if (out_of_resources(error)) {
          // The connection stays in the backlog, so the next accept would
          // fail at once: pause, still serving requests.
          state::log_engine_event_throttled("RECV accept_resources_exhausted", line);
          // If a request has already arrived, the pause is skipped and the request is served right
          // after this block.
          if (!arrived.has<1>()) {
            auto receive_during = s->requests.receive();
            auto pause = async::elapsed_after(s->timers, kAcceptExhaustedPause);
            auto paused = co_await async::select(std::move(receive_during), std::move(pause));
            if (paused.has<0>()) co_return from_request(paused.get<0>());
          }
        } else {
          state::log_engine_event(line);
        }
      }
    }
    // Checked after the accept result, since select can deliver both. Returning earlier would drop
    // a connection that had already been accepted.
    if (arrived.has<1>()) co_return from_request(arrived.get<1>());
  }
}

std::string word(bool value) { return value ? "true" : "false"; }

// Serves one request: binds the requested, else the old, else any port.
void restart(Supervisor& s, ListenerPortRequest request, std::uint16_t old_port,
             const asio::any_io_executor& executor) {
  auto& context = *s.context;
  // From here until a port is bound, the engine reports itself as not running with port 0, so that
  // nobody is given a port which is no longer served.
  context.listener_running.store(false);
  context.listener_statistics.last_activity_ms.store(wall_ms(s.timers));
  state::set_listener_port(context, 0);

  auto bind = [&](std::uint16_t port) {
    return transport::bind_tls_listener(executor, transport::SocketAddress(asio::ip::address_v4::any(), port),
                                        s.tls_config, s.acceptor.handshake_timeout, s.acceptor.io_timeout,
                                        s.acceptor.timers);
  };
  const bool old_known = old_port != 0;
  bool reused = false;
  bool conflict = false;
  std::optional<transport::TransportListener> bound;
  // A failed bind on the requested port sets conflict, and the search goes on. If 5000 is
  // requested, 4000 was the old port and 5000 is taken, then 4000 is bound and the reply carries
  // port 4000 with conflict set.
  if (request.requested_port) {
    if (auto attempt = bind(*request.requested_port)) {
      bound.emplace(std::move(*attempt));
      reused = true;
    } else {
      conflict = true;
    }
  }
  // The old port is skipped if it was unknown or is the one that has just failed.
  if (!bound && old_known && (!request.requested_port || *request.requested_port != old_port)) {
    if (auto attempt = bind(old_port)) {
      bound.emplace(std::move(*attempt));
      reused = true;
    }
  }
  std::optional<TransportError> failure;
  std::uint16_t port = 0;
  if (!bound) {
    // Port 0 lets the system choose a free port, so this is the last resort. The flag reused stays
    // false, which tells the log that the port is new.
    if (auto attempt = bind(0)) {
      bound.emplace(std::move(*attempt));
    } else {
      failure = attempt.error();
    }
  }
  if (bound) {
    // The port is read back from the socket, because after binding to 0 only the socket knows it.
    // A listener whose port cannot be read is dropped and reported as a failure, as no peer could
    // be told where to connect.
    if (auto local = transport::listener_local_addr(*bound)) {
      port = local->port();
    } else {
      failure = local.error();
      bound.reset();
    }
  }
  // The request is answered here too, so the requester does not wait in vain. The supervisor's
  // listener stays empty, and the next request tries again.
  if (failure) {
    const std::string code(transport::transport_error_code(*failure));
    state::set_listener_port(context, 0);
    state::log_engine_event("LISTENER restart_failed code=" + code + " old_port=" + std::to_string(old_port));
    (void)request.reply.send(ListenerPortReply{false, 0, false, code});
    return;
  }
  (void)runtime::save_listener_port(context.support_directory, port);
  // Running state and port are set before the reply goes out, so a requester that reads them after
  // the answer sees the new values.
  context.listener_running.store(true);
  context.listener_statistics.last_activity_ms.store(wall_ms(s.timers));
  state::set_listener_port(context, port);
  state::log_engine_event("LISTENER restart_ready old_port=" + std::to_string(old_port) +
                          " listener_port=" + std::to_string(port) + " reused=" + word(reused) +
                          " conflict=" + word(conflict));
  (void)request.reply.send(ListenerPortReply{true, port, conflict, {}});
  s.listener = std::move(bound);
}

}  // namespace

// Runs the listener for as long as requests can arrive, by alternating between an accept
// generation and a restart. Without a listener it waits for requests alone, so a failed restart is
// not the end. Connections already handed to their own tasks are not awaited here and go on
// through a restart.
asio::awaitable<void> run_listener(runtime::ListenerSupervisorStart start) {
  const auto executor = co_await asio::this_coro::executor;
  auto s = std::make_shared<Supervisor>();
  s->runtime = start.runtime;
  s->context = std::move(start.context);
  s->tls_config = std::move(start.tls_config);
  s->requests = std::move(start.requests);
  // Has to be copied before the listener is moved further down. It keeps the limits and timers for
  // rebinding while no listener exists.
  s->acceptor = start.listener.acceptor;
  s->timers = s->acceptor.timers ? s->acceptor.timers : s->runtime.timers();
  s->listener.emplace(std::move(start.listener));

  for (;;) {
    // Read before the generation, because restart sets the stored port to 0. After a failed
    // restart it is 0 here, so the following request has no old port to fall back on.
    const std::uint16_t old_port = s->context->listener_port.load();
    GenerationEnd end;
    if (s->listener) {
      auto generation = accept_generation(s);
      end = co_await std::move(generation);
      // The old socket has to close before restart binds; otherwise the engine itself would still
      // occupy the port it wants back.
      s->listener.reset();
    } else {
      auto receive = s->requests.receive();
      auto received = co_await std::move(receive);
      end = from_request(received);
    }
    // With the request channel or the permits closed there is nothing left to serve, and the
    // supervisor ends.
    if (end.kind != GenerationEnd::Kind::request) co_return;
    restart(*s, std::move(*end.request), old_port, executor);
  }
}

// Fills in the connection entries of the engine's service table, so other modules can call them
// without depending on this one.
void install_connection_services(runtime::EngineServices& services) {
  services.run_listener = [](runtime::ListenerSupervisorStart start) {
    return run_listener(std::move(start));
  };
  services.find_device_target = [](state::EngineContext& context, const Bytes32& device_id) {
    return state::find_device_target(context, device_id);
  };
  // The resume of a stored send at start-up dials with the session's TLS.
  services.session_client_tls_settings =
      [](state::EngineContext& context) -> Result<transport::TransportConnector, StageError> {
    auto settings = session_client_tls_settings(context);
    // Callers of the service work with stage errors, so the session error is converted: it keeps
    // its code and any system error and is filed under the stage "connection".
    if (!settings) return fail(to_stage_error("connection", settings.error()));
    return std::move(*settings);
  };
}

}  // namespace tarnuvo::connections
