// Pieces hashed apart join into the digest of one pass over the file, the
// digest b3sum prints, on one thread or several.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tarnuvo/files/tree_hash.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A xorshift generator: the same size and seed give the same bytes on every run, so a failing size
// can be repeated. The state must not start at zero, because shifts and xors would then yield
// zeros forever; a seed equal to the constant would cause that, and the small seeds used here do
// not.
std::vector<std::uint8_t> noise(std::uint64_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = 2463534242u ^ seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Sizes around the edges of a leaf (1 KiB), a block (64 bytes) and a piece
// (4 MiB), and piece counts that are and are not powers of two.
TEST(TreeHash, PiecesJoinIntoTheDigestOfOnePass) {
  constexpr std::uint64_t kPiece = kTreePieceBytes;
  const bool have_b3sum = testing::have_program("b3sum");
  TempDir temp;
  const std::uint64_t sizes[] = {0,          1,          1024,           kPiece,         kPiece + 1,
                                 kPiece + 63, 2 * kPiece, 2 * kPiece + 1024, 3 * kPiece + 1025, 5 * kPiece + 3000,
                                 8 * kPiece, 9 * kPiece - 1};
  std::uint32_t seed = 0;
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const auto bytes = noise(size, ++seed);
    const Digest expected = blake3(std::span<const std::uint8_t>(bytes));
    // A file of one piece is left out because its piece is the root of the hash tree, and BLAKE3
    // finishes the root differently from an inner node, so a chaining value would not be the
    // digest.
    if (size > kPiece) {
      std::vector<ChainingValue> pieces;
      for (std::uint64_t at = 0, index = 0; at < size; at += kPiece, ++index) {
        // The last piece takes what is left: 3 * kPiece + 1025 bytes give three full pieces and
        // one of 1025 bytes. The index goes along because BLAKE3 mixes each chunk's position in
        // the file into its hash.
        const auto length = static_cast<std::size_t>(std::min(kPiece, size - at));
        pieces.push_back(piece_chaining_value(std::span(bytes).subspan(static_cast<std::size_t>(at), length), index));
      }
      EXPECT_EQ(join_pieces(pieces), expected);
    }
    const fs::path path = temp / ("file" + std::to_string(seed));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    // All runs share one descriptor, so no run may depend on where the one before left the file
    // position. Eight threads also cover files with fewer pieces than threads.
    for (const std::size_t threads : {1u, 3u, 8u}) {
      auto hashed = hash_file_on_threads(file_system(), file.get(), size, threads);
      ASSERT_TRUE(hashed.has_value());
      EXPECT_EQ(*hashed, expected) << threads << " threads";
    }
    if (have_b3sum) {
      // A digest of 32 bytes prints as 64 hex digits; the cut drops the line end after them.
      auto printed = testing::run_command("b3sum --no-names " + testing::shell_quote(path.string()));
      EXPECT_EQ(printed.output.substr(0, 64), to_hex(expected));
    }
  }
}

TEST(TreeHash, AFileShorterThanAskedIsAChangedSource) {
  TempDir temp;
  const auto bytes = noise(3 * kTreePieceBytes, 9);
  std::ofstream(temp / "short", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  UniqueFd file(::open((temp / "short").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  // The file holds three pieces and four are asked for, so the last piece lies wholly past the
  // end. That must come back as an error and not as the digest of the shorter content.
  auto hashed = hash_file_on_threads(file_system(), file.get(), 4 * kTreePieceBytes, 4);
  ASSERT_FALSE(hashed.has_value());
  EXPECT_EQ(hashed.error().kind, FileErrorKind::source_changed);
}

}  // namespace
}  // namespace tarnuvo::files
