// Replays the committed fuzz corpus through the fuzzer's own entry: every
// input decodes with the round-trip properties or is refused, with no crash,
// leak or sanitizer report. The seeds tarnuvo_interface_codec_seeds writes must
// be in the corpus, so a change of the records shows here first.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../fuzz/codec_fuzz_input.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::interface_codec::fuzz {
namespace {

TEST(CodecFuzzCorpus, EveryInputKeepsTheCodecProperties) {
  const std::filesystem::path corpus = std::filesystem::path(TARNUVO_SOURCE_DIR) / "common/interface_codec/fuzz/corpus";
  std::vector<std::vector<std::uint8_t>> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string data = tarnuvo::testing::read_file(entry.path());
    SCOPED_TRACE(entry.path().filename().string());
    run_input(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    inputs.emplace_back(data.begin(), data.end());
  }
  for (const auto& seed : seed_inputs()) {
    run_input(seed.data(), seed.size());
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), seed), inputs.end())
        << "a seed is missing from the corpus; write them with tarnuvo_interface_codec_seeds";
  }
}

}  // namespace
}  // namespace tarnuvo::interface_codec::fuzz
