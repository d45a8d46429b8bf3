/*
 * Translates between the engine's wire types and the UI's model types. Enums go through
 * compile-time tables that serve both directions, while structs are taken by value and their
 * strings and lists moved into the model. The snapshot overload of toModel() builds on the helpers
 * for offers, tasks and relay data, and the command result overload builds on the snapshot one.
 * Unsigned 64-bit engine numbers pass through one narrowing helper on the way in, and toEngine()
 * carries user choices and selected files back out.
 */
#include "tarnuvo/ui/engine/model_mapping.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace tarnuvo::ui {
namespace {

// Both lookups scan the same rows and take the first match, so one list defines the two directions
// and they cannot drift apart. The rows pair names, not numbers, so the two enums may order their
// values differently.
template <class Engine, class Model, std::size_t N>
struct NameTable {
  std::array<std::pair<Engine, Model>, N> rows;

  Model toModel(Engine value) const {
    for (const auto& [engine, model] : rows) {
      if (engine == value) return model;
    }
    std::abort();  // every engine value has a row (checked below)
  }
  Engine toEngine(Model value) const {
    for (const auto& [engine, model] : rows) {
      if (model == value) return engine;
    }
    // The build check covers engine values alone. A model value without a row ends the process
    // here, so give a new model enumerator a row before it can reach toEngine().
    std::abort();
  }
};

// N is deduced from the braced rows and compared with the number of engine values, so a forgotten
// row fails the build. The check counts rows and does not compare them: list each engine value
// once, because a repeated value could fill the place of a missing one.
template <class Engine, class Model, std::size_t N>
constexpr NameTable<Engine, Model, N> table(std::pair<Engine, Model> const (&rows)[N]) {
  static_assert(N == wire::EnumInfo<Engine>::count, "a row for every engine value");
  NameTable<Engine, Model, N> out{};
  // A built-in array does not convert to std::array, so the rows are copied one by one. For the
  // constexpr tables below this happens at compile time.
  for (std::size_t i = 0; i < N; ++i) out.rows[i] = rows[i];
  return out;
}

using WD = wire::DiscoveryStatus;
using MD = DiscoveryStatus;
constexpr auto kDiscovery = table<WD, MD>({
    {WD::loading, MD::loading},
    {WD::ready, MD::ready},
    {WD::denied, MD::denied},
    {WD::wireless_data_denied, MD::wirelessDataDenied},
});

using WT = wire::TransferTaskStatus;
using MT = TransferTaskStatus;
// Used for whole tasks in task() and for a lone status in the toModel() overload near the end, so
// both paths agree.
constexpr auto kTaskStatus = table<WT, MT>({
    {WT::awaiting_acceptance, MT::awaitingAcceptance},
    {WT::preparing, MT::preparing},
    {WT::transferring, MT::transferring},
    {WT::retrying, MT::retrying},
    {WT::paused, MT::paused},
    {WT::failed, MT::failed},
    {WT::completed, MT::completed},
    {WT::cancelled, MT::cancelled},
});

// Read in both directions: tasks arrive with an engine direction, and toEngine() sends a model
// direction back.
constexpr auto kDirection = table<wire::TransferDirection, TransferDirection>({
    {wire::TransferDirection::send, TransferDirection::send},
    {wire::TransferDirection::receive, TransferDirection::receive},
});

constexpr auto kItemStatus = table<wire::TransferDetailItemStatus, TransferDetailItemStatus>({
    {wire::TransferDetailItemStatus::waiting, TransferDetailItemStatus::waiting},
    {wire::TransferDetailItemStatus::transferring, TransferDetailItemStatus::transferring},
    {wire::TransferDetailItemStatus::completed, TransferDetailItemStatus::completed},
});

// This table and the three after it are read only through toEngine(), as they carry choices from
// the UI to the engine. The row count is still checked against the engine's enum.
constexpr auto kIncoming = table<wire::DashboardIncomingAction, IncomingAction>({
    {wire::DashboardIncomingAction::accept, IncomingAction::accept},
    {wire::DashboardIncomingAction::reject, IncomingAction::reject},
    {wire::DashboardIncomingAction::block, IncomingAction::block},
});

constexpr auto kPolicy = table<wire::DashboardConflictPolicy, ConflictPolicy>({
    {wire::DashboardConflictPolicy::ask, ConflictPolicy::ask},
    {wire::DashboardConflictPolicy::rename, ConflictPolicy::rename},
    {wire::DashboardConflictPolicy::overwrite, ConflictPolicy::overwrite},
    {wire::DashboardConflictPolicy::skip, ConflictPolicy::skip},
});

// Unlike the policy table above, this one has no ask row, so the two enums are not interchangeable
// even though the other three names agree.
constexpr auto kDecision = table<wire::DashboardConflictDecision, ConflictDecision>({
    {wire::DashboardConflictDecision::overwrite, ConflictDecision::overwrite},
    {wire::DashboardConflictDecision::skip, ConflictDecision::skip},
    {wire::DashboardConflictDecision::rename, ConflictDecision::rename},
});

constexpr auto kAction = table<wire::DashboardTransferAction, TransferControlAction>({
    {wire::DashboardTransferAction::pause, TransferControlAction::pause},
    {wire::DashboardTransferAction::resume, TransferControlAction::resume},
    {wire::DashboardTransferAction::cancel, TransferControlAction::cancel},
});

using WE = wire::DashboardErrorCode;
using ME = DashboardErrorCode;
// When the engine gains an error code, the build stops in table() until the code has a row here,
// and so a model counterpart.
constexpr auto kErrorCode = table<WE, ME>({
    {WE::unblock_unavailable, ME::unblockUnavailable},
    {WE::peer_unavailable, ME::peerUnavailable},
    {WE::invalid_selection, ME::invalidSelection},
    {WE::offer_unavailable, ME::offerUnavailable},
    {WE::transfer_not_retryable, ME::transferNotRetryable},
    {WE::transfer_not_controllable, ME::transferNotControllable},
    {WE::conflict_unavailable, ME::conflictUnavailable},
    {WE::invalid_connection, ME::invalidConnection},
    {WE::connection_expired, ME::connectionExpired},
    {WE::connection_tampered, ME::connectionTampered},
    {WE::self_connection, ME::selfConnection},
    {WE::invalid_device_name, ME::invalidDeviceName},
    {WE::device_name_unavailable, ME::deviceNameUnavailable},
    {WE::auto_receive_invalid_identity, ME::autoReceiveInvalidIdentity},
    {WE::auto_receive_not_verified, ME::autoReceiveNotVerified},
    {WE::auto_receive_unavailable, ME::autoReceiveUnavailable},
    {WE::device_already_listed, ME::deviceAlreadyListed},
    {WE::relay_not_supported, ME::relayNotSupported},
    {WE::relay_invalid_port, ME::relayInvalidPort},
    {WE::relay_limit_reached, ME::relayLimitReached},
    {WE::relay_not_found, ME::relayNotFound},
    {WE::relay_unavailable, ME::relayUnavailable},
});

// The single route from unsigned engine counts, sizes, rates and times to signed model fields. How
// a value beyond the signed range is treated is decided in narrowEngineValue(), so a change there
// affects the whole mapping.
std::int64_t n(std::uint64_t value) { return narrowEngineValue(value); }

// The fields are filled by position, so this order must follow the declaration of IncomingOffer.
// Two neighbouring strings or flags could trade places and still compile.
IncomingOffer offer(wire::IncomingOffer in) {
  return IncomingOffer{std::move(in.offer_id),   std::move(in.peer_name), std::move(in.peer_device_id),
                       n(in.file_count),         std::move(in.primary_file_name), n(in.total_size),
                       in.is_text,               in.is_clipboard,         std::move(in.text_preview)};
}

// Assigned by name rather than by position, because many fields share a type and several are named
// differently on the two sides.
TransferTask task(wire::TransferTask in) {
  TransferTask out;
  out.id = std::move(in.transfer_id);
  out.peerName = std::move(in.peer_name);
  out.peerId = std::move(in.peer_device_id);
  out.itemPath = std::move(in.local_path);
  out.itemCount = n(in.file_count);
  out.skippedCount = n(in.skipped_file_count);
  out.isText = in.is_text;
  out.isClipboard = in.is_clipboard;
  out.contentKind = in.send_type;
  out.textPreview = std::move(in.text_preview);
  out.direction = kDirection.toModel(in.direction);
  out.status = kTaskStatus.toModel(in.status);
  out.totalBytes = n(in.total_bytes);
  out.verifiedBytes = n(in.verified_bytes);
  out.transferredBytes = n(in.transferred_bytes);
  out.bytesPerSecond = n(in.current_rate);
  out.elapsedMs = n(in.elapsed_millis);
  out.averageBytesPerSecond = n(in.average_rate);
  out.errorCode = std::move(in.error_code);
  // The engine's message becomes the failure stage and its report becomes the failure detail; the
  // field names do not correspond word for word.
  out.failureStage = std::move(in.error_message);
  out.failureDetail = std::move(in.failure_report);
  // Without a summary from the engine the model field keeps its default. Its omitted count is
  // copied directly, without the narrowing helper.
  if (in.symlink_summary) {
    out.symlinkSummary = SymlinkSummary{std::move(in.symlink_summary->packages),
                                        std::move(in.symlink_summary->loose_links),
                                        in.symlink_summary->omitted_count};
  }
  return out;
}

// Converts a list in order, one output per input, and an empty list gives an empty one. The
// elements are moved from, so the source keeps its length but its contents must not be read
// afterwards. Callers pass lists inside their own by-value parameter, so nobody else sees the
// emptied elements. Out is named by the caller because it cannot be deduced from the arguments.
template <class Out, class In, class F>
std::vector<Out> each(std::vector<In>& in, F map) {
  std::vector<Out> out;
  out.reserve(in.size());
  for (auto& value : in) out.push_back(map(std::move(value)));
  return out;
}

RelaySnapshot relay(wire::DashboardRelaySnapshot in) {
  RelaySnapshot out;
  out.enabled = in.enabled;
  // When the engine sends no fixed port, the model's field keeps its default; the port in use is
  // copied separately below.
  if (in.fixed_port) out.fixedPort = *in.fixed_port;
  out.portConflict = in.port_conflict;
  out.port = in.port;
  out.addresses = std::move(in.addresses);
  out.onlineClients.resize(in.online_clients.size());
  out.authorizedClients.resize(in.authorized_clients.size());
  out.savedRelays = each<SavedRelay>(in.saved_relays, [](wire::DashboardSavedRelay r) {
    return SavedRelay{std::move(r.relay_id), std::move(r.name), r.connected};
  });
  return out;
}

}  // namespace

