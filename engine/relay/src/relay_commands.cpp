/*
 * Carries out relay commands: building the QR payload of a running relay, joining a relay,
 * forgetting a saved one and revoking a client. A join turns the typed text into a target,
 * connects through the engine runtime, then stores the relay and hands the open connection to a
 * client session. Saving, removing and revoking write the database first and change the in-memory
 * relay state after it, so a failed write leaves sessions and online clients as they were. Stop
 * and disconnect signals are moved out inside the `with` callbacks and notified after those
 * return.
 */
#include "tarnuvo/relay/relay_commands.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <utility>

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/commands/route_probe.hpp"
#include "tarnuvo/common/random.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/connections/local_addresses.hpp"
#include "tarnuvo/connections/routes.hpp"
#include "tarnuvo/identity/links.hpp"
#include "tarnuvo/relay/relay_server.hpp"
#include "tarnuvo/relay/relay_client.hpp"
#include "tarnuvo/relay/relay_session.hpp"
#include "tarnuvo/relay/relay_support.hpp"
#include "tarnuvo/relay/relay_view.hpp"
#include "tarnuvo/runtime/engine_thread.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/route_table.hpp"
#include "tarnuvo/storage/relay.hpp"

namespace tarnuvo::relay {

namespace {

using state::DashboardErrorCode;
using identity::SocketAddress;

// The success answer, with no error code. Callers build it last, so the snapshot is taken after
// their own changes.
state::DashboardCommandResult joined_fresh_answer() { return {state::dashboard_snapshot(), std::nullopt}; }

// White space (Unicode) off both ends.
std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  // Text that is all white space never sets start to a scalar's position; start ends at
  // text.size(), the second scan does not run and the result is empty.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = utf8::next_scalar_lossy(text, pos);
    if (!utf8::is_white_space(c)) {
      start = at;
      break;
    }
    start = pos;
  }
  // Scans forward again and remembers the end of the last scalar that is not white space, so inner
  // spaces stay. For "  ab c " start is 2 and last_end is 6, which gives the four bytes "ab c".
  std::size_t last_end = start;
  for (std::size_t pos = start; pos < text.size();) {
    const char32_t c = utf8::next_scalar_lossy(text, pos);
    if (!utf8::is_white_space(c)) last_end = pos;
  }
  end = last_end;
  return text.substr(start, end - start);
}

// Without an identity there is no id to compare with, and join_relay then skips its device id
// checks.
std::optional<Bytes32> local_device_id(const state::EngineContext& context) {
  if (!context.identity) return std::nullopt;
  return context.identity->device_id();
}

// Exactly 64 hex digits of either case.
std::optional<Bytes32> parse_device_id_text(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  // Folded to lower case so that both spellings of an id reach parse_hex32 as the same text; 'C'
  // becomes 'c'.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return parse_hex32(lower);
}

// A failed listing gives an empty list and no error, so the check for the local device in
// join_relay still runs, just without interface addresses.
std::vector<SocketAddress> join_interface_addresses(const state::EngineContext& context) {
  std::vector<SocketAddress> addresses;
  auto listed = connections::list_interface_addresses(commands::local_listener_port(context));
  if (!listed) return addresses;
  for (const connections::InterfaceAddress& candidate : *listed) addresses.push_back(candidate.address);
  return addresses;
}

std::int64_t joined_at_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 counts negative milliseconds; the largest int64 value is stored in
  // place of a negative time.
  if (millis < 0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(millis);
}

// What a join is told about its relay, besides the join code.
struct JoinTarget {
  std::vector<SocketAddress> candidates;
  // Set only from a relay link that carries a non-empty code; a known device or a bare address
  // leaves it empty.
  std::optional<std::string> join_code;
  // A link pins this to its device id and a known device to its stored identity. A bare address
  // names no peer, so the default value stays.
  connections::ExpectedPeer expected;
  // Shown when the relay reports no display name of its own.
  std::string fallback_name;
};

// Uses the first address alone to tell unnamed relays apart, so the order of the list matters.
std::string relay_name_with(const std::vector<SocketAddress>& addresses) {
  if (addresses.empty()) return std::string(kFallbackRelayName);
  return std::string(kFallbackRelayName) + " " + addresses.front().to_string();
}

