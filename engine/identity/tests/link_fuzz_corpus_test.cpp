// Replays the committed link fuzz corpus through the fuzz entry: every input
// runs without a sanitizer report or a broken rule, and the seeds made for
// the corpus's reading time are still read as valid.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../fuzz/link_fuzz_input.hpp"
#include "tarnuvo/identity/links.hpp"

namespace tarnuvo::identity::fuzz {
namespace {

const std::filesystem::path kLinkCorpus = std::filesystem::path(TARNUVO_SOURCE_DIR) / "engine/identity/tests/data/link_corpus";

std::vector<std::uint8_t> read_input(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LinkFuzzCorpus, EveryInputRunsCleanly) {
  std::size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kLinkCorpus)) {
    SCOPED_TRACE(entry.path().filename().string());
    const auto input = read_input(entry.path());
    fuzz_link_input(input.data(), input.size());
    ++inputs;
  }
  EXPECT_GE(inputs, 10u);
}

TEST(LinkFuzzCorpus, SeedsStayValid) {
  for (const char* name : {"connect-web", "connect-scheme", "connect-eight"}) {
    SCOPED_TRACE(name);
    const auto input = read_input(kLinkCorpus / name);
    ASSERT_FALSE(input.empty());
    EXPECT_TRUE(parse_connect_link(std::string_view(reinterpret_cast<const char*>(input.data() + 1), input.size() - 1), kFuzzNow));
  }
  for (const char* name : {"relay-web", "relay-scheme"}) {
    SCOPED_TRACE(name);
    const auto input = read_input(kLinkCorpus / name);
    ASSERT_FALSE(input.empty());
    EXPECT_TRUE(parse_relay_link(std::string_view(reinterpret_cast<const char*>(input.data() + 1), input.size() - 1), kFuzzNow));
  }
}

}  // namespace
}  // namespace tarnuvo::identity::fuzz
