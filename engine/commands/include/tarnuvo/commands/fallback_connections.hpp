#pragma once
// Devices added by hand: a typed numeric address or a signed connect link
// becomes a fallback entry of the route table and of the device list, and a
// pairing attempt starts in the background; and this device's own connect
// link with its addresses, for the other side to type or scan.
#include <memory>
#include <string>
#include <string_view>

#include "tarnuvo/commands/error.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/interface.hpp"
#include "tarnuvo/state/route_table.hpp"

namespace tarnuvo::commands {

inline constexpr std::string_view kManualConnectionPlatform = "Manual connection";
inline constexpr std::string_view kSignedLinkLabel = "Signed QR connection";
inline constexpr std::size_t kMaxTypedAddressBytes = 2048;

// What `upsert_fallback_device` did to the device list.
struct FallbackUpsert {
  bool added = false;    // the entry is listed under its key
  bool changed = false;  // the list or the key map changed: raise the revision
};

// With the state lock held: lists the device of `key` unless a device entry
// that is not a fallback entry already stands for it (by its discovered id
// when `route` names a device id, else by one of its addresses), in which
// case the entries of `key` go instead. An empty platform shows as
// "Manual connection".
FallbackUpsert upsert_fallback_device(state::EngineState& state, const std::string& key, std::string_view name,
                                      std::string_view platform, const state::RouteEntry& route, bool verified,
                                      std::string_view identity);

// The device-list label of a signed link's entry: "QR " and its first IPv4
// address (else its first address), or "Signed QR connection".
std::string signed_link_label(const state::RouteEntry& route);

// Adds the device the text names; `context` null: the engine has not started.
state::DashboardCommandResult add_fallback_connection(std::shared_ptr<state::EngineContext> context,
                                                      const state::AddFallbackConnectionCommand& command);

// This device's connection addresses with their class words and a freshly
// signed connect link valid for 300 s; "dashboard.not_initialized",
// "connection.clock_invalid", the adapter list's or the link's failure.
Result<state::FallbackConnectionDetails, CommandError> fallback_connection_details(
    std::shared_ptr<state::EngineContext> context);

}  // namespace tarnuvo::commands
