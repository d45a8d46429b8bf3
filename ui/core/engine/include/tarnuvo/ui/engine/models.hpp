#pragma once
// The engine's state as the rest of the UI sees it: plain values that the
// facade fills from the engine's records and never changes afterwards.
// Integers are signed 64-bit; the engine's unsigned 64-bit values arrive
// held at 9223372036854775807. A snapshot is shared, not copied: holders
// keep a `std::shared_ptr<const DashboardSnapshot>` and replace it whole.
// Types that share a name with an engine record are the UI's own; only the
// facade sees both.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/l10n/message_codes.hpp"
#include "tarnuvo/ui/gateways/selected_file.hpp"
#include "tarnuvo/ui/receive/receive_preferences.hpp"

namespace tarnuvo::ui {

using l10n::DashboardErrorCode;

enum class DiscoveryStatus { loading, ready, denied, wirelessDataDenied };
enum class TransferDirection { send, receive };
enum class TransferTaskStatus {
  awaitingAcceptance,
  preparing,
  transferring,
  retrying,
  paused,
  failed,
  completed,
  cancelled,
};
enum class TransferDetailItemStatus { waiting, transferring, completed };
enum class ConflictDecision { overwrite, skip, rename };
enum class IncomingAction { accept, reject, block };
enum class TransferControlAction { pause, resume, cancel };

struct DashboardDevice {
  std::string id;
  std::string name;
  bool reachable = false;
  bool verified = false;
  std::string platform;
  std::vector<std::string> addresses;
  std::string identity;
  bool autoReceive = false;
  std::string relayName;
};

struct AutoReceiveRule {
  std::string deviceId;
  std::string deviceName;
  bool enabled = false;
};

struct BlockedDevice {
  std::string deviceId;
  std::string deviceName;
};

struct IncomingOffer {
  std::string id;
  std::string peerName;
  std::string peerId;
  std::int64_t itemCount = 0;
  std::string itemName;
  std::int64_t totalBytes = 0;
  bool isText = false;
  bool isClipboard = false;
  std::optional<std::string> textPreview;
};

struct ConflictRequest {
  std::string id;
  std::string fileName;
  std::int64_t kind = 0;  // 1: the existing file cannot be read
};

struct SymlinkSummary {
  std::vector<std::string> packages;
  std::vector<std::string> looseLinks;
  std::int64_t omittedCount = 0;
};

struct TransferTask {
  std::string id;
  std::string peerName;
  std::string peerId;
  std::string itemPath;
  std::int64_t itemCount = 0;
  std::int64_t skippedCount = 0;
  bool isText = false;
  bool isClipboard = false;
  std::int64_t contentKind = 0;
  std::optional<std::string> textPreview;
  TransferDirection direction = TransferDirection::send;
  TransferTaskStatus status = TransferTaskStatus::preparing;
  std::int64_t totalBytes = 0;
  std::int64_t verifiedBytes = 0;
  std::int64_t transferredBytes = 0;
  std::int64_t bytesPerSecond = 0;
  std::int64_t elapsedMs = 0;
  std::int64_t averageBytesPerSecond = 0;
  std::optional<std::string> errorCode;
  std::optional<std::string> failureStage;
  std::optional<std::string> failureDetail;
  std::optional<SymlinkSummary> symlinkSummary;

  // transferred / total clamped to 0..1 when total > 0; 1 when completed
  // with nothing to transfer; otherwise none (an indeterminate state).
  std::optional<double> progress() const;
  // The sources must be chosen again before the transfer can run.
  bool requiresSourceReselection() const;
  // A send that could not read one of its own sources while it prepared
  // them (refused by the system, not by the peer).
  bool sourceUnreadable() const;
  // No retry is offered: the selection or the peer refuses it again.
  bool isNonRetryable() const;
};

// Carries nothing: the lists keep only the number of clients.
struct RelayClient {};

struct SavedRelay {
  std::string relayId;
  std::string name;
  bool connected = false;
};

struct RelaySnapshot {
  bool enabled = false;
  std::optional<std::int64_t> fixedPort;
  bool portConflict = false;
  std::int64_t port = 0;
  std::vector<std::string> addresses;
  std::vector<RelayClient> onlineClients;
  std::vector<RelayClient> authorizedClients;
  std::vector<SavedRelay> savedRelays;
};

struct DashboardSnapshot {
  std::int64_t revision = 0;
  DiscoveryStatus discoveryStatus = DiscoveryStatus::loading;
  std::vector<DashboardDevice> devices;
  std::string receiveDirectory;
  std::string localDeviceName;
  std::string localDeviceId;
  std::int64_t listenerPort = 0;
  std::vector<AutoReceiveRule> autoReceiveRules;
  std::vector<BlockedDevice> blockedDevices;
  std::vector<IncomingOffer> incomingOffers;
  std::vector<IncomingOffer> missedOffers;
  std::vector<ConflictRequest> conflictRequests;
  std::vector<TransferTask> transfers;
  std::vector<std::string> diagnostics;
  RelaySnapshot relay;
};

using SnapshotPtr = std::shared_ptr<const DashboardSnapshot>;

struct DashboardCommandResult {
  SnapshotPtr snapshot;
  std::optional<DashboardErrorCode> error;  // none: the command did what was asked
};

struct FallbackConnectionDetails {
  std::vector<std::string> addresses;
  std::string connectionText;
  std::int64_t expiresAt = 0;
};

struct TransferActiveChild {
  std::string name;
  std::int64_t totalBytes = 0;
  std::int64_t transferredBytes = 0;
};

struct TransferDetailItem {
  std::string name;
  bool isDirectory = false;
  std::int64_t fileCount = 0;
  std::int64_t totalBytes = 0;
  std::int64_t transferredBytes = 0;
  std::int64_t bytesPerSecond = 0;
  TransferDetailItemStatus status = TransferDetailItemStatus::waiting;
  std::optional<TransferActiveChild> activeChild;

  std::optional<double> progress() const;
};

struct TransferDetailSnapshot {
  std::optional<std::string> peerCode;
  std::optional<std::string> peerAddress;
  std::string peerPlatform;
  std::int64_t peakBytesPerSecond = 0;
  std::int64_t itemCount = 0;
  std::int64_t fileCount = 0;
  std::int64_t completedItemCount = 0;
  std::int64_t transferringItemCount = 0;
  std::int64_t waitingItemCount = 0;
  std::vector<TransferDetailItem> items;
  std::int64_t omittedItemCount = 0;
};

using TransferDetailPtr = std::shared_ptr<const TransferDetailSnapshot>;

// The rule for unsigned 64-bit engine values: up to 2^63 - 1 exact, above
// held at 2^63 - 1.
std::int64_t narrowEngineValue(std::uint64_t value);

// The decision a conflict's action names: "overwrite", "rename" (keep both)
// or "skip", exactly; none for any other name.
std::optional<ConflictDecision> conflictDecisionNamed(std::string_view name);
// Whether `decision` may answer `conflict`: overwriting a file that cannot
// be read (kind 1) is never offered, so never taken.
bool conflictDecisionAllowed(const ConflictRequest& conflict, ConflictDecision decision);

// The refusal an offer's action names: "reject" or "block", exactly; none
// for any other name (accepting goes through its own path).
std::optional<IncomingAction> offerRefusalNamed(std::string_view name);

}  // namespace tarnuvo::ui
