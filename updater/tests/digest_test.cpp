/*
 * Compares the updater's package digest with independent results: the `b3sum` tool for whole files
 * given to the built program, and blake3_hex for content that arrives through a pipe. Sizes sit
 * around the read buffer and the package limit, where a wrong loop or comparison would show.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "helpers.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/updater/digest.hpp"

namespace tarnuvo::updater {
namespace {

using namespace testing;
using tarnuvo::testing::TempDir;

// The first 64 characters are the 32-byte digest in hex, which leaves off the line feed.
std::string b3sum(const fs::path& path) {
  auto run = tarnuvo::testing::run_command("b3sum --no-names " + tarnuvo::testing::shell_quote(path.string()));
  EXPECT_EQ(run.exit_code, 0);
  return run.output.substr(0, 64);
}

// A sparse file gets its length from ftruncate and reads as zeros, so a 1 GiB package costs no
// writing.
void make_file(const fs::path& path, std::uint64_t size, bool sparse) {
  if (sparse) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    return;
  }
  std::string bytes(size, '\0');
  // The pattern repeats every 251 bytes, which doesn't divide the buffer size, so swapped or
  // repeated buffers change the digest.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  write_text(path, bytes);
}

TEST(Digest, MatchesB3sumUpToTheLimitAndRefusesOneByteMore) {
  TempDir dir;
  const auto program = std::string(TARNUVO_UPDATER);
  const struct {
    const char* name;
    std::uint64_t size;
    bool sparse;
  } cases[] = {
      {"0 B", 0, false},
      {"1 B", 1, false},
      {"1 MiB + 1", kDigestBuffer + 1, false},
      {"exactly 1 GiB", kPackageLimit, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "package";
    make_file(path, c.size, c.sparse);
    auto run = run_program({program, "digest", "--package", path.string()});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, std::to_string(c.size) + " " + b3sum(path) + "\n");
    EXPECT_EQ(run.err, "");
  }

  make_file(dir / "package", kPackageLimit + 1, true);
  auto over = run_program({program, "digest", "--package", (dir / "package").string()});
  EXPECT_EQ(over.exit_code, 1);
  EXPECT_EQ(over.err, "update.limit\n");
  EXPECT_EQ(over.out, "");

  // A folder is refused as an I/O error.
  auto folder = run_program({program, "digest", "--package", dir.path().string()});
  EXPECT_EQ(folder.err, "update.io\n");
  EXPECT_EQ(folder.out, "");
}

TEST(Digest, ShortReadsGiveTheDigestOfTheWhole) {
  // A pipe hands the content over in the pieces its writer chose.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string content(3 * kDigestBuffer + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 7);
  // The writer needs its own thread because the content is larger than a pipe holds. Pieces grow
  // as 1, 4, 13, 40 bytes, and closing the write end marks the end of the content.
  std::thread writer([&] {
    std::size_t at = 0, piece = 1;
    while (at < content.size()) {
      const std::size_t n = std::min(piece, content.size() - at);
      ASSERT_EQ(::write(fds[1], content.data() + at, n), static_cast<ssize_t>(n));
      at += n;
      piece = piece * 3 + 1;
    }
    ::close(fds[1]);
  });
  auto digest = digest_file(UniqueFd(fds[0]));
  // Join before the assertion: returning early with a joinable thread would end the whole test
  // program.
  writer.join();
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size, content.size());
  EXPECT_EQ(hex_encode(digest->blake3), blake3_hex(content));
}

}  // namespace
}  // namespace tarnuvo::updater