// The known device a key names, with at least one direct address.
std::optional<JoinTarget> known_device_target(state::EngineContext& context, const std::string& key) {
  return context.paired_devices.with([&](const std::map<std::string, state::RouteEntry>& routes)
                                         -> std::optional<JoinTarget> {
    const auto found = routes.find(key);
    if (found == routes.end() || found->second.addresses.empty()) return std::nullopt;
    JoinTarget target;
    target.candidates = found->second.addresses;
    target.expected = connections::expected_peer_of(found->second.identity);
    target.fallback_name = std::string(kFallbackRelayName);
    // Nesting order: paired_devices first, the engine state inside its callback.
    auto engine_state = state::lock_engine_state();
    // The device list supplies just the name. A missing device or an empty name keeps the generic
    // fallback set above.
    for (const state::DashboardDevice& device : engine_state->devices) {
      if (device.id == key && !device.name.empty()) target.fallback_name = device.name;
    }
    return target;
  });
}

}  // namespace

// Folds link errors into the three codes the dashboard tells apart: outdated, altered and
// unreadable. A kind not listed here falls into invalid_connection, so a new one needs its own
// case if it should read differently.
state::DashboardErrorCode link_error_answer(const identity::LinkError& error) {
  switch (error.kind) {
    case identity::LinkErrorKind::expired:
    case identity::LinkErrorKind::lifetime_out_of_range: return state::DashboardErrorCode::connection_expired;
    case identity::LinkErrorKind::bad_signature:
    case identity::LinkErrorKind::identity_mismatch: return state::DashboardErrorCode::connection_tampered;
    default: return state::DashboardErrorCode::invalid_connection;
  }
}

// Joins two lists in order, keeping the first occurrence of each address, so what stands in the
// first list wins when the limit cuts. {A, B} and {B, C} give {A, B, C} with limit 3 and {A, B}
// with limit 2; limit 0 gives an empty list.
std::vector<SocketAddress> merge_relay_addresses(const std::vector<SocketAddress>& first,
                                                 const std::vector<SocketAddress>& more, std::size_t limit) {
  std::vector<SocketAddress> merged;
  for (const auto* list : {&first, &more}) {
    for (const SocketAddress& address : *list) {
      if (merged.size() >= limit) return merged;
      if (std::find(merged.begin(), merged.end(), address) == merged.end()) merged.push_back(address);
    }
  }
  return merged;
}

Result<std::string, RelayLinkFailure> build_relay_qr_payload(state::EngineContext& context) {
  const auto failure = [](std::string_view code) { return fail(RelayLinkFailure{std::string(code)}); };
  if (!context.relay || !context.identity) return failure("relay.server_disabled");
  // The code is copied out of the server state, so the slower steps below run outside the
  // callback. A relay that is enabled but has no join code counts as disabled here.
  const std::optional<std::string> join_code =
      context.relay->server.with([](const RelayServerState& server) -> std::optional<std::string> {
        if (!server.enabled || server.join_code.empty()) return std::nullopt;
        return server.join_code;
      });
  if (!join_code) return failure("relay.server_disabled");
  const std::uint16_t port = context.listener_port.load();
  // Port 0 means no listener port is known, and addresses built from it could not be reached.
  if (port == 0) return failure("dashboard.listener_unavailable");
  auto listed = connections::relay_local_addresses(port);
  if (!listed) return failure(listed.error().code());
  std::vector<SocketAddress> addresses;
  for (const connections::InterfaceAddress& local : *listed) {
    if (addresses.size() >= kMaxRelayAddresses) break;
    addresses.push_back(local.address);
  }
  publish_relay_snapshot(context);
  const std::optional<std::uint64_t> now = identity::unix_seconds(*state::clock_of(context));
  if (!now) return failure("connection.clock_invalid");
  const identity::LinkNonce nonce = secure_random_array<16>();
  const std::uint64_t lifetime = identity::kRelayLinkLifetimeSeconds;
  // Saturating addition: when now is closer to the maximum than the lifetime, the sum would wrap
  // round to a small number and the link would be born expired. The maximum is used instead.
  const std::uint64_t expiry =
      *now > std::numeric_limits<std::uint64_t>::max() - lifetime ? std::numeric_limits<std::uint64_t>::max()
                                                                  : *now + lifetime;
  auto link = identity::build_relay_link(*context.identity, nonce, addresses, *now, expiry, *join_code);
  if (!link) return failure(identity::link_error_code(link.error()));
  return std::move(*link);
}

