// Replays the committed fuzz corpus through the fuzzer's own entry function.
#include <gtest/gtest.h>

#include <filesystem>

#include "../fuzz/fuzz_entry.hpp"
#include "tarnuvo/testing/support.hpp"

namespace {

// Each corpus file is read whole and run as one input, under a trace that adds its file name to
// any expectation failing meanwhile.
TEST(ClipboardFuzzCorpus, EveryInputKeepsTheReadersProperties) {
  std::size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TARNUVO_CLIPBOARD_CORPUS_DIR)) {
    const std::string data = tarnuvo::testing::read_file(entry.path());
    SCOPED_TRACE(entry.path().filename().string());
    tarnuvo::host::fuzz::run_input(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    ++inputs;
  }
  // An empty directory would run the loop zero times and pass; at least six inputs are required.
  EXPECT_GT(inputs, 5u);
}

}  // namespace
