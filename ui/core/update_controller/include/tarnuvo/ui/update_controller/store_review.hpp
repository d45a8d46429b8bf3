#pragma once
// When to ask for a store review. Active only in builds of a store channel:
// on a website channel every operation does nothing and no file is touched.
#include <cstdint>
#include <filesystem>
#include <functional>

namespace tarnuvo::ui {

class StoreReviewController {
 public:
  struct Build {
    // The channel of this build is one of the app stores'.
    bool storeChannel = false;
    std::int64_t build = 0;
  };
  StoreReviewController(std::filesystem::path support, std::function<Build()> build);

  void initialize();
  void recordCompletedTransfer();
  void recordFailedTransfer();
  bool isEligibleToPrompt() const;
  // Notes the request when eligible and `canPromptNow` agrees; shows nothing
  // and answers false.
  bool maybeRequestReview(const std::function<bool()>& canPromptNow);

  std::int64_t firstUseAt() const { return firstUseAt_; }
  std::int64_t completedTransfers() const { return completedTransfers_; }

 private:
  bool active() const;
  void load();
  void save() const;
  std::filesystem::path file() const { return support_ / "store_review"; }

  std::filesystem::path support_;
  std::function<Build()> build_;
  std::int64_t firstUseAt_ = 0;
  std::int64_t completedTransfers_ = 0;
  std::int64_t lastPromptAt_ = 0;
  std::int64_t lastPromptBuild_ = 0;
  std::int64_t promptsForBuild_ = 0;
  bool loaded_ = false;
  bool failedThisRun_ = false;
  bool askedThisRun_ = false;
};

}  // namespace tarnuvo::ui