// Reads the text as a relay link, then as the key of a known device, then as a socket address; the
// first form that fits decides. The call blocks until the join has an answer, so it must not run
// on a thread the engine runtime needs for that join.
state::DashboardCommandResult join_relay(std::shared_ptr<state::EngineContext> context, std::string_view raw_text) {
  if (!context || !context->relay) return command_result_with_error(DashboardErrorCode::relay_unavailable);
  // A relay does not join another relay.
  if (context->relay->server.with([](const RelayServerState& server) { return server.enabled; })) {
    return command_result_with_error(DashboardErrorCode::relay_unavailable);
  }
  const std::string text(trim_white_space(raw_text));
  if (text.empty()) return command_result_with_error(DashboardErrorCode::invalid_connection);
  const std::optional<Bytes32> self = local_device_id(*context);

  JoinTarget target;
  // Text with the scheme goes to the link parser even if it is no relay link, so it is answered
  // with a link error and is never tried as a key or an address.
  if ((text.size() >= 10 && text.starts_with("tarnuvo://")) || identity::has_relay_link_prefix(text)) {
    const std::optional<std::uint64_t> now = identity::unix_seconds(*state::clock_of(*context));
    if (!now) return command_result_with_error(DashboardErrorCode::invalid_connection);
    auto link = identity::parse_relay_link(text, *now);
    if (!link) return command_result_with_error(link_error_answer(link.error()));
    if (self && link->device_id == *self) return command_result_with_error(DashboardErrorCode::self_connection);
    target.candidates = std::move(link->addresses);
    target.join_code = std::move(link->join_code);
    // An empty code in the link is turned into no code, so the join request does not carry an
    // empty string as if it were one.
    if (target.join_code->empty()) target.join_code.reset();
    target.expected = connections::ExpectedPeer::device_id(link->device_id);
    target.fallback_name = relay_name_with(target.candidates);
  } else if (auto known = known_device_target(*context, text)) {
    target = std::move(*known);
  } else {
    auto address = identity::parse_link_socket_address(text);
    if (!address) return command_result_with_error(link_error_answer(address.error()));
    // A bare address has no identity to compare, so the check for the local device rests on the
    // address and this machine's interfaces.
    state::RouteEntry entry{.addresses = {*address}, .identity = state::RouteIdentity::none()};
    if (commands::is_local_device_target(*context, entry, join_interface_addresses(*context))) {
      return command_result_with_error(DashboardErrorCode::self_connection);
    }
    target.candidates = {*address};
    target.fallback_name = relay_name_with(target.candidates);
  }

  // Checked after the text is parsed, so bad input gets its own error even while the engine is
  // stopped.
  const std::optional<async::RuntimeHandle> runtime = runtime::engine_runtime(*context);
  if (!runtime || !runtime->running()) return command_result_with_error(DashboardErrorCode::relay_unavailable);

  const std::vector<SocketAddress> candidates = target.candidates;
  RelayJoinAnswer answer = run_relay_join_blocking(
      *runtime, context, RelayJoinRequest{target.join_code, target.candidates, target.expected});
  if (const auto* code = std::get_if<DashboardErrorCode>(&answer)) return command_result_with_error(*code);
  if (std::holds_alternative<RelayJoinExpired>(answer)) {
    return command_result_with_error(DashboardErrorCode::relay_unavailable);
  }
  RelayJoinOutcome outcome = std::move(std::get<RelayJoinOutcome>(answer));
  // An address can lead back to this device by a route the interface list does not show, so the id
  // that actually answered is compared as well.
  if (self && outcome.relay_device_id == *self) {
    return command_result_with_error(DashboardErrorCode::self_connection);  // the outcome closes
  }
  // The address that answered goes first, which keeps it when save_joined_relay cuts the list to
  // kMaxRelayAddresses. No limit is needed here.
  std::vector<SocketAddress> addresses = merge_relay_addresses({outcome.answering_address}, candidates,
                                                               std::numeric_limits<std::size_t>::max());
  std::string name = outcome.relay_display_name.empty() ? target.fallback_name : outcome.relay_display_name;
  // Copied before the outcome is moved: the parameter is a reference, and one into the moved
  // outcome could be read after the move.
  const Bytes32 relay_id = outcome.relay_device_id;
  return save_joined_relay(std::move(context), relay_id, std::move(name), std::move(addresses), std::move(outcome));
}

