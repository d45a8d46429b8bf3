#pragma once
// Message codes and failure texts. The shell keeps a short snake_case
// message code, never a text; the code becomes a catalogue text in the
// language of the moment it is drawn. A failed transfer's stable failure
// code ("file.disk_full") has a table of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnuvo/l10n/app_localizations.hpp"

namespace tarnuvo::l10n {

// The engine command's error, as the UI models carry it.
enum class DashboardErrorCode : std::uint8_t {
  unblockUnavailable,
  peerUnavailable,
  invalidSelection,
  offerUnavailable,
  transferNotRetryable,
  transferNotControllable,
  conflictUnavailable,
  invalidConnection,
  connectionExpired,
  connectionTampered,
  selfConnection,
  invalidDeviceName,
  deviceNameUnavailable,
  autoReceiveInvalidIdentity,
  autoReceiveNotVerified,
  autoReceiveUnavailable,
  deviceAlreadyListed,
  relayNotSupported,
  relayInvalidPort,
  relayLimitReached,
  relayNotFound,
  relayUnavailable,
};

// "engine_startup:" followed by the engine's diagnostic code.
inline constexpr std::string_view kEngineStartupPrefix = "engine_startup:";

// The message code of an engine command's error ("peer_unavailable"), or
// none when the command succeeded.
std::optional<std::string_view> messageFor(std::optional<DashboardErrorCode> error);

// The text of a message code: none for no code; the engine-start text for
// "engine_startup:<detail>"; the code's own text; the generic
// operation-failed text for any other code. Codes compare exactly.
std::optional<std::string> localizedMessage(const AppLocalizations& texts, std::optional<std::string_view> code);

// The failure text of a failed transfer's code, or none for a code without
// a text of its own.
std::optional<std::string_view> knownFailureMessage(const AppLocalizations& texts, std::string_view failureCode);
// knownFailureMessage, else the unknown-failure text (also for no code).
std::string_view taskFailureMessage(const AppLocalizations& texts, std::optional<std::string_view> failureCode);
bool isKnownFailure(std::string_view failureCode);
// True for failures that the other device decided (rejected, cancelled,
// refused the confirmation, or could not take a clipboard item).
bool isPeerDecisionFailure(std::string_view failureCode);

}  // namespace tarnuvo::l10n
