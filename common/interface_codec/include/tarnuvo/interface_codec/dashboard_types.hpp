/*
 * Plain value records, gathered under DashboardSnapshot, that own their strings, lists and
 * optionals, so a copy shares nothing with its source. None has a constructor: they are aggregates
 * filled in member order, which makes that order part of their use. The defaulted comparisons take
 * in every member, and the codec's round-trip check relies on that. Nothing here enforces ranges
 * or ties between records; whoever fills them in has to keep these.
 */
#pragma once
// The records the engine shows to the interface. The engine state holds them in
// exactly the form in which they are sent, so a snapshot is a plain copy.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnuvo::interface_codec {

// The numbers run from 0 without gaps, and EnumInfo in interface_records.hpp repeats how many
// there are (4 here). A new value goes at the end, and that count rises with it; the same holds
// for the other enumerations below.
enum class DiscoveryStatus : std::uint8_t { loading = 0, ready = 1, denied = 2, wireless_data_denied = 3 };

enum class TransferDirection : std::uint8_t { send = 0, receive = 1 };

enum class TransferTaskStatus : std::uint8_t {
  awaiting_acceptance = 0,
  preparing = 1,
  transferring = 2,
  retrying = 3,
  paused = 4,
  failed = 5,
  completed = 6,
  cancelled = 7,
};

// Not interchangeable by number with DashboardConflictDecision: overwrite is 2 here, while 2 means
// rename there, so a cast between the two would change the choice.
enum class DashboardConflictPolicy : std::uint8_t { ask = 0, rename = 1, overwrite = 2, skip = 3 };

struct DashboardDevice {
  std::string id;
  std::string name;
  std::string platform;
  std::vector<std::string> addresses;
  bool reachable = false;
  bool verified = false;
  std::string identity;  // 64 lowercase hex characters once verified
  bool auto_receive = false;
  std::string relay_name;
  bool relay_capable = false;
  // List order counts: the same addresses in another order make two devices unequal.
  bool operator==(const DashboardDevice&) const = default;
};

struct DashboardAutoReceiveRule {
  std::string device_id;
  std::string display_name;
  bool enabled = false;
  std::uint64_t max_total_bytes = 0;
  std::uint64_t max_entry_count = 0;
  bool operator==(const DashboardAutoReceiveRule&) const = default;
};

struct DashboardBlockedDevice {
  std::string device_id;
  std::string display_name;
  bool operator==(const DashboardBlockedDevice&) const = default;
};

struct IncomingOffer {
  std::string offer_id;
  std::string peer_name;
  std::string peer_device_id;
  std::uint64_t file_count = 0;
  std::string primary_file_name;
  std::uint64_t total_size = 0;
  bool is_text = false;
  bool is_clipboard = false;
  // Starts at 1, while the member of the same name in TransferTask starts at 0, so a default offer
  // and a default task do not agree.
  std::uint8_t send_type = 1;
  std::optional<std::string> text_preview;
  bool operator==(const IncomingOffer&) const = default;
};

struct ConflictRequest {
  std::string request_id;
  std::string peer_platform;
  std::string file_name;
  // A bare signed number with no enumeration behind it, so the type rules out no value.
  std::int32_t kind = 0;
  bool operator==(const ConflictRequest&) const = default;
};

struct SymlinkSummary {
  std::vector<std::string> packages;
  std::vector<std::string> loose_links;
  std::uint32_t omitted_count = 0;
  bool operator==(const SymlinkSummary&) const = default;
};

struct TransferTask {
  std::string transfer_id;
  std::string peer_name;
  std::string peer_device_id;
  std::string local_path;
  std::uint64_t file_count = 0;
  std::uint64_t skipped_file_count = 0;
  bool is_text = false;
  bool is_clipboard = false;
  std::uint8_t send_type = 0;
  std::optional<std::string> text_preview;
  TransferDirection direction = TransferDirection::send;
  TransferTaskStatus status = TransferTaskStatus::preparing;
  std::uint64_t total_bytes = 0;
  std::uint64_t verified_bytes = 0;
  std::uint64_t transferred_bytes = 0;
  std::uint64_t current_rate = 0;
  std::uint64_t elapsed_millis = 0;
  std::uint64_t average_rate = 0;
  // Absent is a state of its own, distinct from ask, which is the value 0.
  std::optional<DashboardConflictPolicy> conflict_policy;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;   // the failed stage, at most 128 characters
  std::optional<std::string> failure_report;  // at most 8192 characters
  // An absent summary and a present one with empty lists compare as different.
  std::optional<SymlinkSummary> symlink_summary;
  bool operator==(const TransferTask&) const = default;
};

struct DashboardRelayClient {
  std::string device_id;
  std::string name;
  std::string platform;
  bool online = false;
  bool operator==(const DashboardRelayClient&) const = default;
};

struct DashboardSavedRelay {
  std::string relay_id;
  std::string name;
  std::vector<std::string> addresses;
  bool connected = false;
  std::string status;
  bool operator==(const DashboardSavedRelay&) const = default;
};

struct DashboardRelaySnapshot {
  bool enabled = false;
  // Optional, so that no fixed port can be told from any number, 0 included; the port member below
  // is separate and has to be set as well.
  std::optional<std::uint16_t> fixed_port;
  bool port_conflict = false;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
  std::vector<DashboardRelayClient> online_clients;
  std::vector<DashboardRelayClient> authorized_clients;
  std::vector<DashboardSavedRelay> saved_relays;
  bool operator==(const DashboardRelaySnapshot&) const = default;
};

// What every command returns and every watcher receives, in wire order.
struct DashboardSnapshot {
  // Takes part in the comparison, so two snapshots with the same content but different revisions
  // are unequal.
  std::uint64_t revision = 0;
  DiscoveryStatus discovery_status = DiscoveryStatus::ready;
  std::vector<DashboardDevice> devices;
  std::vector<DashboardAutoReceiveRule> auto_receive_rules;
  std::string receive_directory;
  std::string local_display_name;
  std::string local_device_id;
  std::uint16_t listener_port = 0;
  std::vector<DashboardBlockedDevice> blocked_devices;
  std::vector<IncomingOffer> incoming_offers;
  // Same record type as incoming_offers: an entry carries no mark of its own, and only the list it
  // sits in tells a missed offer from an incoming one.
  std::vector<IncomingOffer> missed_offers;
  std::vector<ConflictRequest> conflict_requests;
  std::vector<TransferTask> transfer_tasks;
  std::vector<std::string> diagnostic_lines;
  // Held by value and not as an optional, so a snapshot has a relay record even when nothing was
  // set, with enabled then false.
  DashboardRelaySnapshot relay;
  bool operator==(const DashboardSnapshot&) const = default;
};

}  // namespace tarnuvo::interface_codec