state::DashboardCommandResult save_joined_relay(std::shared_ptr<state::EngineContext> context, const Bytes32& relay_id,
                                                std::string name, std::vector<SocketAddress> addresses,
                                                RelayJoinOutcome outcome) {
  if (!context || !context->relay || !context->database) {
    return command_result_with_error(DashboardErrorCode::relay_unavailable);
  }
  RelayState& relay = *context->relay;
  // A relay joined before keeps its earlier addresses, placed behind the new ones, so they are the
  // first to go at the limit.
  const std::vector<SocketAddress> held = relay.clients.with([&](const RelayClientState& clients) {
    const auto found = clients.sessions.find(relay_id);
    return found == clients.sessions.end() ? std::vector<SocketAddress>{} : found->second.addresses;
  });
  std::vector<SocketAddress> merged = merge_relay_addresses(addresses, held, kMaxRelayAddresses);
  storage::SavedRelayRecord record;
  record.relay_device_id = relay_id;
  record.display_name = name;
  for (const SocketAddress& address : merged) record.addresses.push_back(address.to_string());
  record.last_connected_at = joined_at_millis();
  auto stored = context->database->with(
      [&](storage::Connection& connection) { return storage::upsert_saved_relay(connection, record); });
  if (!stored) {
    // The outcome goes out of scope with this answer, closing its connection.
    const bool full = stored.error().kind == storage::StorageErrorKind::constraint_violation;
    // A constraint violation is reported as the limit on saved relays; other storage errors as an
    // unavailable relay.
    return command_result_with_error(full ? DashboardErrorCode::relay_limit_reached
                                          : DashboardErrorCode::relay_unavailable);
  }

  std::shared_ptr<async::WakeSignal> old_stop;
  std::shared_ptr<async::WakeSignal> new_wake;
  std::shared_ptr<async::WakeSignal> new_stop;
  std::uint64_t generation = 0;
  relay.clients.with([&](RelayClientState& clients) {
    // One counter serves all relays and stops at its maximum instead of wrapping, so a later
    // session never gets a smaller number than an earlier one.
    if (clients.session_generation < std::numeric_limits<std::uint64_t>::max()) ++clients.session_generation;
    auto wake = std::make_shared<async::WakeSignal>();
    auto stop = std::make_shared<async::WakeSignal>();
    // The session entry and the spawned task share the same two signals: these copies go to the
    // task, while the originals are moved into the entry.
    new_wake = wake;
    new_stop = stop;
    generation = clients.session_generation;
    auto found = clients.sessions.find(relay_id);
    if (found != clients.sessions.end()) {
      // Taken out before the entry gets its new stop signal; once overwritten, the old session
      // could no longer be told to end from here.
      old_stop = std::move(found->second.stop);
      SavedRelaySession& session = found->second;
      session.name = name;
      session.addresses = merged;
      session.last_error.clear();
      session.generation = clients.session_generation;
      session.wake = std::move(wake);
      session.stop = std::move(stop);
      // The replaced session's connection ends: its requests are answered
      // now, so that none of them takes an answer meant for the new one.
      session.connected = false;
      session.connected_address.reset();
      session.outbound.reset();
      session.peers.clear();
      for (auto& [target, queue] : session.pending_requests) {
        for (auto& request : queue) {
          if (request) (void)request->reply.send(TunnelRefused{"relay.disconnected"});
        }
      }
      session.pending_requests.clear();
    } else {
      SavedRelaySession session;
      session.name = name;
      session.addresses = merged;
      session.wake = std::move(wake);
      session.stop = std::move(stop);
      session.generation = clients.session_generation;
      clients.sessions.emplace(relay_id, std::move(session));
    }
  });
  // By now the entry already holds the new generation and signals, so a session that wakes here
  // finds itself replaced.
  if (old_stop) old_stop->notify_all();
  refresh_relay_device_view(*context);
  // The registered connection is the new session's first; without a
  // running runtime it is closed and the entry stays as made.
  (void)spawn_relay_client_session(context, relay_id, generation, std::move(new_wake), std::move(new_stop),
                                   std::move(outcome));
  return joined_fresh_answer();
}