// The snapshot is filled through a local pointer and returned only when complete, so holders of
// the shared result never see it half built. Taking the wire snapshot by value lets a caller move
// it in and avoid copying its lists.
SnapshotPtr toModel(wire::DashboardSnapshot in) {
  auto out = std::make_shared<DashboardSnapshot>();
  out->revision = n(in.revision);
  out->discoveryStatus = kDiscovery.toModel(in.discovery_status);
  // Filled by position like an offer: reachable comes before verified, and auto_receive sits
  // between the identity and the relay name. Keep this order in step with DashboardDevice.
  out->devices = each<DashboardDevice>(in.devices, [](wire::DashboardDevice d) {
    return DashboardDevice{std::move(d.id),       std::move(d.name),     d.reachable,
                           d.verified,            std::move(d.platform), std::move(d.addresses),
                           std::move(d.identity), d.auto_receive,        std::move(d.relay_name)};
  });
  out->receiveDirectory = std::move(in.receive_directory);
  out->localDeviceName = std::move(in.local_display_name);
  out->localDeviceId = std::move(in.local_device_id);
  out->listenerPort = in.listener_port;
  out->autoReceiveRules = each<AutoReceiveRule>(in.auto_receive_rules, [](wire::DashboardAutoReceiveRule r) {
    return AutoReceiveRule{std::move(r.device_id), std::move(r.display_name), r.enabled};
  });
  out->blockedDevices = each<BlockedDevice>(in.blocked_devices, [](wire::DashboardBlockedDevice b) {
    return BlockedDevice{std::move(b.device_id), std::move(b.display_name)};
  });
  // Open and missed offers share one converter, so a field added in offer() reaches both lists.
  out->incomingOffers = each<IncomingOffer>(in.incoming_offers, offer);
  out->missedOffers = each<IncomingOffer>(in.missed_offers, offer);
  out->conflictRequests = each<ConflictRequest>(in.conflict_requests, [](wire::ConflictRequest c) {
    return ConflictRequest{std::move(c.request_id), std::move(c.file_name), c.kind};
  });
  out->transfers = each<TransferTask>(in.transfer_tasks, task);
  out->diagnostics = std::move(in.diagnostic_lines);
  out->relay = relay(std::move(in.relay));
  return out;
}

