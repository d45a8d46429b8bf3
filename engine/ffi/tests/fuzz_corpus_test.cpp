// Replays the committed fuzz corpus through the same entry as the fuzzer:
// every input decodes or is refused without a crash, leak or sanitizer report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../fuzz/fuzz_input.hpp"

namespace tarnuvo::ffi {
namespace {

TEST(FuzzCorpus, EveryInputIsHandled) {
  const std::filesystem::path folder = std::filesystem::path(TARNUVO_TEST_DATA_DIR) / "fuzz_corpus";
  std::size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    fuzz_bridge_input(bytes.data(), bytes.size());
    ++inputs;
  }
  EXPECT_GT(inputs, 42u);
}

}  // namespace
}  // namespace tarnuvo::ffi
