#pragma once
// Routines every writer of the device list shares: the lookup of the entry
// that already stands for a device, the list order, the platform label of a
// capability list, the route addresses a linked entry gives a discovered id,
// and the cleaning of names and platforms that other devices announce.
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/identity/socket_address.hpp"
#include "tarnuvo/state/interface.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/route_table.hpp"

namespace tarnuvo::commands {

inline constexpr std::string_view kRelayCapability = "relay-v1";

// Whether the entry id is a "fallback-" key (a manual, link or relay entry).
bool is_fallback_key(std::string_view id);

// The index of the entry that stands for a device. With a key: the first
// entry whose id equals it. Without: the first entry listing one of the
// address texts (compared exactly). Fallback entries never qualify.
std::optional<std::size_t> find_device_entry(const std::vector<state::DashboardDevice>& devices,
                                             const std::optional<std::string>& key,
                                             std::span<const std::string> addresses);

// Sorts by id in ascending byte order; entries of equal ids keep their order.
void sort_device_entries(std::vector<state::DashboardDevice>& devices);

// Removes every entry whose id is in `ids`; the others keep their order.
void remove_listed_devices(std::vector<state::DashboardDevice>& devices, const std::set<std::string>& ids);

// The label of the first capability longer than 8 bytes that begins with
// "platform-" ("Windows", "macOS", "iPhone / iPad", "Android", "Linux" or
// "Other"), "Unknown" when there is none.
std::string fallback_platform_label(std::span<const std::string> capabilities);

bool has_capability(std::span<const std::string> capabilities, std::string_view word);

// The entry's addresses when its identity is a device id whose first 16
// bytes are the discovered id `id_text` (32 lowercase hex digits).
std::optional<std::vector<identity::SocketAddress>> route_entry_addresses_for_discovery_id(
    std::string_view id_text, const state::RouteEntry& entry);

// Whether the state holds an enabled automatic-receive rule for `identity`.
bool auto_receive_enabled(const state::EngineState& state, std::string_view identity);

// A name or platform text another device announced, fit to show: control
// characters, bidirectional formatting characters and bytes that are not
// UTF-8 each become U+FFFD.
std::string display_safe_text(std::string_view text);

// The same, cut to at most `max_bytes` bytes at a character boundary: each
// hidden character grows to the three bytes of U+FFFD, so a text cleaned
// for a message field is cut back to that field's limit.
std::string display_safe_text(std::string_view text, std::size_t max_bytes);

}  // namespace tarnuvo::commands
