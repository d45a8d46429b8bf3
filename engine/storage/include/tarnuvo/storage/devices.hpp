#pragma once
// Known devices, automatic-receive rules and manually added devices.
//
// Every operation takes the engine's one connection first and runs while the
// caller holds the storage lock (SharedConnection::with).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/error.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace tarnuvo::storage {

enum class DeviceTrustState : std::uint8_t { unknown, verified, blocked };

std::string_view to_word(DeviceTrustState value);
std::optional<DeviceTrustState> parse_device_trust_state(std::string_view word);

// The text every writer stores in `last_addresses` and `capabilities`.
inline constexpr std::string_view kEmptyJsonList = "[]";

// One row of `devices`.
struct DeviceRecord {
  DeviceId device_id{};
  std::string display_name;      // at most 1024 bytes
  Id32 public_key{};
  DeviceTrustState trust_state = DeviceTrustState::unknown;
  std::int64_t last_seen_at = 0;
  std::string last_addresses{kEmptyJsonList};  // at most 16384 bytes
  std::string capabilities{kEmptyJsonList};    // at most 16384 bytes
};

// An enabled rule of a verified device, with the device's name.
struct AutoReceiveRuleRecord {
  DeviceId device_id{};
  std::string display_name;
  bool enabled = false;
  std::uint64_t max_total_bytes = 0;
  std::uint64_t max_entry_count = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const AutoReceiveRuleRecord&) const = default;
};

// Limits a newly created rule starts with.
inline constexpr std::uint64_t kDefaultAutoReceiveMaxTotalBytes = 10737418240ULL;  // 10 GiB
inline constexpr std::uint64_t kDefaultAutoReceiveMaxEntryCount = 10000;

// Inserts the device or replaces every column of its row. Storing a trust
// word other than verified, or a different public key, switches the device's
// enabled rule off.
Result<void, StorageError> upsert_device(Connection& connection, const DeviceRecord& device);
// blocked -> unknown; any other device (or none) stays as it is.
Result<void, StorageError> unblock_device_record(Connection& connection, const DeviceId& device_id);
Result<std::optional<std::string>, StorageError> get_device_display_name(Connection& connection,
                                                                         const DeviceId& device_id);
// Switches the device's automatic-receive rule on (only for a verified
// device) or off. `now` must not be negative.
Result<void, StorageError> set_auto_receive_rule_record(Connection& connection,
                                                        const DeviceId& device_id, bool enabled,
                                                        std::int64_t now);
// Enabled rules of verified devices, by display name (ASCII case-insensitive),
// then device id.
Result<std::vector<AutoReceiveRuleRecord>, StorageError> list_auto_receive_rules(
    Connection& connection);

// --- manual devices ----------------------------------------------------------

enum class ManualDeviceOrigin : std::uint8_t { added, reverse };

std::string_view to_word(ManualDeviceOrigin value);

struct ManualDeviceRecord {
  DeviceId device_id{};
  std::vector<std::string> addresses;  // 1 to 8, each 1 to 64 bytes, no line feed
  std::string display_name;            // at most 1024 bytes
  std::string platform;                // at most 64 bytes
  ManualDeviceOrigin origin = ManualDeviceOrigin::added;
  std::int64_t last_connected_at = 0;  // not negative
  bool operator==(const ManualDeviceRecord&) const = default;
};

inline constexpr std::size_t kManualAddedCap = 32;
inline constexpr std::size_t kManualReverseCap = 16;
inline constexpr std::size_t kMaxDeviceAddresses = 8;
inline constexpr std::size_t kMaxAddressBytes = 64;

Result<std::optional<ManualDeviceRecord>, StorageError> get_manual_device(Connection& connection,
                                                                          const DeviceId& device_id);
// Most recently connected first; equal times by ascending device id.
Result<std::vector<ManualDeviceRecord>, StorageError> list_manual_devices(Connection& connection);
// Stores the device and keeps each origin within its cap; returns the ids
// evicted, in eviction order (possibly the stored device itself).
Result<std::vector<DeviceId>, StorageError> upsert_manual_device(Connection& connection,
                                                                 const ManualDeviceRecord& device);
// Forgets one address; returns the addresses that remain (empty when the row
// was deleted or did not exist).
Result<std::vector<std::string>, StorageError> update_manual_device_addresses(
    Connection& connection, const DeviceId& device_id, std::string_view address);

}  // namespace tarnuvo::storage