state::DashboardCommandResult remove_saved_relay(std::shared_ptr<state::EngineContext> context,
                                                 std::string_view relay_id_text) {
  if (!context || !context->relay) return command_result_with_error(DashboardErrorCode::relay_unavailable);
  const std::optional<Bytes32> relay_id = parse_device_id_text(relay_id_text);
  // A malformed id cannot name a saved relay, so it gets the same answer as an unknown one.
  if (!relay_id) return command_result_with_error(DashboardErrorCode::relay_not_found);
  if (!context->database) return command_result_with_error(DashboardErrorCode::relay_unavailable);
  // The row first: a session stopped while its row stays would come back at
  // the next start.
  auto deleted = context->database->with(
      [&](storage::Connection& connection) { return storage::delete_saved_relay(connection, *relay_id); });
  if (!deleted) return command_result_with_error(DashboardErrorCode::relay_unavailable);
  // False means no row had this id; the session map is then left untouched.
  if (!*deleted) return command_result_with_error(DashboardErrorCode::relay_not_found);

  std::shared_ptr<async::WakeSignal> stop = context->relay->clients.with([&](RelayClientState& clients) {
    std::shared_ptr<async::WakeSignal> signal;
    const auto found = clients.sessions.find(*relay_id);
    if (found == clients.sessions.end()) return signal;
    // Moved out before erase destroys the entry. A relay with a row but no session yields a null
    // signal, and the removal still succeeds.
    signal = std::move(found->second.stop);
    clients.sessions.erase(found);
    return signal;
  });
  if (stop) stop->notify_all();
  refresh_relay_device_view(*context);
  return joined_fresh_answer();
}

state::DashboardCommandResult revoke_authorized_client(std::shared_ptr<state::EngineContext> context,
                                                       std::string_view client_id_text) {
  if (!context || !context->relay) return command_result_with_error(DashboardErrorCode::relay_unavailable);
  const std::optional<Bytes32> client_id = parse_device_id_text(client_id_text);
  if (!client_id) return command_result_with_error(DashboardErrorCode::relay_not_found);
  if (!context->database) return command_result_with_error(DashboardErrorCode::relay_unavailable);
  // A failed delete leaves the authorization in force: nobody is
  // disconnected, as the client could register again at once.
  auto deleted = context->database->with(
      [&](storage::Connection& connection) { return storage::delete_relay_authorized_client(connection, *client_id); });
  if (!deleted) return command_result_with_error(DashboardErrorCode::relay_unavailable);
  // Noted only when a row really went, and before the client is disconnected.
  if (*deleted) note_authorized_clients_changed(*context->relay);

  std::shared_ptr<async::WakeSignal> disconnect;
  const bool was_online = context->relay->server.with([&](RelayServerState& server) {
    const auto found = server.online_clients.find(*client_id);
    if (found == server.online_clients.end()) return false;
    disconnect = std::move(found->second.disconnect);
    server.online_clients.erase(found);
    return true;
  });
  // Not found needs both to fail: a client without a row that is still online is disconnected and
  // answered as success, and so is one with a row that is offline.
  if (!*deleted && !was_online) return command_result_with_error(DashboardErrorCode::relay_not_found);
  // An offline client changes nothing for the connected peers, so the log entry and the peer
  // broadcast are skipped and just the view is refreshed.
  if (was_online) {
    if (disconnect) disconnect->notify_all();
    state::log_engine_event("RELAY_SRV client_disconnected peer=" + short_device_id(*client_id) + " reason=revoked");
    broadcast_peer_sync(*context);
  }
  refresh_relay_device_view(*context);
  return joined_fresh_answer();
}

}  // namespace tarnuvo::relay
