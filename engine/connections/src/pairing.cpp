/*
 * Pairs with a device by dialing the addresses of its route, running the client side of the
 * handshake and then closing the connection, so what remains is the saved device record and not a
 * session. The start functions hand the work to the engine runtime, where a task runs the
 * handshake and logs a failure, since its result carries no error. A first pairing and a reconnect
 * share one path; the mode decides the log text, the source passed to the save and whether a wrong
 * address is forgotten.
 */
#include "tarnuvo/connections/pairing.hpp"

#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tarnuvo/connections/dial.hpp"
#include "tarnuvo/connections/engine_handshake.hpp"
#include "tarnuvo/connections/paired_devices.hpp"
#include "tarnuvo/connections/routes.hpp"
#include "tarnuvo/runtime/engine_thread.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/transport/framed_io.hpp"

namespace tarnuvo::connections {

namespace {

asio::awaitable<void> pairing_task(async::TaskScope scope, std::shared_ptr<state::EngineContext> context,
                                   std::string target_key, state::RouteEntry route, PairingMode mode) {
  // target_key is copied here, not moved, because the failure line below still needs it after the
  // handshake has ended.
  auto pairing = pairing_handshake(std::move(scope), context, target_key, std::move(route), mode);
  Result<void, PairingError> outcome = co_await std::move(pairing);
  if (outcome) co_return;
  const std::string_view piece =
      mode == PairingMode::first ? "PAIR handshake_failed target_id=" : "PAIR reconnect_handshake_failed target_id=";
  state::log_engine_event(std::string(piece) + target_key + " code=" + std::string(outcome.error().code()));
}

}  // namespace

asio::awaitable<Result<void, PairingError>> pairing_handshake(async::TaskScope scope,
                                                              std::shared_ptr<state::EngineContext> context,
                                                              std::string target_key, state::RouteEntry route,
                                                              PairingMode mode) {
  SessionResult<transport::TransportConnector> settings = session_client_tls_settings(*context);
  if (!settings) co_return fail(PairingError{std::move(settings.error())});

  // Only the direct addresses are tried; the relay routes of the entry play no part in pairing.
  auto dialing = dial_candidates(scope, route.addresses, *settings);
  Result<transport::TlsConnection, DialFailure> dialed = co_await std::move(dialing);
  if (!dialed) co_return fail(PairingError{std::move(dialed.error())});
  transport::TlsConnection connection = std::move(*dialed);
  // Read before the close below, since both the save and the forget need the one address that
  // answered.
  const identity::SocketAddress reached = from_endpoint(connection.peer_address());

  // The peer is neither pinned nor stored by the handshake: only a save
  // below records what answered.
  auto handshake = client_handshake(make_handshake_context(context), connection, expected_peer_of(route.identity),
                                    std::nullopt, false);
  SessionResult<HandshakeOutcome> outcome = co_await std::move(handshake);
  // The connection is closed on success and on failure alike, and the result of the close is
  // dropped, because only the handshake outcome decides what happens next.
  auto closing = transport::close(connection);
  (void)co_await std::move(closing);

  if (outcome) {
    save_paired_device(*context, target_key, outcome->peer.device_id, outcome->peer_display_name,
                       outcome->peer_platform_label, reached,
                       mode == PairingMode::first ? PairingSource::added : PairingSource::keep);
    co_return Result<void, PairingError>{};
  }
  const bool moved_away = outcome.error().kind == SessionErrorKind::peer_not_at_address;
  // peer_not_at_address means a device with another id answered, which can only be told when the
  // route carried a full device id. Just the address reached is given up, and only on a reconnect;
  // a failed first pairing forgets nothing.
  if (mode == PairingMode::reconnect && moved_away) forget_device_address(*context, target_key, reached);
  co_return fail(PairingError{std::move(outcome.error())});
}

asio::awaitable<void> first_pairing_task(async::TaskScope scope, std::shared_ptr<state::EngineContext> context,
                                         std::string target_key, state::RouteEntry route) {
  return pairing_task(std::move(scope), std::move(context), std::move(target_key), std::move(route),
                      PairingMode::first);
}

asio::awaitable<void> reconnect_pairing_task(async::TaskScope scope, std::shared_ptr<state::EngineContext> context,
                                             std::string target_key, state::RouteEntry route) {
  return pairing_task(std::move(scope), std::move(context), std::move(target_key), std::move(route),
                      PairingMode::reconnect);
}

// Returns true once the task is spawned, which says nothing about whether pairing succeeds; the
// task handle is discarded, so a failure shows only in the log. Returns false without spawning
// when the engine has no runtime or it is not running.
bool start_first_pairing(std::shared_ptr<state::EngineContext> context, std::string target_key,
                         state::RouteEntry route) {
  const std::optional<async::RuntimeHandle> runtime = runtime::engine_runtime(*context);
  if (!runtime || !runtime->running()) return false;
  (void)runtime->spawn(
      [context = std::move(context), target_key = std::move(target_key),
       route = std::move(route)](async::TaskScope scope) mutable {
        return first_pairing_task(std::move(scope), std::move(context), std::move(target_key), std::move(route));
      },
      "first_pairing");
  return true;
}

// Unlike the first pairing this hands the task back, so the caller can join or abort it; nullopt
// means nothing was started.
std::optional<async::Task<void>> start_reconnect_pairing(std::shared_ptr<state::EngineContext> context,
                                                         std::string target_key, state::RouteEntry route) {
  const std::optional<async::RuntimeHandle> runtime = runtime::engine_runtime(*context);
  if (!runtime || !runtime->running()) return std::nullopt;
  return runtime->spawn(
      [context = std::move(context), target_key = std::move(target_key),
       route = std::move(route)](async::TaskScope scope) mutable {
        return reconnect_pairing_task(std::move(scope), std::move(context), std::move(target_key), std::move(route));
      },
      "reconnect_pairing");
}

}  // namespace tarnuvo::connections
