/*
 * Decides when a store build has seen enough use to be asked for a review. The counters live in
 * memory and in a one-line file that load() reads once and save() rewrites whole. Recording a
 * completed transfer and asking for a review both go through load() first, so the stored counts
 * are in place before they are raised or judged. A failed transfer only sets a flag for the
 * current run and is not stored.
 */
#include "tarnuvo/ui/update_controller/store_review.hpp"

#include <charconv>
#include <string>
#include <vector>

#include "tarnuvo/common/atomic_write.hpp"
#include "tarnuvo/ui/core/small_file.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"

namespace tarnuvo::ui {
namespace {

std::int64_t nowSeconds() { return UiClock::current().wallMs() / 1000; }

// Five non-negative integers split at single spaces, after trimming.
std::optional<std::vector<std::int64_t>> parseState(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  std::vector<std::int64_t> values;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = text.find(' ', start);
    const std::string_view part =
        std::string_view(text).substr(start, space == std::string::npos ? std::string::npos : space - start);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character it cannot use, so "12x" is caught by the end test.
    // Two spaces in a row give an empty part, which is refused too.
    if (part.empty() || ec != std::errc{} || end != part.data() + part.size() || value < 0) return std::nullopt;
    values.push_back(value);
    if (space == std::string::npos) break;
    start = space + 1;
  }
  if (values.size() != 5) return std::nullopt;
  return values;
}

}  // namespace

StoreReviewController::StoreReviewController(std::filesystem::path support, std::function<Build()> build)
    : support_(std::move(support)), build_(std::move(build)) {}

bool StoreReviewController::active() const { return build_ && build_().storeChannel; }

void StoreReviewController::load() {
  if (loaded_ || !active()) return;
  bool rewrite = true;
  auto text = read_small_file(file(), 256);
  if (text) {
    if (const auto values = parseState(*text)) {
      firstUseAt_ = (*values)[0];
      completedTransfers_ = (*values)[1];
      lastPromptAt_ = (*values)[2];
      lastPromptBuild_ = (*values)[3];
      promptsForBuild_ = (*values)[4];
      // A line that parses but has 0 as its first number is written again with the time set below.
      rewrite = firstUseAt_ < 1;
    }
  } else if (text.error().kind != CoreErrorKind::not_found && text.error().kind != CoreErrorKind::too_large) {
    rewrite = false;  // unreadable: keep the file, use the values in memory
  }
  if (firstUseAt_ < 1) firstUseAt_ = nowSeconds();
  loaded_ = true;
  if (rewrite) save();
}

void StoreReviewController::save() const {
  const std::string line = std::to_string(firstUseAt_) + " " + std::to_string(completedTransfers_) + " " +
                           std::to_string(lastPromptAt_) + " " + std::to_string(lastPromptBuild_) + " " +
                           std::to_string(promptsForBuild_);
  std::error_code ec;
  std::filesystem::create_directories(support_, ec);
  (void)atomic_write_file(file(), line, 0644);
}

void StoreReviewController::initialize() { load(); }

void StoreReviewController::recordCompletedTransfer() {
  if (!active()) return;
  // Without this, the first transfer of a run would save a count of 1 over the stored one.
  load();
  ++completedTransfers_;
  save();
}

void StoreReviewController::recordFailedTransfer() {
  if (active()) failedThisRun_ = true;
}

bool StoreReviewController::isEligibleToPrompt() const {
  if (!build_) return false;
  const Build build = build_();
  const std::int64_t now = nowSeconds();
  // The stored count belongs to lastPromptBuild_, so for a different build it counts as 0.
  const std::int64_t promptsThisBuild = lastPromptBuild_ == build.build ? promptsForBuild_ : 0;
  // The limits are in whole seconds: more than 259,199 means at least three days since first use,
  // and more than 7,775,999 means at least 90 days since the last prompt. The transfer count must
  // be at least five.
  return build.storeChannel && loaded_ && build.build > 0 && !failedThisRun_ && !askedThisRun_ && firstUseAt_ > 0 &&
         now - firstUseAt_ > 259'199 && completedTransfers_ > 4 && promptsThisBuild == 0 &&
         (lastPromptAt_ < 1 || now - lastPromptAt_ > 7'775'999);
}

bool StoreReviewController::maybeRequestReview(const std::function<bool()>& canPromptNow) {
  if (!active()) return false;
  load();
  if (isEligibleToPrompt() && canPromptNow && canPromptNow()) askedThisRun_ = true;
  return false;
}

}  // namespace tarnuvo::ui
