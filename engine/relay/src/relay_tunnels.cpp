// Tunnel records, the rendezvous decision, expiry and splice.
#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/relay/relay_server.hpp"
#include "tarnuvo/relay/relay_session.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace tarnuvo::relay {

namespace {

using transport::TcpStream;

Duration answer_limit() { return Duration{static_cast<std::uint64_t>(kRelayAnswerTimeout.count()), 0}; }

// The runtime's own timers are used while the handle still yields a runtime; the system source
// takes over when it does not, as can happen during shutdown.
async::Timers context_timers(const state::EngineContext& context) {
  if (auto runtime = context.runtime_handle.get()) return runtime->timers();
  return async::TimerSource::system();
}

const Clock& timers_clock(const async::Timers& timers) { return timers->clock(); }

// Writes one answer byte, result ignored; the stream closes with its owner.
asio::awaitable<void> answer_and_close(TcpStream stream, std::uint8_t answer, async::Timers timers) {
  auto write = transport::write_relay_ack(stream, answer_limit(), answer, timers);
  (void)co_await std::move(write);
  std::error_code ignored;
  // Runs even when the write failed, and a close error is dropped because nothing is left to do
  // with the stream.
  stream.close(ignored);
}

}  // namespace

// Decides what an arriving half means, in one visit to the server state and without any I/O. The
// stream is moved from only for parked and pair; for every other outcome it stays with the caller,
// who must answer or close it.
RendezvousOutcome take_rendezvous(RelayState& relay, const transport::TunnelToken& token, TcpStream& stream) {
  return relay.server.with([&](RelayServerState& server) {
    RendezvousOutcome outcome;
    if (!server.enabled) {
      outcome.kind = RendezvousKind::disabled;
      return outcome;
    }
    auto entry = server.tokens.find(token);
    if (entry == server.tokens.end()) {
      outcome.kind = RendezvousKind::token_not_found;
      return outcome;
    }
    // Copied before the erase, since the entry it comes from is gone on the next line.
    const TunnelToken opens = entry->second ? *entry->second : TunnelToken{};
    // A token is spent on first use whatever happens below, so a second connection with the same
    // token gets token_not_found.
    server.tokens.erase(entry);
    outcome.tunnel_id = opens.tunnel_id;
    if (opens.role == TunnelRole::local) {
      auto waiter = server.local_waiters.find(opens.tunnel_id);
      if (waiter == server.local_waiters.end()) {
        outcome.kind = RendezvousKind::local_without_waiter;
      } else {
        outcome.kind = RendezvousKind::local;
        // The waiter leaves the map together with its token, so at most one stream is handed to
        // it.
        outcome.waiter = std::move(waiter->second);
        server.local_waiters.erase(waiter);
      }
      return outcome;
    }
    auto found = server.tunnels.find(opens.tunnel_id);
    // The token can outlive its tunnel's entry; the half is then treated like one with an unknown
    // token.
    if (found == server.tunnels.end() || !found->second) {
      outcome.kind = RendezvousKind::token_not_found;
      return outcome;
    }
    PendingTunnel& tunnel = *found->second;
    auto& slot = opens.role == TunnelRole::initiator ? tunnel.initiator_half : tunnel.responder_half;
    // From here the tunnel owns the stream. If it ends up parked, it stays open until the other
    // half arrives or take_pending_tunnel removes the tunnel.
    slot.emplace(std::move(stream));
    outcome.created_at = tunnel.created_at;
    // If the initiator comes first, its half is stored, the responder slot is empty and the result
    // is parked. When the responder follows, both slots are filled and the result is pair, with
    // both streams moved into the outcome.
    if (!tunnel.initiator_half || !tunnel.responder_half) {
      outcome.kind = RendezvousKind::parked;
      return outcome;
    }
    outcome.kind = RendezvousKind::pair;
    outcome.initiator.emplace(std::move(*tunnel.initiator_half));
    outcome.responder.emplace(std::move(*tunnel.responder_half));
    // Comes after both streams are moved out, because the reference to the tunnel may dangle from
    // here on. With the entry gone, the expiry task later finds nothing to refuse.
    server.tunnels.erase(found);
    return outcome;
  });
}

