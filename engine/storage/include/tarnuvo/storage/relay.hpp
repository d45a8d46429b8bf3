#pragma once
// Relay server configuration, the clients it admitted and the relays this
// device joined.
//
// Every operation takes the engine's one connection first and runs while the
// caller holds the storage lock (SharedConnection::with). The join code is a
// secret: no value of these tables is ever put into an error or its
// description.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/error.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace tarnuvo::storage {

struct RelayServerConfigRecord {
  bool enabled = false;
  std::optional<std::uint16_t> fixed_port;  // 1 to 65535 when present
  std::string join_code;                    // 4 to 64 bytes, no NUL
  std::int64_t updated_at = 0;              // not negative
  bool operator==(const RelayServerConfigRecord&) const = default;
};

struct RelayAuthorizedClientRecord {
  DeviceId device_id{};
  std::string display_name;  // at most 1024 bytes, no NUL
  std::string platform;      // at most 64 bytes, no NUL
  std::int64_t authorized_at = 0;
  std::int64_t last_seen_at = 0;
  bool operator==(const RelayAuthorizedClientRecord&) const = default;
};

struct SavedRelayRecord {
  DeviceId relay_device_id{};
  std::string display_name;            // at most 1024 bytes, no NUL
  std::vector<std::string> addresses;  // at least one; at most 8 distinct are kept
  std::int64_t last_connected_at = 0;
  bool operator==(const SavedRelayRecord&) const = default;
};

inline constexpr std::size_t kMaxRelayAuthorizedClients = 64;
inline constexpr std::size_t kMaxSavedRelays = 4;

Result<std::optional<RelayServerConfigRecord>, StorageError> get_relay_server_config(
    Connection& connection);
Result<void, StorageError> upsert_relay_server_config(Connection& connection,
                                                      const RelayServerConfigRecord& config);

// Most recently seen first; equal times by ascending device id.
Result<std::vector<RelayAuthorizedClientRecord>, StorageError> list_relay_authorized_clients(
    Connection& connection);
Result<bool, StorageError> relay_client_is_authorized(Connection& connection,
                                                      const DeviceId& device_id);
// Refreshes an admitted client; false when it has no row (none is created).
Result<bool, StorageError> touch_relay_authorized_client(Connection& connection,
                                                         const DeviceId& device_id,
                                                         std::string_view display_name,
                                                         std::string_view platform,
                                                         std::int64_t last_seen_at);
Result<bool, StorageError> delete_relay_authorized_client(Connection& connection,
                                                          const DeviceId& device_id);
// Admits a client while fewer than 64 exist (constraint_violation when full);
// an existing client keeps its authorized_at.
Result<void, StorageError> upsert_relay_authorized_client(Connection& connection,
                                                          const RelayAuthorizedClientRecord& client);

// Most recently connected first; equal times by ascending relay id.
Result<std::vector<SavedRelayRecord>, StorageError> list_saved_relays(Connection& connection);
Result<bool, StorageError> delete_saved_relay(Connection& connection, const DeviceId& relay_device_id);
// Stores a relay while fewer than 4 exist (constraint_violation when full).
Result<void, StorageError> upsert_saved_relay(Connection& connection, const SavedRelayRecord& relay);

}  // namespace tarnuvo::storage
