/*
 * Turns a target key into an authenticated TLS connection, by direct addresses or through a relay.
 * Each attempt of connect_and_authenticate waits for a route to appear, dials it and runs the
 * client handshake; the failure code decides whether another attempt follows. Unless the relay is
 * preferred, dial_route tries the direct side first and brings in the relay when that fails or is
 * slow, with each dial in its own task whose abort handle is held by a guard. The wake signal of
 * the engine context shortens both the wait for a route and the pause between attempts.
 */
#include "tarnuvo/connections/routes.hpp"

#include <random>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/connections/engine_handshake.hpp"
#include "tarnuvo/connections/failure.hpp"
#include "tarnuvo/connections/paired_devices.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"
#include "tarnuvo/transport/framed_io.hpp"

namespace tarnuvo::connections {

namespace {

using identity::SocketAddress;
using state::RouteEntry;
using DirectResult = Result<transport::TlsConnection, DialFailure>;
using RelayResult = Result<runtime::RelayConnection, StageError>;
// A task's value needs a default.
using DirectTask = async::Task<std::optional<DirectResult>>;
using RelayTask = async::Task<std::optional<RelayResult>>;

constexpr std::string_view kAllCandidatesFailed = "All direct and relay connection candidates failed.";

// Aborts the dials still running when the operation ends or is abandoned.
struct AbortOnExit {
  // dial_route adds the relay's handle once the race starts, so the loser is aborted when the
  // winner is returned.
  std::vector<async::AbortHandle> handles;
  ~AbortOnExit() {
    for (const auto& handle : handles) handle.abort();
  }
};

// The code is the relay's, while attempt_codes describes the direct dial, or is the word relay
// when no direct dial was made, so one failure tells of both sides.
DialFailure relay_failure(std::string code, std::string attempt_codes) {
  DialFailure failure;
  failure.code = std::move(code);
  failure.stage = "relay";
  failure.message = std::string(kAllCandidatesFailed);
  failure.attempt_codes = std::move(attempt_codes);
  return failure;
}

// A dial task that ended without a value (it failed or was stopped).
DialFailure direct_lost() {
  DialFailure failure;
  failure.code = "connection.peer_unreachable";
  failure.message = stage_error("connection", failure.code).message();
  failure.attempt_codes = "none";
  return failure;
}

// Flattens three layers: the join can fail, the task can end with an empty optional, and the dial
// itself can fail. The first two become direct_lost, the third passes through with its own code.
DirectResult direct_of(Result<std::optional<DirectResult>, async::RuntimeError> joined) {
  if (!joined || !*joined) return fail(direct_lost());
  return std::move(**joined);
}

RelayResult relay_of(Result<std::optional<RelayResult>, async::RuntimeError> joined) {
  if (!joined || !*joined) return fail(stage_error("relay", "relay.unavailable"));
  return std::move(**joined);
}

// Needs at least one relay route, since front() on an empty list is undefined; dial_route gets
// here only after it has found one.
std::string peer_label(const RouteEntry& route) {
  return state::short_device_id(to_hex(route.relay_routes.front().target_device_id));
}

std::string relay_label(const RouteEntry& route) {
  const auto& relay = route.relay_routes.front().relay_device_id;
  return relay ? state::short_device_id(to_hex(*relay)) : std::string("local");
}

void log_fallback(const RouteEntry& route, std::string_view direct_code) {
  state::log_engine_event("RELAY_ROUTE direct_failed_fallback_relay peer=" + peer_label(route) +
                          " direct_code=" + std::string(direct_code) + " relay=" + relay_label(route));
}

// The coroutine body reads direct, addresses and settings from the closure and not from its own
// frame, so the closure has to live on after the call that creates the coroutine. The dial is
// given the inner scope of this task, not the caller's.
DirectTask start_direct(const async::TaskScope& scope, DirectDial direct, std::vector<SocketAddress> addresses,
                        transport::TransportConnector settings) {
  return scope.spawn(
      [direct = std::move(direct), addresses = std::move(addresses),
       settings = std::move(settings)](async::TaskScope inner) -> asio::awaitable<std::optional<DirectResult>> {
        auto dial = direct(inner, addresses, settings);
        auto result = co_await std::move(dial);
        co_return std::optional<DirectResult>(std::move(result));
      },
      "direct_dial");
}

RelayTask start_relay(const async::TaskScope& scope, RelayDial relay, std::shared_ptr<state::EngineContext> context,
                      transport::TransportConnector settings, RouteEntry route) {
  return scope.spawn(
      [relay = std::move(relay), context = std::move(context), settings = std::move(settings),
       route = std::move(route)]() -> asio::awaitable<std::optional<RelayResult>> {
        auto dial = relay(context, settings, route);
        auto result = co_await std::move(dial);
        co_return std::optional<RelayResult>(std::move(result));
      },
      "relay_dial");
}

// Runs the relay dial as a task even though nothing races it, so the guard can abort it if this
// coroutine is destroyed while waiting, and a lost task turns into relay.unavailable through
// relay_of.
asio::awaitable<RelayResult> relay_alone(async::TaskScope scope, RelayDial relay,
                                         std::shared_ptr<state::EngineContext> context,
                                         transport::TransportConnector settings, RouteEntry route) {
  RelayTask task = start_relay(scope, std::move(relay), std::move(context), std::move(settings), std::move(route));
  AbortOnExit guard{{task.abort_handle()}};
  auto joining = task.join();
  auto joined = co_await std::move(joining);
  co_return relay_of(std::move(joined));
}

RouteDialed via_relay(runtime::RelayConnection reached) {
  return RouteDialed{std::move(reached.connection), std::move(reached.relay_label)};
}

// Picks the dial by precedence: the one in the options, then the one installed in the runtime
// services, then a function that fails with relay.unavailable, so the caller has no empty function
// to test for.
RelayDial relay_dial_of(const state::EngineContext& context, const RouteOptions& options) {
  if (options.relay) return options.relay;
  if (const auto& installed = runtime::services_of(context).connect_via_relay) return installed;
  return [](std::shared_ptr<state::EngineContext>, transport::TransportConnector,
            RouteEntry) -> asio::awaitable<RelayResult> { co_return fail(stage_error("relay", "relay.unavailable")); };
}

DirectDial direct_dial_of(const RouteOptions& options) {
  if (options.direct) return options.direct;
  return [](async::TaskScope scope, std::vector<SocketAddress> candidates, transport::TransportConnector settings) {
    return dial_candidates(std::move(scope), std::move(candidates), std::move(settings));
  };
}

void log_line(std::string text) { state::log_engine_event(text); }

std::string attempt_prefix(std::string_view what, std::string_view transfer_id, int attempt) {
  return "SEND " + std::string(what) + " transfer_id=" + std::string(transfer_id) +
         " attempt=" + std::to_string(attempt);
}

}  // namespace

// A full device id wins over a discovered text, and the choice decides how a mismatch ends:
// verify_peer_identity answers peer_not_at_address for the id and expected_key_changed for the
// text. With neither, that check passes for whichever device answers.
ExpectedPeer expected_peer_of(const state::RouteIdentity& identity) {
  if (const Bytes32* id = identity.device()) return ExpectedPeer::device_id(*id);
  if (const state::DiscoveryId* text = identity.discovered()) return ExpectedPeer::device_id_text(text->text);
  return ExpectedPeer::none();
}

asio::awaitable<Result<RouteDialed, DialFailure>> dial_route(async::TaskScope scope,
                                                             std::shared_ptr<state::EngineContext> context,
                                                             transport::TransportConnector settings,
                                                             RouteEntry route, RouteOptions options) {
  const bool has_relay = !route.relay_routes.empty();
  const bool has_direct = !route.addresses.empty();
  if (!has_relay && !has_direct) co_return fail(direct_lost());

  // Without a relay the failure of the direct dial is returned unchanged, so
  // connect_and_authenticate can read its refused and all_timed_out flags.
  if (!has_relay) {
    DirectTask task = start_direct(scope, direct_dial_of(options), route.addresses, settings);
    AbortOnExit guard{{task.abort_handle()}};
    auto joining = task.join();
    DirectResult direct = direct_of(co_await std::move(joining));
    if (!direct) co_return fail(std::move(direct.error()));
    co_return RouteDialed{std::move(*direct), std::nullopt};
  }

  const RelayDial relay = relay_dial_of(*context, options);
  // prefer_relay skips the direct dial altogether: if the relay then fails, the direct addresses
  // are not tried in this call.
  if (context->prefer_relay || !has_direct) {
    auto alone = relay_alone(scope, relay, context, settings, route);
    RelayResult reached = co_await std::move(alone);
    if (!reached) co_return fail(relay_failure(reached.error().code(), "relay"));
    co_return via_relay(std::move(*reached));
  }

  // The direct dial first, with its head start.
  DirectTask direct_task = start_direct(scope, direct_dial_of(options), route.addresses, settings);
  AbortOnExit guard{{direct_task.abort_handle()}};
  {
    // If the timer wins, only this join is given up; the dial is meant to keep running, and
    // direct_task is joined again in the race below.
    auto joining = direct_task.join();
    auto head_start = async::elapsed_after(scope.runtime().timers(), options.timings.direct_head_start);
    auto first = co_await async::select(std::move(joining), std::move(head_start));
    // The direct dial ended within the head start. A failure moves on to the relay at once instead
    // of waiting out the rest of that time.
    if (first.template has<0>()) {
      DirectResult direct = direct_of(std::move(first.template get<0>()));
      if (direct) co_return RouteDialed{std::move(*direct), std::nullopt};
      log_fallback(route, direct.error().code);
      auto alone = relay_alone(scope, relay, context, settings, route);
      RelayResult reached = co_await std::move(alone);
      if (!reached) co_return fail(relay_failure(reached.error().code(), direct.error().attempt_codes));
      co_return via_relay(std::move(*reached));
    }
  }

  // Both together; the first to finish decides.
  state::log_engine_event("RELAY_ROUTE direct_slow_parallel_relay peer=" + peer_label(route) +
                          " relay=" + relay_label(route));
  RelayTask relay_task = start_relay(scope, relay, context, settings, route);
  guard.handles.push_back(relay_task.abort_handle());
  std::optional<DialFailure> direct_failed;
  std::optional<std::string> relay_failed;
  thread_local std::minstd_rand order_draw{std::random_device{}()};
  // A round either returns a connection or records a failure, so the loop ends with both failures
  // set. A side that has failed is not joined again; the next round waits for the other alone.
  while (!direct_failed || !relay_failed) {
    std::optional<DirectResult> direct;
    std::optional<RelayResult> reached;
    if (!direct_failed && !relay_failed) {
      auto direct_join = direct_task.join();
      auto relay_join = relay_task.join();
      auto both = co_await async::select(std::move(direct_join), std::move(relay_join));
      if (both.template has<0>()) direct.emplace(direct_of(std::move(both.template get<0>())));
      if (both.template has<1>()) reached.emplace(relay_of(std::move(both.template get<1>())));
    } else if (!direct_failed) {
      auto direct_join = direct_task.join();
      direct.emplace(direct_of(co_await std::move(direct_join)));
    } else {
      auto relay_join = relay_task.join();
      reached.emplace(relay_of(co_await std::move(relay_join)));
    }
    // When both have ended, neither is preferred.
    const bool relay_first = direct && reached && (order_draw() & 1) != 0;
    // Step 0 looks at the direct result and step 1 at the relay's, unless relay_first swaps them.
    // With only the relay ended, step 0 finds nothing and step 1 takes it.
    for (int step = 0; step < 2; ++step) {
      const bool relay_turn = (step == 0) == relay_first;
      if (!relay_turn && direct) {
        if (*direct) co_return RouteDialed{std::move(**direct), std::nullopt};
        // The relay can still win here; once it has failed too there is nothing to fall back to,
        // so no line is written.
        if (!relay_failed) log_fallback(route, direct->error().code);
        direct_failed = std::move(direct->error());
        direct.reset();
      } else if (relay_turn && reached) {
        if (*reached) co_return via_relay(std::move(**reached));
        relay_failed = reached->error().code();
        reached.reset();
      }
    }
  }
  co_return fail(relay_failure(std::move(*relay_failed), std::move(direct_failed->attempt_codes)));
}

asio::awaitable<std::optional<RouteEntry>> look_up_route(std::shared_ptr<state::EngineContext> context,
                                                         std::string target_key, async::Timers timers,
                                                         std::chrono::milliseconds limit) {
  // The deadline is fixed once, so wakes for other devices cannot stretch the wait: with a limit
  // of 300 ms, a wake at 200 ms leaves 100 ms.
  const Clock::SteadyTime deadline = async::deadline_after(timers, limit);
  for (;;) {
    // Interest first, so that a change between the read and the wait wakes it.
    const async::WakeSignal::Ticket ticket = context->wake_signal->listen();
    std::optional<RouteEntry> found = context->paired_devices.with(
        [&](const std::map<std::string, RouteEntry>& routes) -> std::optional<RouteEntry> {
          const auto it = routes.find(target_key);
          if (it == routes.end()) return std::nullopt;
          return it->second;
        });
    if (found) co_return found;
    // The map is read before the clock is checked, so even a limit of zero gets one look.
    if (timers->clock().steady_now() >= deadline) co_return std::nullopt;
    auto woken = ticket.wait();
    auto expiry = async::elapsed_at(timers, deadline);
    auto chosen = co_await async::select(std::move(woken), std::move(expiry));
    if (!chosen.template has<0>()) co_return std::nullopt;
  }
}

// On success the result owns the connection. A wrong peer at the address, and failure codes that
// is_connection_loss_or_tls turns down, end the call at once; the rest are retried, and the most
// recent cause is returned when the attempts run out.
asio::awaitable<Result<AuthenticatedConnection, StageError>> connect_and_authenticate(
    async::TaskScope scope, std::shared_ptr<state::EngineContext> context, transport::TransportConnector settings,
    std::string transfer_id, std::string target_key, RouteOptions options) {
  const async::Timers timers = scope.runtime().timers();
  StageError last = stage_error("route_lookup", "connection.peer_unavailable");
  // refused and timed_out hold the address list of the latest dial if it failed that way on a
  // route without relays. A different outcome clears them, so an older attempt has no say in what
  // happens later.
  std::optional<std::vector<SocketAddress>> refused;
  std::optional<std::vector<SocketAddress>> timed_out;
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    if (attempt > 1) {
      state::set_transfer_status(transfer_id, state::TransferTaskStatus::retrying, 0);
      const async::WakeSignal::Ticket ticket = context->wake_signal->listen();
      auto woken = ticket.wait();
      // Attempt 2 takes pauses[0] and attempt 3 would take pauses[1], so pauses needs at least
      // kConnectAttempts - 1 entries. A wake ends the pause early, and the route is then looked up
      // afresh.
      auto pause = async::elapsed_after(timers, options.timings.pauses[static_cast<std::size_t>(attempt - 2)]);
      (void)co_await async::select(std::move(woken), std::move(pause));
    }

    auto lookup = look_up_route(context, target_key, timers, options.timings.lookup_limit);
    std::optional<RouteEntry> route = co_await std::move(lookup);
    if (!route) {
      refused.reset();
      timed_out.reset();
      last = stage_error("route_lookup", "connection.peer_unavailable");
      log_line(attempt_prefix("initial_retry", transfer_id, attempt) +
               " stage=route_lookup code=connection.peer_unavailable");
      continue;
    }

    // Dialing the same list right after all of it timed out would most likely just cost the same
    // wait again. If attempt 1 timed out on A and B and the lookup still gives A and B, the loop
    // stops with the error of attempt 1; A and C would be dialed. The comparison includes the
    // order, so B and A counts as a new list.
    if (!route->addresses.empty() && route->relay_routes.empty() && timed_out && *timed_out == route->addresses) {
      log_line("SEND initial_retry_stopped transfer_id=" + transfer_id + " attempt=" + std::to_string(attempt) +
               " reason=all_candidates_timed_out");
      break;
    }

    state::set_transfer_status(transfer_id, state::TransferTaskStatus::preparing, 0);
    log_line("SEND route_lookup transfer_id=" + transfer_id + " target_id=" + target_key +
             " attempt=" + std::to_string(attempt) + " candidates=" + state::format_socket_addresses(route->addresses));

    auto dialing = dial_route(scope, context, settings, *route, options);
    Result<RouteDialed, DialFailure> dialed = co_await std::move(dialing);
    if (!dialed) {
      const DialFailure& failure = dialed.error();
      log_line(attempt_prefix("initial_retry", transfer_id, attempt) + " stage=" + std::string(failure.stage.text()) +
               " code=" + failure.code + " causes=" + failure.attempt_codes);
      const bool direct_only = route->relay_routes.empty();
      if (direct_only && failure.refused) {
        refused = route->addresses;
      } else {
        refused.reset();
      }
      if (direct_only && !route->addresses.empty() && failure.all_timed_out) {
        timed_out = route->addresses;
      } else {
        timed_out.reset();
      }
      last = StageError(failure.stage, failure.code);
      if (!is_connection_loss_or_tls(failure.code)) co_return fail(std::move(last));
      continue;
    }

    // A peer answered the dial, so an earlier refusal must not lead to withdrawing the route after
    // the loop, even if authentication fails from here on.
    refused.reset();
    timed_out.reset();
    transport::TlsConnection connection = std::move(dialed->connection);
    std::optional<std::string> label = std::move(dialed->relay_label);
    const SocketAddress remote = from_endpoint(connection.peer_address());
    log_line(attempt_prefix("authentication_started", transfer_id, attempt) + " actual_peer=" + remote.to_string() +
             " via_relay=" + (label ? "true" : "false"));

    auto handshake = client_handshake(make_handshake_context(context), connection, expected_peer_of(route->identity),
                                      std::nullopt, true);
    SessionResult<HandshakeOutcome> outcome = co_await std::move(handshake);
    if (outcome) {
      co_return AuthenticatedConnection{std::move(connection), remote, std::move(label), std::move(*outcome)};
    }

    std::string code(outcome.error().code());
    log_line(attempt_prefix("initial_retry", transfer_id, attempt) + " " +
             to_stage_error("authentication", outcome.error()).describe());
    auto closing = transport::close(connection);
    (void)co_await std::move(closing);
    if (code == SessionError::of(SessionErrorKind::peer_not_at_address).code()) {
      // The address is forgotten only for a direct connection; with a label the connection came
      // through a relay, so remote says nothing about the direct addresses of the route. There is
      // no retry in either case.
      if (!label) forget_device_address(*context, target_key, remote);
      co_return fail(stage_error_with_code("authentication", std::move(code)));
    }
    last = stage_error_with_code("authentication", code);
    if (!is_connection_loss_or_tls(code)) co_return fail(std::move(last));
  }

  // Still set only if the latest dial was refused on a route without relays; a list refused in
  // attempt 1 that fails in another way in attempt 2 is not withdrawn. The service itself is
  // optional.
  if (refused) {
    if (const auto& withdraw = runtime::services_of(*context).withdraw_refused_route) {
      withdraw(*context, target_key, *refused, "send");
    }
  }
  co_return fail(std::move(last));
}

}  // namespace tarnuvo::connections
