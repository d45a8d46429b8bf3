/*
 * Maps stable codes to catalogue texts through two separate tables, one for shell messages and one
 * for failed transfers. An engine error goes through messageFor to a code that can be kept, and
 * localizedMessage later turns the code into text in the locale passed at that moment. For
 * transfers, knownFailureMessage answers only for listed codes and taskFailureMessage adds the
 * fallback. Both tables are scanned from the top, so row order matters only if a code is listed
 * twice.
 */
#include "tarnuvo/l10n/message_codes.hpp"

#include <array>
#include <utility>

namespace tarnuvo::l10n {

namespace {

using enum MessageKey;

// Indexed by the value of DashboardErrorCode, so the order must be that of the enum:
// peerUnavailable is 1 and reads "peer_unavailable". A new enumerator needs its code at the same
// place and a larger size. Dropping an entry would still compile, but it would shift the later
// codes and leave an empty one at the end.
constexpr std::array<std::string_view, 22> kErrorCodes = {
    "unblock_unavailable",       "peer_unavailable",
    "invalid_selection",         "offer_unavailable",
    "transfer_not_retryable",    "transfer_not_controllable",
    "conflict_unavailable",      "invalid_connection",
    "connection_expired",        "connection_tampered",
    "self_connection",           "invalid_device_name",
    "device_name_unavailable",   "auto_receive_invalid_identity",
    "auto_receive_not_verified", "auto_receive_unavailable",
    "device_already_listed",     "relay_not_supported",
    "relay_invalid_port",        "relay_limit_reached",
    "relay_not_found",           "relay_unavailable",
};

// Each code in kErrorCodes has a row here as well; without one, its error would show the generic
// operation-failed text. A misspelt code has the same effect, and nothing reports it.
constexpr std::pair<std::string_view, MessageKey> kMessageCodes[] = {
    {"network_changed", messageNetworkChanged},
    {"connection_details_unavailable", messageConnectionDetailsUnavailable},
    {"connection_input_required", messageConnectionInputRequired},
    {"selection_limit", messageSelectionLimit},
    {"files_open_failed", messageFilesOpenFailed},
    {"media_limit", messageMediaLimit},
    {"media_unsupported", messageMediaUnsupported},
    {"media_cloud_unavailable", messageMediaCloudUnavailable},
    {"media_unavailable", messageMediaUnavailable},
    {"media_failed", messageMediaFailed},
    {"folder_open_failed", messageFolderOpenFailed},
    {"share_empty", messageShareEmpty},
    {"share_limit", messageShareLimit},
    {"share_permission", messageSharePermission},
    {"share_unsupported", messageShareUnsupported},
    {"share_failed", messageShareFailed},
    {"updates_stopped", messageUpdatesStopped},
    {"operation_failed", messageOperationFailed},
    {"unblock_unavailable", messageUnblockUnavailable},
    {"peer_unavailable", messagePeerUnavailable},
    {"invalid_selection", messageInvalidSelection},
    {"offer_unavailable", messageOfferUnavailable},
    {"transfer_not_retryable", messageTransferNotRetryable},
    {"transfer_not_controllable", messageTransferNotControllable},
    {"conflict_unavailable", messageConflictUnavailable},
    {"invalid_connection", messageInvalidConnection},
    {"connection_expired", messageConnectionExpired},
    {"connection_tampered", messageConnectionTampered},
    {"self_connection", messageSelfConnection},
    {"device_already_listed", messageDeviceAlreadyListed},
    {"invalid_device_name", messageInvalidDeviceName},
    {"device_name_unavailable", messageDeviceNameUnavailable},
    {"auto_receive_invalid_identity", messageAutoReceiveInvalidIdentity},
    {"auto_receive_not_verified", messageAutoReceiveNotVerified},
    {"auto_receive_unavailable", messageAutoReceiveUnavailable},
    {"relay_not_supported", messageRelayNotSupported},
    {"relay_invalid_port", messageRelayInvalidPort},
    {"relay_limit_reached", messageRelayLimitReached},
    {"relay_not_found", messageRelayNotFound},
    {"relay_unavailable", messageRelayUnavailable},
};

// Codes may share a text: "connection.peer_unreachable", "connection.peer_unavailable" and
// "transport.timeout" all read taskFailurePeerUnreachable. A row here also makes isKnownFailure
// true for its code, so adding one changes that answer as well as the text.
constexpr std::pair<std::string_view, MessageKey> kFailureCodes[] = {
    {"file.disk_full", taskFailureDiskFull},
    {"manifest.symlink_source", taskFailureSymlinkSource},
    {"manifest.nothing_to_send", taskFailureNothingToSend},
    {"file.permission_denied", taskFailurePermission},
    {"file.destination_unavailable", taskFailurePermission},
    {"file.unsafe_path", taskFailureUnsafeOffer},
    {"manifest.case_collision", taskFailureUnsafeOffer},
    {"manifest.total_size_mismatch", taskFailureUnsafeOffer},
    {"transfer.offer_too_large", taskFailureOfferTooLarge},
    {"transfer.duplicate_offer", taskFailureDuplicateOffer},
    {"transfer.peer_cancelled", taskFailurePeerCancelled},
    {"transfer.offer_rejected", taskFailureOfferRejected},
    {"lifecycle.receive_unavailable", taskFailureReceiveUnavailable},
    {"file.source_changed", taskFailureSourceChanged},
    {"file.source_permission", taskFailureSourceUnavailable},
    {"recovery.source_permission", taskFailureSourceUnavailable},
    {"recovery.source_unavailable", taskFailureSourceUnavailable},
    {"recovery.source_locator_missing", taskFailureSourceUnavailable},
    {"connection.peer_unreachable", taskFailurePeerUnreachable},
    {"connection.peer_unavailable", taskFailurePeerUnreachable},
    {"transport.timeout", taskFailurePeerUnreachable},
    {"transport.tls_handshake", taskFailureTls},
    {"identity.confirmation_rejected", taskFailureConfirmationRejected},
    {"identity.key_changed", taskFailureIdentityChanged},
    {"identity.peer_not_at_address", taskFailurePeerNotAtAddress},
    {"identity.device_blocked", taskFailureBlocked},
    {"identity.self_connection", taskFailureSelfConnection},
    {"file.conflict_requires_decision", taskFailureConflict},
    {"file.destination_exists", taskFailureConflict},
    {"recovery.final_conflict", taskFailureConflict},
    {"recovery.part_missing", taskFailureResumeDataLost},
    {"recovery.part_invalid", taskFailureResumeDataLost},
    {"recovery.non_contiguous_journal", taskFailureResumeDataLost},
    {"recovery.completed_file_missing", taskFailureResumeDataLost},
    {"file.remove_failed", taskFailureReceiveStorage},
    {"recovery.destination_permission", taskFailureReceiveStorage},
    {"recovery.destination_missing", taskFailureReceiveStorage},
    {"clipboard.peer_unsupported", taskFailureClipboardPeerUnsupported},
    {"clipboard.invalid_manifest", taskFailureClipboardInvalidManifest},
};

// Returns the key of the first row whose name equals the code in full, case included; a second row
// with the same code would not be reached. N is deduced from the array, so rows can be added
// without updating a count.
template <std::size_t N>
std::optional<MessageKey> find(const std::pair<std::string_view, MessageKey> (&table)[N], std::string_view code) {
  for (const auto& [name, key] : table) {
    if (name == code) return key;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> messageFor(std::optional<DashboardErrorCode> error) {
  if (!error) return std::nullopt;
  auto index = static_cast<std::size_t>(*error);
  // Guards against a value cast from outside the enum, which would index past the array.
  if (index >= kErrorCodes.size()) return std::nullopt;
  return kErrorCodes[index];
}

std::optional<std::string> localizedMessage(const AppLocalizations& texts, std::optional<std::string_view> code) {
  if (!code) return std::nullopt;
  // Tested before the table because the part behind the colon varies: "engine_startup:port_busy"
  // passes "port_busy" on to the text. With nothing behind the colon the detail is empty; without
  // the colon the code goes on to the table, where it has no row.
  if (code->starts_with(kEngineStartupPrefix)) {
    return texts.messageEngineStartup(code->substr(kEngineStartupPrefix.size()));
  }
  // An unlisted code, an empty one included, gets the operation-failed text, so the result is
  // absent only when there was no code.
  auto key = find(kMessageCodes, *code).value_or(messageOperationFailed);
  return std::string(texts.text(key));
}

std::optional<std::string_view> knownFailureMessage(const AppLocalizations& texts, std::string_view failureCode) {
  // The view points into the catalogue's tables, not into texts, so it may outlive that object.
  if (auto key = find(kFailureCodes, failureCode)) return texts.text(*key);
  return std::nullopt;
}

std::string_view taskFailureMessage(const AppLocalizations& texts, std::optional<std::string_view> failureCode) {
  if (failureCode) {
    if (auto text = knownFailureMessage(texts, *failureCode)) return *text;
  }
  // No code and an unlisted code end in the same text, so callers need not tell them apart.
  return texts.taskFailureUnknown();
}

bool isKnownFailure(std::string_view failureCode) { return find(kFailureCodes, failureCode).has_value(); }

bool isPeerDecisionFailure(std::string_view failureCode) {
  // The five codes also have rows in kFailureCodes, but neither list is derived from the other: a
  // new code for a peer's decision belongs in both to get its own text and count here.
  static constexpr std::string_view kPeerDecisions[] = {
      "transfer.offer_rejected", "transfer.peer_cancelled", "identity.confirmation_rejected",
      "clipboard.peer_unsupported", "clipboard.invalid_manifest"};
  for (auto code : kPeerDecisions) {
    if (code == failureCode) return true;
  }
  return false;
}

}  // namespace tarnuvo::l10n
