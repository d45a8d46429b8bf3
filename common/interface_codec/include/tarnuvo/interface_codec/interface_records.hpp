#pragma once
// The records of the engine interface besides the snapshot: the command
// arguments the interface sends, the start-up and discovery records, the
// connection details, the live detail of one transfer, the command stream's
// events and the command result with its codes. Field order is wire order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/interface_codec/dashboard_types.hpp"

namespace tarnuvo::interface_codec {

enum class DashboardIncomingAction : std::uint8_t { accept = 0, reject = 1, block = 2 };
enum class DashboardTransferAction : std::uint8_t { pause = 0, resume = 1, cancel = 2 };
enum class DashboardConflictDecision : std::uint8_t { overwrite = 0, skip = 1, rename = 2 };
enum class TransferDetailItemStatus : std::uint8_t { waiting = 0, transferring = 1, completed = 2 };
enum class EngineCommandEventKind : std::uint8_t { first = 0, last = 1 };

// What a command that changes the engine state reports when it did not do
// what was asked. Inside the engine the absent code is the byte 255.
enum class DashboardErrorCode : std::uint8_t {
  unblock_unavailable = 0,
  peer_unavailable = 1,
  invalid_selection = 2,
  offer_unavailable = 3,
  transfer_not_retryable = 4,
  transfer_not_controllable = 5,
  conflict_unavailable = 6,
  invalid_connection = 7,
  connection_expired = 8,
  connection_tampered = 9,
  self_connection = 10,
  invalid_device_name = 11,
  device_name_unavailable = 12,
  auto_receive_invalid_identity = 13,
  auto_receive_not_verified = 14,
  auto_receive_unavailable = 15,
  device_already_listed = 16,
  relay_not_supported = 17,
  relay_invalid_port = 18,
  relay_limit_reached = 19,
  relay_not_found = 20,
  relay_unavailable = 21,
};
inline constexpr std::uint8_t kNoDashboardError = 255;

// Number of values of each enumeration the engine decodes or encodes.
template <class E>
struct EnumInfo;
#define TARNUVO_ENUM_INFO(E, N)                      \
  template <>                                        \
  struct EnumInfo<E> {                               \
    static constexpr std::uint32_t count = N;        \
    static constexpr std::string_view name = #E;     \
  }
TARNUVO_ENUM_INFO(DiscoveryStatus, 4);
TARNUVO_ENUM_INFO(TransferDirection, 2);
TARNUVO_ENUM_INFO(TransferTaskStatus, 8);
TARNUVO_ENUM_INFO(DashboardConflictPolicy, 4);
TARNUVO_ENUM_INFO(DashboardIncomingAction, 3);
TARNUVO_ENUM_INFO(DashboardTransferAction, 3);
TARNUVO_ENUM_INFO(DashboardConflictDecision, 3);
TARNUVO_ENUM_INFO(TransferDetailItemStatus, 3);
TARNUVO_ENUM_INFO(EngineCommandEventKind, 2);
TARNUVO_ENUM_INFO(DashboardErrorCode, 22);
#undef TARNUVO_ENUM_INFO

// One item of a send's selection.
struct SelectedFileMetadata {
  std::string path;  // a file system path or a lease token
  std::string name;  // the item's relative path in the transfer
  std::uint64_t size = 0;
  bool is_directory = false;
  bool is_text = false;
  bool is_clipboard = false;
  bool operator==(const SelectedFileMetadata&) const = default;
};

// What the interface hands the engine at start-up, and what it answers.
struct DashboardEngineConfig {
  std::string support_directory;
  std::string receive_directory;
  std::string default_display_name;
  bool native_discovery = false;
  bool prefer_relay = false;
  bool operator==(const DashboardEngineConfig&) const = default;
};

struct DashboardEngineInitialization {
  std::string local_device_id;  // 32 lowercase hex characters
  std::string display_name;
  std::uint16_t listener_port = 0;
  bool operator==(const DashboardEngineInitialization&) const = default;
};

struct StartSendCommand {
  std::string peer_id;
  std::vector<SelectedFileMetadata> items;
  std::uint8_t content_kind = 0;  // 0 media, 1 files, 2 folder, 3 text, 4 clipboard
};

struct DecideIncomingCommand {
  std::string offer_id;
  DashboardIncomingAction action = DashboardIncomingAction::accept;
  DashboardConflictPolicy conflict_policy = DashboardConflictPolicy::ask;
  bool operator==(const DecideIncomingCommand&) const = default;
};

struct DecideConflictCommand {
  std::string conflict_id;
  DashboardConflictDecision decision = DashboardConflictDecision::overwrite;
  bool operator==(const DecideConflictCommand&) const = default;
};

struct SetAutoReceiveRuleCommand {
  std::string device_id;
  bool enabled = false;
  bool operator==(const SetAutoReceiveRuleCommand&) const = default;
};

struct AddFallbackConnectionCommand {
  std::string connection_text;
  bool operator==(const AddFallbackConnectionCommand&) const = default;
};

struct NativeDiscoveryObservation {
  std::string instance;
  std::string id;  // 32 lowercase hex characters
  std::string name;
  std::vector<std::string> addresses;
  std::vector<std::string> capabilities;
  std::uint32_t ttl_seconds = 0;
  bool operator==(const NativeDiscoveryObservation&) const = default;
};

struct FallbackConnectionDetails {
  std::vector<std::string> addresses;
  std::string connection_text;
  std::uint64_t expires_at = 0;  // seconds since the Unix epoch
  bool operator==(const FallbackConnectionDetails&) const = default;
};

struct TransferActiveChild {
  std::string name;
  std::uint64_t total_bytes = 0;
  std::uint64_t transferred_bytes = 0;
  bool operator==(const TransferActiveChild&) const = default;
};

struct TransferDetailItem {
  std::string name;
  bool is_directory = false;
  std::uint64_t file_count = 0;
  std::uint64_t completed_file_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t transferred_bytes = 0;
  std::uint64_t bytes_per_second = 0;
  std::uint64_t duration_ms = 0;
  TransferDetailItemStatus status = TransferDetailItemStatus::waiting;
  std::optional<TransferActiveChild> active_child;
  bool operator==(const TransferDetailItem&) const = default;
};

inline constexpr std::size_t kMaxDetailItems = 100;

struct TransferDetailSnapshot {
  std::string transfer_id;
  std::optional<std::string> peer_code;
  std::optional<std::string> peer_address;
  std::string peer_platform;
  std::uint64_t peak_bytes_per_second = 0;
  std::uint64_t item_count = 0;
  std::uint64_t file_count = 0;
  std::uint64_t completed_item_count = 0;
  std::uint64_t transferring_item_count = 0;
  std::uint64_t waiting_item_count = 0;
  std::vector<TransferDetailItem> items;  // at most 100
  std::uint32_t omitted_item_count = 0;   // held at 4294967295
  bool operator==(const TransferDetailSnapshot&) const = default;
};

struct EngineCommandEvent {
  std::uint32_t sequence = 0;
  EngineCommandEventKind kind = EngineCommandEventKind::first;
  std::string command;
  std::string engine_version;
  std::uint32_t first_value = 1;
  std::uint32_t second_value = 125;
  bool operator==(const EngineCommandEvent&) const = default;
};

struct DashboardCommandResult {
  DashboardSnapshot snapshot;
  std::optional<DashboardErrorCode> error;
  bool operator==(const DashboardCommandResult&) const = default;
};

}  // namespace tarnuvo::interface_codec