// Registers a tunnel that waits for its two halves. All checks and inserts share one visit to the
// server state, so two concurrent requests cannot both take the last place or the same id. Nothing
// is inserted until every check has passed, so a refusal leaves nothing to undo. draw_id runs with
// that state held and should be quick.
Result<TunnelGrant, TunnelRefusal> enter_relay_tunnel(RelayState& relay, const Bytes32& initiator,
                                                      const Bytes32& target,
                                                      const transport::TunnelToken& initiator_token,
                                                      const transport::TunnelToken& responder_token,
                                                      Clock::SteadyTime now,
                                                      const std::function<std::string()>& draw_id) {
  return relay.server.with([&](RelayServerState& server) -> Result<TunnelGrant, TunnelRefusal> {
    if (!server.enabled) return fail(TunnelRefusal::off);
    auto online = server.online_clients.find(target);
    if (online == server.online_clients.end()) return fail(TunnelRefusal::offline);
    // Only waiting tunnels are counted: take_rendezvous erases a tunnel once it is paired, which
    // frees the initiator's place while the splice still runs.
    const auto own = std::count_if(server.tunnels.begin(), server.tunnels.end(), [&](const auto& entry) {
      return entry.second && entry.second->initiator_device_id == initiator;
    });
    if (static_cast<std::size_t>(own) >= kMaxTunnelsPerInitiator) return fail(TunnelRefusal::per_peer);
    // Local waiters share this limit with tunnels. With a limit of N, the request that finds N
    // entries waiting is the first one refused.
    if (server.tunnels.size() + server.local_waiters.size() >= kMaxPendingTunnels) {
      return fail(TunnelRefusal::too_many);
    }
    // The inserts below overwrite by key, so a token in use would be redirected to this tunnel.
    // Two equal tokens would leave one entry, with the responder role, and the tunnel could never
    // be paired.
    if (server.tokens.contains(initiator_token) || server.tokens.contains(responder_token) ||
        initiator_token == responder_token) {
      return fail(TunnelRefusal::busy);
    }
    // An id in use would let the later tunnel's halves meet the earlier's.
    std::string id;
    for (int attempt = 0; attempt < kTunnelIdAttempts; ++attempt) {
      // An empty or already used id costs an attempt; when all attempts are spent, id stays empty
      // and the request is refused as busy.
      std::string drawn = draw_id();
      if (!drawn.empty() && !server.tunnels.contains(drawn) && !server.local_waiters.contains(drawn)) {
        id = std::move(drawn);
        break;
      }
    }
    if (id.empty()) return fail(TunnelRefusal::busy);

    auto tunnel = std::make_shared<PendingTunnel>();
    tunnel->tunnel_id = id;
    tunnel->created_at = now;
    tunnel->initiator_device_id = initiator;
    tunnel->initiator_token = initiator_token;
    tunnel->responder_token = responder_token;
    // Two tokens and one tunnel are entered together, and the tunnel keeps copies of both tokens
    // so that take_pending_tunnel can find and remove them.
    server.tokens[initiator_token] = std::make_shared<TunnelToken>(TunnelToken{id, TunnelRole::initiator});
    server.tokens[responder_token] = std::make_shared<TunnelToken>(TunnelToken{id, TunnelRole::responder});
    server.tunnels.emplace(id, std::move(tunnel));
    return TunnelGrant{id, online->second.outbound};
  });
}

std::chrono::milliseconds tunnel_expiry(std::uint64_t setting_ms) {
  // Capped before the signed cast: the largest 64-bit setting would otherwise become -1 and be
  // raised to the minimum, turning the longest wait into the shortest.
  const auto capped = std::min<std::uint64_t>(setting_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  return std::max(std::chrono::milliseconds(static_cast<std::int64_t>(capped)), kMinTunnelExpiry);
}

std::uint32_t tunnel_expires_in_ms(std::chrono::milliseconds expiry) {
  const auto ms = expiry.count();
  // A negative count or one beyond 32 bits, such as 5000000000, is replaced by 15000 rather than
  // truncated. The result is then capped at kMaxTunnelExpiryMs and raised to at least 1, so an
  // expiry of 0 is reported as 1.
  std::uint64_t value = ms >= 0 && static_cast<std::uint64_t>(ms) <= std::numeric_limits<std::uint32_t>::max()
                            ? static_cast<std::uint64_t>(ms)
                            : 15000;
  value = std::min<std::uint64_t>(value, kMaxTunnelExpiryMs);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(value, 1));
}

std::string_view arrived_word(bool initiator, bool responder) {
  if (initiator && responder) return "both";
  if (initiator) return "initiator_only";
  if (responder) return "responder_only";
  return "none";
}