// The snapshot is converted whether or not the command failed, so the caller gets the dashboard
// state along with an error. An unset error means the engine reported none.
DashboardCommandResult toModel(wire::DashboardCommandResult in) {
  DashboardCommandResult out;
  out.snapshot = toModel(std::move(in.snapshot));
  if (in.error) out.error = kErrorCode.toModel(*in.error);
  return out;
}

FallbackConnectionDetails toModel(wire::FallbackConnectionDetails in) {
  return FallbackConnectionDetails{std::move(in.addresses), std::move(in.connection_text), n(in.expires_at)};
}

// Follows the pattern of the dashboard snapshot: fill a fresh object, then share it. The item
// counts come from the engine and are not derived from the items list, so the mapping does not
// require them to match its length.
TransferDetailPtr toModel(wire::TransferDetailSnapshot in) {
  auto out = std::make_shared<TransferDetailSnapshot>();
  out->peerCode = std::move(in.peer_code);
  out->peerAddress = std::move(in.peer_address);
  out->peerPlatform = std::move(in.peer_platform);
  out->peakBytesPerSecond = n(in.peak_bytes_per_second);
  out->itemCount = n(in.item_count);
  out->fileCount = n(in.file_count);
  out->completedItemCount = n(in.completed_item_count);
  out->transferringItemCount = n(in.transferring_item_count);
  out->waitingItemCount = n(in.waiting_item_count);
  out->items = each<TransferDetailItem>(in.items, [](wire::TransferDetailItem i) {
    TransferDetailItem item;
    item.name = std::move(i.name);
    item.isDirectory = i.is_directory;
    item.fileCount = n(i.file_count);
    item.totalBytes = n(i.total_bytes);
    item.transferredBytes = n(i.transferred_bytes);
    item.bytesPerSecond = n(i.bytes_per_second);
    item.status = kItemStatus.toModel(i.status);
    // Total and transferred bytes of the active child are narrowed like those of the item itself.
    // With no active child the optional part stays unset.
    if (i.active_child) {
      item.activeChild = TransferActiveChild{std::move(i.active_child->name), n(i.active_child->total_bytes),
                                             n(i.active_child->transferred_bytes)};
    }
    return item;
  });
  // Copied as it is, unlike the counts above, which go through the narrowing helper.
  out->omittedItemCount = in.omitted_item_count;
  return out;
}

