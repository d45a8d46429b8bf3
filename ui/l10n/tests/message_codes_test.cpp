// Message codes and failure codes to catalogue texts.
#include <gtest/gtest.h>

#include "tarnuvo/l10n/message_codes.hpp"

namespace tarnuvo::l10n {
namespace {

// Expected both for the code operation_failed, which has this text as its own, and for codes that
// are not recognised.
const char* const kGeneric = "The operation failed. Check the connection and retry.";

// Follows both steps from engine error to screen: messageFor turns the enum value into a code, and
// localizedMessage turns that code into text. For relayLimitReached the steps give
// "relay_limit_reached" and then the sentence about 4 relay servers. Checking the code separately
// matters because the code is what gets kept, so renaming one would leave a stored value
// unrecognised.
TEST(MessageCodesTest, EngineErrorCodesAndTheirTexts) {
  using enum DashboardErrorCode;
  struct Case {
    DashboardErrorCode error;
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {unblockUnavailable, "unblock_unavailable", "Could not unblock the device. Try again later."},
      {peerUnavailable, "peer_unavailable", "This device is no longer available. Refresh the device list."},
      {invalidSelection, "invalid_selection", "The selected files are unavailable or exceed the supported limits."},
      {offerUnavailable, "offer_unavailable", "This incoming offer has expired. Ask the sender to try again."},
      {transferNotRetryable, "transfer_not_retryable", "This transfer cannot be retried. Start a new transfer instead."},
      {transferNotControllable, "transfer_not_controllable", "This transfer cannot be changed in its current state."},
      {conflictUnavailable, "conflict_unavailable", "This file conflict has expired. Ask the sender to retry."},
      {invalidConnection, "invalid_connection", "Use IPv4:port, [IPv6]:port, or a valid signed Tarnuvo QR payload."},
      {connectionExpired, "connection_expired",
       "This connection payload expired. Ask the other device to generate a new one."},
      {connectionTampered, "connection_tampered", "This signed connection payload is invalid or has been modified."},
      {selfConnection, "self_connection", "This is this device. Choose another nearby device to send files."},
      {invalidDeviceName, "invalid_device_name",
       "Use a name of up to 32 characters without control or direction-changing characters."},
      {deviceNameUnavailable, "device_name_unavailable",
       "The device name could not be saved. Check storage access and try again."},
      {autoReceiveInvalidIdentity, "auto_receive_invalid_identity",
       "This device identity is incomplete. Reconnect and verify the device before trying again."},
      {autoReceiveNotVerified, "auto_receive_not_verified",
       "Only the exact currently verified device can be added. Pair it again, then retry."},
      {autoReceiveUnavailable, "auto_receive_unavailable",
       "The automatic receive allowlist could not be saved. Check storage access and try again."},
      {deviceAlreadyListed, "device_already_listed",
       "This device is already in the nearby devices list. Select it there to send."},
      {relayNotSupported, "relay_not_supported", "Relay server mode is only supported on desktop devices."},
      {relayInvalidPort, "relay_invalid_port", "Use a port between 1024 and 65535, or leave empty for automatic."},
      {relayLimitReached, "relay_limit_reached", "You can save at most 4 relay servers."},
      {relayNotFound, "relay_not_found", "That relay server is no longer saved."},
      {relayUnavailable, "relay_unavailable", "Relay request failed. Check the address, join code, and network."},
  };
  auto en = catalogueFor(CatalogueLocale::en);
  for (const auto& c : cases) {
    auto code = messageFor(c.error);
    // Has to be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.code);
    // The optional itself is passed on, so a caller can chain the two functions without first
    // testing for an error.
    EXPECT_EQ(localizedMessage(en, code), c.text) << c.code;
  }
  // No error gives no code. Together with the last check of the next test, this means the chain
  // ends in no text instead of the generic failure text.
  EXPECT_FALSE(messageFor(std::nullopt).has_value());
}

// These codes have no DashboardErrorCode here; they reach localizedMessage directly as strings.
TEST(MessageCodesTest, ShellCodesStartupAndUnknownCodes) {
  auto en = catalogueFor(CatalogueLocale::en);
  struct Case {
    const char* code;
    const char* text;
  };
  // Codes are matched whole and case-sensitively, except for engine_startup, where what follows
  // the colon is placed in the text. So "engine_startup:native.missing_plugin" shows
  // native.missing_plugin as the diagnostic, and an empty remainder still counts as a startup
  // failure, with an empty diagnostic. "Engine_startup:x" misses the prefix, and
  // "peer-unavailable" misses on its hyphen, so both get the generic text.
  const Case cases[] = {
      {"network_changed",
       "The network changed. Keep Tarnuvo open and refresh nearby devices if reconnection does not start."},
      {"connection_details_unavailable", "Connection details are unavailable. Check the active network."},
      {"connection_input_required", "Enter a numeric address or signed QR payload."},
      {"selection_limit", "Select at most 1,000 files, or choose a folder instead."},
      {"files_open_failed", "Files could not be opened. Check permissions and free storage, then retry."},
      {"media_limit", "Select at most 1,000 photos or videos at a time."},
      {"media_unsupported", "One selected item is not a supported photo or video."},
      {"media_cloud_unavailable", "A selected cloud item could not download. Connect to the internet and try again."},
      {"media_unavailable", "The system photo picker is unavailable on this device."},
      {"media_failed", "Photos or videos could not be imported. Check storage and try again."},
      {"folder_open_failed", "The folder could not be opened. Check permissions and free storage, then retry."},
      {"share_empty", "The system share contained no files to send."},
      {"share_limit", "Share at most 1,000 files at a time."},
      {"share_permission", "A shared file could not be opened. Share it again and allow access."},
      {"share_unsupported", "This shared item type is not supported. Share regular files instead."},
      {"share_failed", "Shared files could not be imported. Check permissions and free storage, then retry."},
      {"updates_stopped", "Live transfer updates stopped. Refresh to reconnect."},
      {"operation_failed", kGeneric},
      {"engine_startup:native.missing_plugin",
       "The transfer engine could not start (diagnostic: native.missing_plugin). Try again."},
      {"engine_startup:", "The transfer engine could not start (diagnostic: ). Try again."},
      // Not recognised: the generic text.
      {"ENGINE_STARTUP:native.missing_plugin", kGeneric},
      {"Engine_startup:x", kGeneric},
      {"peer-unavailable", kGeneric},
      {"PEER_UNAVAILABLE", kGeneric},
      {"", kGeneric},
      {"something_new", kGeneric},
  };
  for (const auto& c : cases) EXPECT_EQ(localizedMessage(en, c.code), c.text) << c.code;
  // An absent code differs from an empty one: "" is an unknown code and gives the generic text,
  // while nullopt means there is nothing to show.
  EXPECT_FALSE(localizedMessage(en, std::nullopt).has_value());  // no code, no text
}

// Failure codes are a separate set from the codes above, with a dotted group in front. Similar
// names don't share texts: "peer_unavailable" asks the user to refresh the device list, whereas
// "connection.peer_unavailable" says that the device could not be reached.
TEST(MessageCodesTest, FailureCodesIncludingSharedTexts) {
  auto en = catalogueFor(CatalogueLocale::en);
  // The named constants hold texts that several codes share, so a changed wording is edited once
  // and the codes expected to read alike stay visibly together in the table.
  const char* const kPermission = "Folder access was lost. Choose the folder again.";
  const char* const kUnsafe =
      "The sender offered an unsafe or inconsistent path. Nothing was written; check the sender and start a new "
      "transfer.";
  const char* const kSource =
      "The source files are no longer accessible. Select the files or folder again and create a new transfer.";
  const char* const kUnreachable =
      "The other device could not be reached. Keep both apps open on the same network and retry.";
  const char* const kConflict = "A file already exists. Retry and choose Rename, Overwrite, or Skip.";
  const char* const kResume =
      "The unfinished part of this file is missing or damaged, so it cannot resume. Ask the sender to send it again.";
  const char* const kStorage = "Could not write to the receive folder. Check storage space and permissions, then retry.";
  struct Case {
    const char* code;
    const char* text;
  };
  // The text can't be worked out from the end of a code. Three codes about permissions give three
  // texts: file.permission_denied asks for the folder again, file.source_permission asks for the
  // files to be selected again, and recovery.destination_permission points to storage space and
  // permissions. The group doesn't decide either, as transport.timeout reads as unreachable while
  // transport.tls_handshake has its own text.
  const Case cases[] = {
      {"file.disk_full", "Not enough disk space. Free space or choose another folder."},
      {"manifest.symlink_source",
       "This folder contains symbolic links. Compress sends the affected packages as .tar.gz files for the other "
       "person to extract; skip leaves them out. Loose links are always skipped."},
      {"manifest.nothing_to_send", "Nothing is left to send after skipping the symbolic links."},
      {"file.permission_denied", kPermission},
      {"file.destination_unavailable", kPermission},
      {"file.unsafe_path", kUnsafe},
      {"manifest.case_collision", kUnsafe},
      {"manifest.total_size_mismatch", kUnsafe},
      {"transfer.offer_too_large", "This offer exceeds the supported transfer limit. Send it in smaller groups."},
      {"transfer.duplicate_offer", "This transfer was already offered. Use the existing task or start a new transfer."},
      {"transfer.peer_cancelled", "The other device cancelled this transfer."},
      {"transfer.offer_rejected", "Declined by the other device."},
      {"lifecycle.receive_unavailable",
       "The other device can't accept new transfers right now (it may be in the background or locked). Ask them to "
       "open the app, then retry."},
      {"file.source_changed", "The source file changed. Start a new transfer."},
      {"file.source_permission", kSource},
      {"recovery.source_permission", kSource},
      {"recovery.source_unavailable", kSource},
      {"recovery.source_locator_missing", kSource},
      {"connection.peer_unreachable", kUnreachable},
      {"connection.peer_unavailable", kUnreachable},
      {"transport.timeout", kUnreachable},
      {"transport.tls_handshake",
       "A secure connection could not be established. Update both devices to the same app build and retry."},
      {"identity.confirmation_rejected", "Device confirmation was rejected. Start a new transfer to try again."},
      {"identity.key_changed", "The device identity changed. Verify the other device before reconnecting."},
      {"identity.peer_not_at_address",
       "This device is no longer at that address. Scan its QR code or enter its address again."},
      {"identity.device_blocked", "This device is blocked. Remove the block before trying again."},
      {"identity.self_connection",
       "The selected route points back to this device. Refresh nearby devices and choose the other device."},
      {"file.conflict_requires_decision", kConflict},
      {"file.destination_exists", kConflict},
      {"recovery.final_conflict", kConflict},
      {"recovery.part_missing", kResume},
      {"recovery.part_invalid", kResume},
      {"recovery.non_contiguous_journal", kResume},
      {"recovery.completed_file_missing", kResume},
      {"file.remove_failed", kStorage},
      {"recovery.destination_permission", kStorage},
      {"recovery.destination_missing", kStorage},
      {"clipboard.peer_unsupported",
       "The other device is running an older version. Update it before sending clipboard items."},
      {"clipboard.invalid_manifest", "This clipboard item is invalid or exceeds the supported limit."},
  };
  // For a known code the three functions must agree. They part ways only on unknown codes, which
  // the second loop covers, so a code added to one and not to the others shows up here.
  for (const auto& c : cases) {
    EXPECT_EQ(knownFailureMessage(en, c.code), c.text) << c.code;
    EXPECT_EQ(taskFailureMessage(en, c.code), c.text) << c.code;
    EXPECT_TRUE(isKnownFailure(c.code)) << c.code;
  }
  const char* const kUnknown = "Transfer failed. Check both devices and retry.";
  // One code in the wrong case, one not listed, one empty and one with a trailing space: matching
  // is exact and nothing is trimmed. knownFailureMessage returns no value for them, which lets a
  // caller tell an unknown code from a known one, while taskFailureMessage falls back to a general
  // text.
  for (const char* code : {"file.DISK_FULL", "storage.busy", "", "transport.timeout "}) {
    EXPECT_FALSE(knownFailureMessage(en, code).has_value()) << code;
    EXPECT_EQ(taskFailureMessage(en, code), kUnknown) << code;
    EXPECT_FALSE(isKnownFailure(code)) << code;
  }
  // A failed task gets a text even without a code, in contrast to localizedMessage, which gives
  // none for nullopt.
  EXPECT_EQ(taskFailureMessage(en, std::nullopt), kUnknown);
}

// A narrower question than isKnownFailure: the five codes in the first loop are known failures
// that also count as peer decisions.
TEST(MessageCodesTest, PeerDecisionFailures) {
  for (const char* code : {"transfer.offer_rejected", "transfer.peer_cancelled", "identity.confirmation_rejected",
                           "clipboard.peer_unsupported", "clipboard.invalid_manifest"}) {
    EXPECT_TRUE(isPeerDecisionFailure(code)) << code;
  }
  // The first two are known failures outside that set, and identity.device_blocked shows that
  // sharing the identity group with confirmation_rejected isn't enough. The code with the extra
  // dot rules out matching by prefix.
  for (const char* code : {"identity.device_blocked", "file.disk_full", "", "transfer.offer_rejected."}) {
    EXPECT_FALSE(isPeerDecisionFailure(code)) << code;
  }
}

TEST(MessageCodesTest, AStoredCodeReadsInTheLanguageOfTheMoment) {
  // The shell keeps the code; the text is chosen when drawn.
  const std::string stored(*messageFor(DashboardErrorCode::autoReceiveInvalidIdentity));
  auto before = localizedMessage(catalogueFor(CatalogueLocale::en), stored);
  // The same stored string is read with a second catalogue, with no new call to messageFor. The
  // lookup result is dereferenced directly because en_XA is a supported locale.
  auto after = localizedMessage(*lookupAppLocalizations("en_XA"), stored);
  EXPECT_EQ(before, "This device identity is incomplete. Reconnect and verify the device before trying again.");
  ASSERT_TRUE(after.has_value());
  // Just the opening is compared, enough to show that the accented pseudo text was chosen over the
  // English one.
  EXPECT_TRUE(after->starts_with("[Ţĥïš ðëṽïçë ïðëñţïţÿ")) << *after;
  // The startup text has no entry of its own in the pseudo-locale, so the lookup falls through to
  // its base, en. Both sides should read "The transfer engine could not start (diagnostic: x). Try
  // again.", without accents or brackets. Giving the pseudo-locale this key would break the
  // comparison.
  EXPECT_EQ(localizedMessage(*lookupAppLocalizations("en_XA"), "engine_startup:x"),
            catalogueFor(CatalogueLocale::en).messageEngineStartup("x"));  // not a pseudo key
}

}  // namespace
}  // namespace tarnuvo::l10n