namespace {

// Removes a waiting tunnel and its tokens; empty when it is gone.
std::shared_ptr<PendingTunnel> take_pending_tunnel(RelayState& relay, const std::string& tunnel_id) {
  return relay.server.with([&](RelayServerState& server) {
    std::shared_ptr<PendingTunnel> taken;
    auto found = server.tunnels.find(tunnel_id);
    if (found == server.tunnels.end()) return taken;
    // Moved out rather than destroyed here, so that parked sockets are closed by the caller after
    // the lock is released.
    taken = std::move(found->second);
    server.tunnels.erase(found);
    // Both tokens go with the tunnel, so a late half is refused at the token lookup. Erasing one
    // that was already spent does nothing.
    if (taken) {
      server.tokens.erase(taken->initiator_token);
      server.tokens.erase(taken->responder_token);
    }
    return taken;
  });
}

// An expiry task destroyed before its time (the runtime shutting down)
// takes its waiting tunnel with it: parked halves are sockets of that
// runtime and must be closed while it still exists, not whenever the relay
// state goes.
struct ExpiryHold {
  // Shared ownership keeps the relay state reachable until the destructor has run.
  std::shared_ptr<state::EngineContext> context;
  std::string tunnel_id;
  // Set once the sleep has ended and the task takes the tunnel itself; the destructor then has
  // nothing left to do.
  bool expired = false;
  ~ExpiryHold() {
    if (expired || !context || !context->relay) return;
    auto dropped = take_pending_tunnel(*context->relay, tunnel_id);
    dropped.reset();  // outside the lock
  }
};

}  // namespace

// Gives a waiting tunnel its deadline. It competes with take_rendezvous for the tunnel's entry,
// and whichever removes it first decides: either the halves are paired or any that arrived are
// refused here.
asio::awaitable<void> expire_relay_tunnel(std::string tunnel_id, std::chrono::milliseconds expiry,
                                          std::shared_ptr<state::EngineContext> context) {
  if (!context || !context->relay) co_return;
  const async::Timers timers = context_timers(*context);
  // Must exist before the sleep: if the coroutine is destroyed while suspended there, only the
  // destructors of its locals run.
  ExpiryHold hold{context, tunnel_id};
  auto sleep = async::sleep_for(timers, expiry);
  co_await std::move(sleep);

  // From here the taken tunnel is a local of this coroutine, so its sockets close with the frame
  // even if the answers below are cut short.
  hold.expired = true;
  std::shared_ptr<PendingTunnel> tunnel = take_pending_tunnel(*context->relay, tunnel_id);
  if (!tunnel) co_return;  // paired, or dropped when the server was disabled

  const std::string arrived(arrived_word(tunnel->initiator_half.has_value(), tunnel->responder_half.has_value()));
  if (tunnel->initiator_half) {
    auto answer = answer_and_close(std::move(*tunnel->initiator_half), transport::kRendezvousRefused, timers);
    co_await std::move(answer);
  }
  if (tunnel->responder_half) {
    auto answer = answer_and_close(std::move(*tunnel->responder_half), transport::kRendezvousRefused, timers);
    co_await std::move(answer);
  }
  state::log_engine_event("RELAY_TUN expired tunnel_id=" + state::diagnostic_value(tunnel_id) + " arrived=" + arrived);
}

// Carries bytes between the two halves until the splice ends, then logs the result. The streams
// and the permit are taken by value, so they belong to this coroutine and not to whoever started
// it.
asio::awaitable<void> splice_relay_tunnel(async::TaskScope scope, TcpStream initiator, TcpStream responder,
                                          std::string tunnel_id, async::Permit permit) {
  const async::Timers timers = scope.runtime().timers() ? scope.runtime().timers() : async::TimerSource::system();
  const auto started = timers_clock(timers).steady_now();
  const Duration idle{static_cast<std::uint64_t>(kSpliceIdleTimeout.count()), 0};
  const Duration grace{static_cast<std::uint64_t>(kSpliceHalfCloseGrace.count()), 0};
  auto splice = transport::relay_splice(scope, std::move(initiator), std::move(responder), idle, grace);
  auto totals = co_await std::move(splice);
  const auto elapsed = timers_clock(timers).steady_now() - started;
  const auto duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::string line = "RELAY_TUN closed tunnel_id=" + state::diagnostic_value(tunnel_id) +
                     " duration_ms=" + std::to_string(std::max<std::int64_t>(duration_ms, 0));
  if (totals) {
    line += " a_to_c_bytes=" + std::to_string(totals->a_to_c) + " c_to_a_bytes=" + std::to_string(totals->c_to_a) +
            " end_reason=eof";
  } else {
    // A failed splice yields no totals; these zeros do not mean that nothing was carried.
    line += " a_to_c_bytes=0 c_to_a_bytes=0 end_reason=io_error";
  }
  state::log_engine_event(line);
  // Held for the whole splice, so kTunnelPermits limits the tunnels running at once and not just
  // those being set up.
  permit.release();
}