// These overloads translate a lone value through the same tables as the full snapshots. A value
// outside the table, such as a cast integer, aborts the process instead of returning a substitute.
DiscoveryStatus toModel(wire::DiscoveryStatus status) { return kDiscovery.toModel(status); }
TransferTaskStatus toModel(wire::TransferTaskStatus status) { return kTaskStatus.toModel(status); }
TransferDirection toModel(wire::TransferDirection direction) { return kDirection.toModel(direction); }
TransferDetailItemStatus toModel(wire::TransferDetailItemStatus status) { return kItemStatus.toModel(status); }
DashboardErrorCode toModel(wire::DashboardErrorCode code) { return kErrorCode.toModel(code); }

// The argument's enum type selects the overload. Task status, item status and error code have no
// overload here, since those values are only translated from the engine to the model.
wire::DiscoveryStatus toEngine(DiscoveryStatus status) { return kDiscovery.toEngine(status); }
wire::TransferDirection toEngine(TransferDirection direction) { return kDirection.toEngine(direction); }
wire::DashboardIncomingAction toEngine(IncomingAction action) { return kIncoming.toEngine(action); }
wire::DashboardConflictPolicy toEngine(ConflictPolicy policy) { return kPolicy.toEngine(policy); }
wire::DashboardConflictDecision toEngine(ConflictDecision decision) { return kDecision.toEngine(decision); }
wire::DashboardTransferAction toEngine(TransferControlAction action) { return kAction.toEngine(action); }

// The item is read through a const reference, so its strings are copied and the caller keeps its
// own intact.
wire::SelectedFileMetadata toEngine(const SelectedFileMetadata& item) {
  wire::SelectedFileMetadata out;
  out.path = item.path;
  out.name = item.name;
  // The model size is signed and the wire size unsigned. Casting -1 directly would give
  // 18446744073709551615, so zero and negative sizes are sent as 0, while 4096 stays 4096.
  out.size = item.size > 0 ? static_cast<std::uint64_t>(item.size) : 0;
  out.is_directory = item.isDirectory;
  out.is_text = item.isText;
  out.is_clipboard = item.isClipboard;
  return out;
}

}  // namespace tarnuvo::ui
