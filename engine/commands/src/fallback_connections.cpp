/*
 * Adds a device from a signed link or a typed address, and builds the link and address list by
 * which this device can be added elsewhere. Adding turns the text into a key, a route and a label,
 * refuses a route to this device itself, stores the route, puts a row in the device list and then
 * starts pairing. The routes, the trust store and the engine state are visited one after another,
 * not nested. The upsert works on an engine state that its caller has already locked.
 */
#include "tarnuvo/commands/fallback_connections.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tarnuvo/commands/device_entries.hpp"
#include "tarnuvo/commands/route_probe.hpp"
#include "tarnuvo/common/random.hpp"
#include "tarnuvo/connections/local_addresses.hpp"
#include "tarnuvo/connections/pairing.hpp"
#include "tarnuvo/identity/links.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/relay/relay_commands.hpp"
#include "tarnuvo/state/command_result.hpp"

namespace tarnuvo::commands {

namespace {

using identity::SocketAddress;
using state::DashboardErrorCode;
using state::RouteEntry;
using state::RouteIdentity;

std::vector<std::string> address_texts(std::span<const SocketAddress> addresses) {
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const SocketAddress& address : addresses) texts.push_back(address.to_string());
  return texts;
}

// The interface addresses of the listener port; none when they cannot be read.
std::vector<SocketAddress> interface_socket_addresses(const state::EngineContext& context) {
  std::vector<SocketAddress> addresses;
  auto listed = connections::list_interface_addresses(local_listener_port(context));
  if (!listed) return addresses;
  for (const connections::InterfaceAddress& candidate : *listed) addresses.push_back(candidate.address);
  return addresses;
}

std::string_view connection_class_word(std::uint8_t rank) {
  switch (rank) {
    case 0: return "lan";
    case 1: return "hotspot";
    default: return "other";
  }
}

// A parsed text: its key, its route entry and its device-list label.
struct FallbackTarget {
  std::string key;
  RouteEntry entry;
  std::string label;
};

// Text that looks like a link is judged only as a link: if it does not parse, the link's error is
// returned and the text is not tried as an address. `now` goes to the link parser.
Result<FallbackTarget, DashboardErrorCode> parse_fallback_text(std::string_view text, std::uint64_t now) {
  if ((text.size() >= 10 && text.starts_with("tarnuvo://")) || identity::has_connect_link_prefix(text)) {
    auto link = identity::parse_connect_link(text, now);
    if (!link) return fail(relay::link_error_answer(link.error()));
    FallbackTarget target;
    // The key comes from the device id and not from the link text, so a newer link for the same
    // device finds the same route and row.
    target.key = state::device_route_key(link->device_id);
    target.entry = RouteEntry{.addresses = std::move(link->addresses),
                              .identity = RouteIdentity::device_id(link->device_id)};
    target.label = signed_link_label(target.entry);
    return target;
  }
  // The length is checked before the parser sees the text.
  if (text.size() > kMaxTypedAddressBytes) return fail(DashboardErrorCode::invalid_connection);
  auto address = identity::parse_link_socket_address(text);
  if (!address) return fail(DashboardErrorCode::invalid_connection);
  FallbackTarget target;
  // The key is made from the text as typed, not from the parsed address. Such an entry has no
  // device identity, because an address alone does not tell who answers there.
  target.key = state::fallback_device_key(
      "manual", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  target.label = "Manual " + address->to_string();
  target.entry = RouteEntry{.addresses = {*address}, .identity = RouteIdentity::none()};
  return target;
}

}  // namespace

std::string signed_link_label(const RouteEntry& route) {
  if (route.addresses.empty()) return std::string(kSignedLinkLabel);
  // An IPv4 address is preferred wherever it stands: with IPv6 first and IPv4 second, the label
  // shows the second. Without one, the first address is used.
  const auto v4 = std::find_if(route.addresses.begin(), route.addresses.end(),
                               [](const SocketAddress& address) { return address.is_v4(); });
  return "QR " + (v4 != route.addresses.end() ? *v4 : route.addresses.front()).to_string();
}

// Keeps a fallback row only while the device has no other row in the list. `added` is also true
// when an existing row with this key was replaced; it is false only when another row already shows
// the device.
FallbackUpsert upsert_fallback_device(state::EngineState& state, const std::string& key, std::string_view name,
                                      std::string_view platform, const RouteEntry& route, bool verified,
                                      std::string_view identity) {
  const std::vector<std::string> addresses = address_texts(route.addresses);
  const Bytes32* device_id = route.identity.device();
  const std::optional<std::string> discovered =
      device_id ? std::optional<std::string>(state::device_id_prefix_hex(*device_id)) : std::nullopt;
  // A route that names its device is matched by that id alone. Matching by address too could take
  // another device that now uses the same address for this one.
  const std::span<const std::string> by_address =
      device_id ? std::span<const std::string>() : std::span<const std::string>(addresses);
  if (find_device_entry(state.devices, discovered, by_address)) {
    // The device has a row of its own, so the fallback row and its id mapping go. `changed` stays
    // false when neither existed, which spares a needless update.
    const std::size_t removed =
        std::erase_if(state.devices, [&](const state::DashboardDevice& device) { return device.id == key; });
    const bool mapped = state.fallback_device_texts.erase(key) > 0;
    return FallbackUpsert{false, removed > 0 || mapped};
  }

  if (discovered) {
    state.fallback_device_texts.insert_or_assign(key, *discovered);
  } else {
    // An earlier mapping under this key would otherwise still point to a device that the new route
    // does not name.
    state.fallback_device_texts.erase(key);
  }
  // The row is built anew and replaces the old one whole, so values that are not set here do not
  // carry over from it.
  state::DashboardDevice device;
  device.id = key;
  device.name = std::string(name);
  device.platform = platform.empty() ? std::string(kManualConnectionPlatform) : std::string(platform);
  device.addresses = addresses;
  device.reachable = true;
  device.verified = verified;
  device.identity = std::string(identity);
  device.auto_receive = auto_receive_enabled(state, identity);
  const auto listed = std::find_if(state.devices.begin(), state.devices.end(),
                                   [&](const state::DashboardDevice& d) { return d.id == key; });
  if (listed != state.devices.end()) {
    *listed = std::move(device);
  } else {
    state.devices.push_back(std::move(device));
  }
  // An appended row stands at the end, so the order by id has to be restored.
  sort_device_entries(state.devices);
  return FallbackUpsert{true, true};
}

state::DashboardCommandResult add_fallback_connection(std::shared_ptr<state::EngineContext> context,
                                                      const state::AddFallbackConnectionCommand& command) {
  using enum DashboardErrorCode;
  if (!context) return state::unchanged_command_result(invalid_connection);
  const std::optional<std::uint64_t> now = identity::unix_seconds(*state::clock_of(*context));
  if (!now) return state::unchanged_command_result(invalid_connection);

  auto parsed = parse_fallback_text(command.connection_text, *now);
  if (!parsed) return state::unchanged_command_result(parsed.error());
  FallbackTarget target = std::move(*parsed);
  // Checked before anything is stored, so a refused link to this device leaves neither a route nor
  // a row behind.
  if (is_local_device_target(*context, target.entry, interface_socket_addresses(*context))) {
    return state::unchanged_command_result(self_connection);
  }

  // Tells whether the stored route differs from before, so that adding the same text again raises
  // no route change. The route is stored even if the device turns out to be listed already.
  const bool route_changed = context->paired_devices.with([&](std::map<std::string, RouteEntry>& routes) {
    auto [it, inserted] = routes.try_emplace(target.key, target.entry);
    if (inserted) return true;
    if (it->second == target.entry) return false;
    it->second = target.entry;
    return true;
  });
  // Called after `with` has returned, so that a listener can read the routes itself.
  if (route_changed) state::notify_route_change(*context);

  // A signed link names its device's identity (its signature proves it), so
  // the entry shows that device's own code from the start; it shows verified
  // once the trust store holds the device.
  bool verified = false;
  std::string identity_text;
  if (const Bytes32* id = target.entry.identity.device()) {
    identity_text = to_hex(*id);
    if (context->trust_store) {
      // Looked up before the state command, so the trust store is not locked while the engine
      // state is.
      verified = context->trust_store->with_lock(
          [&](const identity::TrustStore& store) { return identity::is_device_verified(store, *id); });
    }
  }

  bool added = false;
  auto result = state::run_state_command([&](state::EngineState& engine) {
    const FallbackUpsert upsert =
        upsert_fallback_device(engine, target.key, target.label, "", target.entry, verified, identity_text);
    added = upsert.added;
    // Both can apply at once: when an old fallback row gives way to the device's other row, the
    // state has changed and the answer is still `device_already_listed`.
    return state::CommandChange{upsert.changed, added ? std::nullopt : std::optional(device_already_listed), true};
  });
  // Pairing starts only for a row that was shown, and after the state command has ended. Its
  // outcome is dropped, so the result tells about the list and not about the pairing. This is the
  // last use of `context`, which is why it can be moved.
  if (added) (void)connections::start_first_pairing(std::move(context), target.key, target.entry);
  return result;
}

Result<state::FallbackConnectionDetails, CommandError> fallback_connection_details(
    std::shared_ptr<state::EngineContext> context) {
  if (!context || !context->identity) return fail(CommandError::of(CommandErrorKind::not_initialized));
  auto candidates = connections::local_connection_addresses(local_listener_port(*context));
  if (!candidates) return fail(CommandError::local_addresses(std::move(candidates.error())));
  // Keeps the first addresses and drops the rest, so the order of the list decides which ones the
  // link offers.
  if (candidates->size() > connections::kMaxLocalAddresses) candidates->resize(connections::kMaxLocalAddresses);

  const std::optional<std::uint64_t> now = identity::unix_seconds(*state::clock_of(*context));
  if (!now) return fail(CommandError::of(CommandErrorKind::clock_invalid));
  const identity::LinkNonce nonce = secure_random_array<16>();
  // Compares before adding, because an unsigned sum would wrap round to a time long past. With a
  // lifetime of 300 and a clock 100 below the maximum, the sum would be 199; the expiry becomes
  // the maximum instead.
  const std::uint64_t expiry = *now > std::numeric_limits<std::uint64_t>::max() - identity::kConnectLinkLifetimeSeconds
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : *now + identity::kConnectLinkLifetimeSeconds;

  std::vector<SocketAddress> addresses;
  state::FallbackConnectionDetails details;
  for (const connections::InterfaceAddress& candidate : *candidates) {
    addresses.push_back(candidate.address);
    details.addresses.push_back(std::string(connection_class_word(candidate.rank)) + " " +
                                candidate.address.to_string());
  }
  // The link gets the same addresses, in the same order, as the readable list in `details`, and
  // the same expiry that is returned beside it.
  auto link = identity::build_connect_link(*context->identity, nonce, addresses, *now, expiry);
  if (!link) return fail(CommandError::connect_link(std::move(link.error())));
  details.connection_text = std::move(*link);
  details.expires_at = expiry;
  return details;
}

}  // namespace tarnuvo::commands