// Acts on the decision of take_rendezvous. All writes happen here, after the server state is
// released, so a slow peer does not hold up other relay work.
asio::awaitable<void> handle_relay_rendezvous(connections::RelayTunnelHalf half) {
  const auto context = half.context;
  if (!context || !context->relay) co_return;  // no relay server: the stream closes
  RelayState& relay = *context->relay;
  const async::Timers timers = context_timers(*context);
  RendezvousOutcome outcome = take_rendezvous(relay, half.token, half.stream);

  switch (outcome.kind) {
    case RendezvousKind::disabled: {
      state::log_engine_event_throttled("RELAY_SRV accept_when_disabled", "RELAY_SRV accept_when_disabled");
      auto answer = answer_and_close(std::move(half.stream), transport::kRendezvousRefused, timers);
      co_await std::move(answer);
      co_return;
    }
    case RendezvousKind::token_not_found: {
      state::log_engine_event_throttled("RELAY_TUN unknown_or_expired_token",
                                        "RELAY_TUN rejected reason=unknown_or_expired_token");
      auto answer = answer_and_close(std::move(half.stream), transport::kRendezvousRefused, timers);
      co_await std::move(answer);
      co_return;
    }
    case RendezvousKind::local_without_waiter: {
      auto answer = answer_and_close(std::move(half.stream), transport::kRendezvousRefused, timers);
      co_await std::move(answer);
      co_return;
    }
    case RendezvousKind::local: {
      // The accept byte goes out before the hand-over, so the waiter receives a stream whose
      // answer has already been written.
      auto write = transport::write_relay_ack(half.stream, answer_limit(), transport::kRendezvousAccepted, timers);
      auto written = co_await std::move(write);
      if (written && outcome.waiter) (void)outcome.waiter->hand_over.send(std::move(half.stream));
      co_return;  // a failed write drops the stream and the hand-over
    }
    case RendezvousKind::parked:
      co_return;  // the tunnel owns the stream until its other half or its expiry
    case RendezvousKind::pair:
      break;
  }

  TcpStream initiator = std::move(*outcome.initiator);
  TcpStream responder = std::move(*outcome.responder);
  // Tried before either answer is written, so that a full relay can still refuse both sides. The
  // tunnel and its tokens are already gone by now, so the peers need a new tunnel to try again.
  auto permit = relay.tunnel_permits->try_acquire();
  if (!permit) {
    auto first = answer_and_close(std::move(initiator), transport::kRendezvousRefused, timers);
    co_await std::move(first);
    auto second = answer_and_close(std::move(responder), transport::kRendezvousRefused, timers);
    co_await std::move(second);
    state::log_engine_event("RELAY_TUN rejected tunnel_id=" + state::diagnostic_value(outcome.tunnel_id) +
                            " reason=busy");
    co_return;
  }
  // Measured from the tunnel's registration, not from the arrival of its first half.
  const auto waited = timers_clock(timers).steady_now() - outcome.created_at;
  const auto wait_ms = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 0);

  auto runtime = context->runtime_handle.get();
  if (!runtime) co_return;  // no runtime to splice on: both halves close
  // One byte into a socket that has only sent its record does not wait for
  // room, so the two answers go out one after the other.
  auto write_initiator = transport::write_relay_ack(initiator, answer_limit(), transport::kRendezvousAccepted, timers);
  auto first_written = co_await std::move(write_initiator);
  // Leaving here or at the next check drops both streams and the permit with this frame. At the
  // second check the initiator may already have been told it was accepted, and it then sees its
  // connection close.
  if (!first_written) co_return;
  auto write_responder = transport::write_relay_ack(responder, answer_limit(), transport::kRendezvousAccepted, timers);
  auto second_written = co_await std::move(write_responder);
  if (!second_written) co_return;

  // Includes this tunnel, whose permit is already taken: with no other splice running the value is
  // 1.
  const std::size_t active = kTunnelPermits - relay.tunnel_permits->available();
  state::log_engine_event("RELAY_TUN paired tunnel_id=" + state::diagnostic_value(outcome.tunnel_id) +
                          " wait_ms=" + std::to_string(wait_ms) + " active_tunnels=" + std::to_string(active));
  (void)runtime->spawn(
      [initiator = std::move(initiator), responder = std::move(responder), id = outcome.tunnel_id,
       permit = std::move(*permit)](async::TaskScope scope) mutable {
        // The splice coroutine owns its arguments by value, so it needs none of this lambda's
        // captures once it has been created.
        return splice_relay_tunnel(scope, std::move(initiator), std::move(responder), std::move(id),
                                   std::move(permit));
      },
      "relay_splice");
}

void install_relay_server_services(connections::ConnectionServices& services) {
  services.serve_relay_client_session = [](connections::RelayClientSession session) {
    return serve_relay_client_session(std::move(session));
  };
  // Captures nothing, because each half brings the context in which its relay state is found.
  services.handle_relay_rendezvous = [](connections::RelayTunnelHalf half) {
    return handle_relay_rendezvous(std::move(half));
  };
}

}  // namespace tarnuvo::relay
