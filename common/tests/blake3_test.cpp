/*
 * Holds the BLAKE3 functions to the installed b3sum program, to themselves when the input arrives
 * in two pieces, and to one fixed digest after a reset. A repeating byte pattern serves as input,
 * and goes through a temporary file so that b3sum hashes the same bytes. Without b3sum only that
 * comparison is skipped.
 */
#include "tarnuvo/common/blake3.hpp"

#include <gtest/gtest.h>

#include "tarnuvo/testing/support.hpp"

namespace tarnuvo {
namespace {

using testing::run_command;
using testing::shell_quote;
using testing::TempDir;

std::string pattern_bytes(std::size_t size) {
  std::string data(size, '\0');
  // The period 251 does not divide BLAKE3's 1024-byte chunk, so neighbouring chunks differ: byte
  // 1024 is 1024 % 251 = 20, not 0.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 251);
  return data;
}

std::string b3sum_of(const std::filesystem::path& file) {
  auto result = run_command("b3sum --no-names " + shell_quote(file.string()));
  EXPECT_EQ(result.exit_code, 0);
  if (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result.output;
}

TEST(Blake3, MatchesB3sumAcrossChunkBoundaries) {
  if (!testing::have_program("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  TempDir dir;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{1025},
                           std::size_t{64} << 20}) {
    SCOPED_TRACE(size);
    auto data = pattern_bytes(size);
    auto file = dir / "input.bin";
    testing::write_file(file, data);
    EXPECT_EQ(blake3_hex(data), b3sum_of(file));
  }
}

TEST(Blake3, IncrementalEqualsOneShotForAnySplit) {
  auto data = pattern_bytes(10'000);
  auto expected = blake3(data);
  // Cuts include an empty first piece (0), an empty second one (10'000) and places around the
  // 64-byte block and the 1024-byte chunk.
  for (std::size_t split : {0u, 1u, 63u, 64u, 1023u, 1024u, 1025u, 9999u, 10'000u}) {
    Blake3Hasher hasher;
    hasher.update(std::string_view(data).substr(0, split));
    Blake3Hasher copy = hasher;  // a copy continues independently
    hasher.update(std::string_view(data).substr(split));
    copy.update(std::string_view(data).substr(split));
    EXPECT_EQ(hasher.finalize(), expected) << split;
    EXPECT_EQ(copy.finalize(), expected) << split;
  }
}

TEST(Blake3, KnownEmptyDigestAndReset) {
  Blake3Hasher hasher;
  hasher.update("something");
  hasher.reset();
  EXPECT_EQ(to_hex(hasher.finalize()),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace tarnuvo
