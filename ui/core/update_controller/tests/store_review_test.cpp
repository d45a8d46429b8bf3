/*
 * Checks when the user may be asked for a store review and how the counters behind that decision
 * are kept on disk. The file holds five numbers, of which the first is the time of first use and
 * the second the count of completed transfers. Each case writes such a file, lets the controller
 * read it through initialize(), then looks at its answers or at the file. A manual clock fixes the
 * time, so limits can be tested to the second.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>

#include "tarnuvo/ui/core/ui_clock.hpp"
#include "tarnuvo/ui/update_controller/store_review.hpp"

namespace tarnuvo::ui {
namespace {
namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The order of the fields matters: the paths are built from dir, and review is built from support.
// The most recently built rig supplies the current clock; since each clock starts at the same time
// and is not advanced, rigs living side by side agree on now().
struct ReviewRig {
  QTemporaryDir dir;
  fs::path support = dir.path().toStdString();
  fs::path file = support / "store_review";
  ManualUiClock clock{1'700'000'000'000};
  StoreReviewController::Build build{true, 42};
  StoreReviewController review{support, [this] { return build; }};
  ReviewRig() { UiClock::setCurrent(&clock); }
  ~ReviewRig() { UiClock::setCurrent(nullptr); }
  std::int64_t now() const { return clock.wallMs() / 1000; }
};

TEST(StoreReview, DamagedFilesAreRewrittenWithTheValuesInMemory) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string expected;  // "{now}" stands for the present second
  };
  // A file that cannot be used as a whole loses its transfers too, while a first use of 0 alone is
  // set to now and the 7 transfers stay. The good file must come back byte for byte, spaces
  // included.
  const Case cases[] = {
      {"missing", std::nullopt, "{now} 0 0 0 0"},
      {"four numbers", "100 5 0 0", "{now} 0 0 0 0"},
      {"negative", "100 -5 0 0 0", "{now} 0 0 0 0"},
      {"first use unknown", "0 7 0 0 0", "{now} 7 0 0 0"},
      {"good, trimmed", " 100 7 0 0 0\n", " 100 7 0 0 0\n"},
      {"too long", std::string(300, '1'), "{now} 0 0 0 0"},
  };
  for (const Case& c : cases) {
    ReviewRig rig;
    if (c.file) std::ofstream(rig.file, std::ios::binary) << *c.file;
    rig.review.initialize();
    std::string expected = c.expected;
    if (const auto at = expected.find("{now}"); at != std::string::npos) {
      expected.replace(at, 5, std::to_string(rig.now()));
    }
    EXPECT_EQ(readText(rig.file), expected) << c.name;
  }
}

TEST(StoreReview, EligibilityNeedsTimeTransfersAndAQuietRun) {
  ReviewRig rig;
  // 259'200 seconds are exactly three days, the shortest age that passes; the young rig below is
  // one second short.
  std::ofstream(rig.file) << std::to_string(rig.now() - 259'200) << " 5 0 0 0";
  rig.review.initialize();
  EXPECT_TRUE(rig.review.isEligibleToPrompt());
  EXPECT_FALSE(rig.review.maybeRequestReview([] { return true; }));
  EXPECT_FALSE(rig.review.isEligibleToPrompt());  // asked once this run

  ReviewRig young;
  std::ofstream(young.file) << std::to_string(young.now() - 259'199) << " 5 0 0 0";
  young.review.initialize();
  EXPECT_FALSE(young.review.isEligibleToPrompt());

  ReviewRig prompted;
  // The last prompt is exactly 90 days old (7'776'000 seconds), so only the build number still
  // stands in the way.
  std::ofstream(prompted.file) << "1 5 " << std::to_string(prompted.now() - 7'776'000) << " 42 1";
  prompted.review.initialize();
  EXPECT_FALSE(prompted.review.isEligibleToPrompt());  // shown in this build
  // The controller asks for the build through a callback, so the change counts without another
  // initialize().
  prompted.build.build = 43;
  EXPECT_TRUE(prompted.review.isEligibleToPrompt());
  prompted.review.recordFailedTransfer();
  EXPECT_FALSE(prompted.review.isEligibleToPrompt());

  ReviewRig few;
  std::ofstream(few.file) << "1 4 0 0 0";
  few.review.initialize();
  EXPECT_FALSE(few.review.isEligibleToPrompt());
  few.review.recordCompletedTransfer();
  EXPECT_TRUE(few.review.isEligibleToPrompt());
  // The fifth transfer is on disk at once, and the first use of 1 is kept.
  EXPECT_EQ(readText(few.file), "1 5 0 0 0");
}

TEST(StoreReview, WebsiteChannelTouchesNothing) {
  ReviewRig rig;
  rig.build = {false, 42};
  std::ofstream(rig.file) << "1 9 0 0 0";
  rig.review.initialize();
  rig.review.recordCompletedTransfer();
  EXPECT_FALSE(rig.review.maybeRequestReview([] { return true; }));
  EXPECT_FALSE(rig.review.isEligibleToPrompt());
  // Unchanged: a counted transfer would have made the 9 a 10.
  EXPECT_EQ(readText(rig.file), "1 9 0 0 0");
  ReviewRig none;
  none.build = {false, 0};
  none.review.recordCompletedTransfer();
  EXPECT_FALSE(fs::exists(none.file));
}

}  // namespace
}  // namespace tarnuvo::ui
