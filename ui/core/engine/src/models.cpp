/*
 * Answers small questions about transfer models and turns engine values and names into typed ones.
 * Progress for a task and for a detail item goes through one shared rule, and retry advice is read
 * from the error code, the direction and the failure stage. Nothing here keeps state, and a name
 * or code that isn't listed gives an empty result or false.
 */
#include "tarnuvo/ui/engine/models.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string_view>

namespace tarnuvo::ui {
namespace {

// completed matters only when total is zero or less: an empty finished transfer shows 1.0 and an
// unfinished one has no value. With total 200, transferred 50 gives 0.25 and 250 is clamped to
// 1.0.
std::optional<double> progressOf(std::int64_t total, std::int64_t transferred, bool completed) {
  if (total > 0) return std::clamp(static_cast<double>(transferred) / static_cast<double>(total), 0.0, 1.0);
  if (completed) return 1.0;
  return std::nullopt;
}

bool isOneOf(const std::optional<std::string>& code, std::span<const std::string_view> codes) {
  return code && std::find(codes.begin(), codes.end(), *code) != codes.end();
}

constexpr std::array<std::string_view, 5> kReselectionCodes = {
    "file.source_permission", "file.source_changed", "recovery.source_permission",
    "recovery.source_unavailable", "recovery.source_locator_missing"};
constexpr std::array<std::string_view, 2> kClipboardRefusals = {"clipboard.peer_unsupported",
                                                                "clipboard.invalid_manifest"};
// Refusals of the selection itself: sending it again meets them again.
constexpr std::array<std::string_view, 2> kSelectionRefusals = {"manifest.directory_too_wide",
                                                                "manifest.special_source"};

}  // namespace

std::optional<double> TransferTask::progress() const {
  return progressOf(totalBytes, transferredBytes, status == TransferTaskStatus::completed);
}

bool TransferTask::requiresSourceReselection() const { return isOneOf(errorCode, kReselectionCodes); }

// The code alone doesn't decide: file.permission_denied on a receive or at another stage stays
// retryable.
bool TransferTask::sourceUnreadable() const {
  return direction == TransferDirection::send && errorCode == std::optional<std::string>("file.permission_denied") &&
         failureStage == std::optional<std::string>("source_validation");
}

bool TransferTask::isNonRetryable() const {
  return requiresSourceReselection() || isOneOf(errorCode, kClipboardRefusals) ||
         isOneOf(errorCode, kSelectionRefusals) || sourceUnreadable();
}

std::optional<double> TransferDetailItem::progress() const {
  return progressOf(totalBytes, transferredBytes, status == TransferDetailItemStatus::completed);
}

// Caps instead of wrapping: 2^63 becomes 2^63 - 1, where a plain cast would turn negative.
std::int64_t narrowEngineValue(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, kMax));
}

std::optional<ConflictDecision> conflictDecisionNamed(std::string_view name) {
  if (name == "overwrite") return ConflictDecision::overwrite;
  if (name == "rename") return ConflictDecision::rename;
  if (name == "skip") return ConflictDecision::skip;
  return std::nullopt;
}

// Only overwrite on a conflict of kind 1 is refused.
bool conflictDecisionAllowed(const ConflictRequest& conflict, ConflictDecision decision) {
  return !(decision == ConflictDecision::overwrite && conflict.kind == 1);
}

// Names other than these two, accepting ones included, give no value.
std::optional<IncomingAction> offerRefusalNamed(std::string_view name) {
  if (name == "reject") return IncomingAction::reject;
  if (name == "block") return IncomingAction::block;
  return std::nullopt;
}

}  // namespace tarnuvo::ui
