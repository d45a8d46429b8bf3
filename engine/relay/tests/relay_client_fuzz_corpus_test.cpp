// Replays the committed client-session fuzz corpus through its fuzz entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "../fuzz/relay_client_fuzz_input.hpp"
#include "tarnuvo/testing/support.hpp"

namespace {

TEST(RelayClientFuzzCorpus, EveryInputKeepsTheClientProperties) {
  const std::filesystem::path corpus = std::filesystem::path(TARNUVO_SOURCE_DIR) / "engine/relay/fuzz/client_corpus";
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  ASSERT_GE(inputs.size(), 10u);
  for (const auto& path : inputs) {
    SCOPED_TRACE(path.filename().string());
    const std::string data = tarnuvo::testing::read_file(path);
    tarnuvo::relay::fuzz::run_relay_client_input(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
}

}  // namespace
