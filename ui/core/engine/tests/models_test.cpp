// The derived properties of the model values and the narrowing rule.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnuvo/ui/engine/models.hpp"

namespace tarnuvo::ui {
namespace {

// Checks the values derived from the engine's model types, without an engine or an event loop.
// Each test calls the code directly with small inputs, mostly rows of a table that pair an input
// with the exact result wanted, and names the failing input in its message. The transfer tests
// fill in plain structs and ask them for progress or retry advice; the others call free functions
// that clamp a number, parse a name or allow a decision. No test shares state with another, so a
// row can be added without regard to order.
TEST(TransferTaskModel, ProgressFollowsTheBytesAndTheStatus) {
  struct Case {
    std::int64_t total;
    std::int64_t transferred;
    TransferTaskStatus status;
    std::optional<double> progress;
  };
  // With a total of zero there is no ratio to take, so only a completed status gives 1.0 and the
  // others give no value, even with 5 bytes transferred. With a real total the ratio is clamped:
  // 250 of 100 gives 1.0 and -5 of 100 gives 0.0. The last row shows that completed does not
  // override a real ratio.
  const Case cases[] = {
      {0, 0, TransferTaskStatus::completed, 1.0},
      {0, 0, TransferTaskStatus::transferring, std::nullopt},
      {0, 5, TransferTaskStatus::failed, std::nullopt},
      {100, 25, TransferTaskStatus::transferring, 0.25},
      {100, 250, TransferTaskStatus::transferring, 1.0},
      {100, -5, TransferTaskStatus::transferring, 0.0},
      {100, 0, TransferTaskStatus::completed, 0.0},
  };
  for (const Case& c : cases) {
    TransferTask task;
    task.totalBytes = c.total;
    task.transferredBytes = c.transferred;
    task.status = c.status;
    EXPECT_EQ(task.progress(), c.progress) << c.total << "/" << c.transferred;
    TransferDetailItem item;
    item.totalBytes = c.total;
    item.transferredBytes = c.transferred;
    // The item has its own status enum, so the failed row is run as transferring; its expected
    // result is the same because it is not completed.
    item.status = c.status == TransferTaskStatus::completed ? TransferDetailItemStatus::completed
                                                             : TransferDetailItemStatus::transferring;
    EXPECT_EQ(item.progress(), c.progress) << "item " << c.total << "/" << c.transferred;
  }
}

TEST(TransferTaskModel, ErrorCodesDecideReselectionAndRetry) {
  struct Case {
    std::optional<std::string> code;
    bool reselect;
    bool nonRetryable;
    // The defaults let a short row stand for a sending task without a failure stage, which matters
    // for file.permission_denied: only sending together with source_validation makes it final.
    std::optional<std::string> stage = std::nullopt;
    TransferDirection direction = TransferDirection::send;
  };
  // In these rows a code that asks for a new source is also non-retryable, but not the other way
  // round. Codes match exactly, so a capital letter or a trailing space makes them ordinary,
  // retryable ones.
  const Case cases[] = {
      {"file.source_permission", true, true},
      {"file.source_changed", true, true},
      {"recovery.source_permission", true, true},
      {"recovery.source_unavailable", true, true},
      {"recovery.source_locator_missing", true, true},
      {"clipboard.peer_unsupported", false, true},
      {"clipboard.invalid_manifest", false, true},
      {"Clipboard.peer_unsupported", false, false},
      {"File.source_changed", false, false},
      {"file.source_changed ", false, false},
      {"transfer.waiting_for_receiver", false, false},
      {std::nullopt, false, false},
      // The selection refuses itself again: too wide a folder, a special
      // file in it, a source the sender may not read.
      {"manifest.directory_too_wide", false, true},
      {"manifest.special_source", false, true},
      {"manifest.special_source", false, true, std::nullopt, TransferDirection::receive},
      {"file.permission_denied", false, true, "source_validation"},
      // The same code elsewhere is a folder or a link that may come right.
      {"file.permission_denied", false, false, "payload_send"},
      {"file.permission_denied", false, false, "source_validation", TransferDirection::receive},
      {"file.permission_denied", false, false},
  };
  for (const Case& c : cases) {
    TransferTask task;
    task.errorCode = c.code;
    task.failureStage = c.stage;
    task.direction = c.direction;
    EXPECT_EQ(task.requiresSourceReselection(), c.reselect) << c.code.value_or("(none)");
    EXPECT_EQ(task.isNonRetryable(), c.nonRetryable) << c.code.value_or("(none)");
  }
}

TEST(NarrowEngineValue, HoldsValuesAboveTheSignedRange) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(narrowEngineValue(0), 0);
  EXPECT_EQ(narrowEngineValue(9223372036854775807ull), kMax);
  // This is 2^63, one above the signed maximum; a plain cast would turn it into the most negative
  // value, and the next one into -1.
  EXPECT_EQ(narrowEngineValue(9223372036854775808ull), kMax);
  EXPECT_EQ(narrowEngineValue(18446744073709551615ull), kMax);
}

TEST(ConflictDecisionNamed, OnlyTheThreeExactNames) {
  // The names are std::string, not char pointers, so the last row keeps its embedded zero byte: at
  // length 5 it differs from "skip", while a C string would end early and match.
  const std::vector<std::pair<std::string, std::optional<ConflictDecision>>> cases = {
      {"overwrite", ConflictDecision::overwrite},
      {"rename", ConflictDecision::rename},
      {"skip", ConflictDecision::skip},
      {"Overwrite", std::nullopt},
      {" skip", std::nullopt},
      {"skip ", std::nullopt},
      {"keep", std::nullopt},
      {"", std::nullopt},
      {std::string("skip\0", 5), std::nullopt},
  };
  for (const auto& [name, decision] : cases) EXPECT_EQ(conflictDecisionNamed(name), decision) << name;
}

TEST(OfferRefusalNamed, OnlyRejectAndBlockExactly) {
  const std::vector<std::pair<std::string, std::optional<IncomingAction>>> cases = {
      {"reject", IncomingAction::reject}, {"block", IncomingAction::block}, {"accept", std::nullopt},
      {"Reject", std::nullopt},           {"block ", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& [name, action] : cases) EXPECT_EQ(offerRefusalNamed(name), action) << name;
}

TEST(ConflictDecisionAllowed, OverwriteIsRefusedOnlyForAFileThatCannotBeRead) {
  for (const std::int64_t kind : {0, 1, 2}) {
    ConflictRequest conflict{"C", "report.pdf", kind};
    for (const ConflictDecision decision : {ConflictDecision::overwrite, ConflictDecision::rename,
                                            ConflictDecision::skip}) {
      // The expectation is computed, not listed: of the nine pairs only kind 1 with overwrite is
      // refused.
      EXPECT_EQ(conflictDecisionAllowed(conflict, decision), !(kind == 1 && decision == ConflictDecision::overwrite))
          << kind << " " << static_cast<int>(decision);
    }
  }
}

}  // namespace
}  // namespace tarnuvo::ui
