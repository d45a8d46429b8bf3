// Replays the committed styles corpus through the fuzzer's own entry.
#include <filesystem>

#include <gtest/gtest.h>

#include "../fuzz/fuzz_entry.hpp"
#include "tarnuvo/screenshot/annotation_styles.hpp"
#include "tarnuvo/testing/support.hpp"

namespace {

TEST(StylesFuzzCorpus, EveryInputDecodesWithinLimitsOrFailsCleanly) {
  std::size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TARNUVO_SCREENSHOT_STYLES_CORPUS_DIR)) {
    const std::string data = tarnuvo::testing::read_file(entry.path());
    // Names the input in a failure message, since the loop runs them all in one test.
    SCOPED_TRACE(entry.path().filename().string());
    tarnuvo::screenshot::fuzz::run_input(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    ++inputs;
  }
  // A wrong or empty folder would otherwise pass without running anything.
  EXPECT_GE(inputs, 8u);
  // A cut-off object and empty input must give no value, not a set of default styles.
  EXPECT_FALSE(tarnuvo::screenshot::DecodeAnnotationStyles("{").has_value());
  EXPECT_FALSE(tarnuvo::screenshot::DecodeAnnotationStyles("").has_value());
}

}  // namespace
