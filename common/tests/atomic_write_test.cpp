#include "tarnuvo/common/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tarnuvo/testing/support.hpp"

namespace tarnuvo {
namespace {

using testing::TempDir;

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, CreatesAndReplacesWithRequestedMode) {
  TempDir dir;
  auto target = dir / "device.identity";
  ASSERT_TRUE(atomic_write_file(target, "first", 0600));
  ASSERT_TRUE(atomic_write_file(target, "second", 0644));
  EXPECT_EQ(testing::read_file(target), "second");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"device.identity"});
}

TEST(AtomicWrite, PrivateModeIsKeptDespiteUmask) {
  TempDir dir;
  auto old_mask = ::umask(0);
  auto target = dir / "key";
  auto result = atomic_write_file(target, "secret", 0600);
  ::umask(old_mask);
  ASSERT_TRUE(result);
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, FailureLeavesNoTemporaryAndKeepsTarget) {
  TempDir dir;
  // A folder in place of the target makes the final rename fail.
  auto target = dir / "occupied";
  std::filesystem::create_directory(target);
  testing::write_file(target / "inside", "kept");
  auto result = atomic_write_file(target, "secret key material", 0600);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().operation, "rename_temporary");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"occupied"});
  EXPECT_EQ(testing::read_file(target / "inside"), "kept");
}

TEST(AtomicWrite, MissingFolderIsReported) {
  TempDir dir;
  auto result = atomic_write_file(dir / "missing" / "file", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().operation, "create_temporary");
  EXPECT_EQ(result.error().code(), "io.not_found");
}

// A write cut short by a crash leaves its temporary file; only regular files
// of exactly that naming for exactly that target are removed.
TEST(AtomicWrite, LeftoversOfTheTargetAreRemovedAndNothingElse) {
  TempDir dir;
  const auto target = dir / "device.identity";
  testing::write_file(target, "key");
  const std::string ours = ".device.identity.0123456789abcdef.tmp";
  testing::write_file(dir / ours, "half");
  testing::write_file(dir / ".device.identity.0123456789ABCDEF.tmp", "not our digits");
  testing::write_file(dir / ".device.identity.0123.tmp", "short");
  testing::write_file(dir / ".peer.trust.0123456789abcdef.tmp", "another target");
  testing::write_file(dir / "device.identity.tmp", "other");
  std::filesystem::create_directory(dir / ".device.identity.aaaaaaaaaaaaaaaa.tmp");
  std::filesystem::create_symlink(target, dir / ".device.identity.bbbbbbbbbbbbbbbb.tmp");
  EXPECT_TRUE(is_atomic_write_temporary(ours, "device.identity"));
  EXPECT_EQ(remove_atomic_write_leftovers(target), 1u);
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{".device.identity.0123.tmp", ".device.identity.0123456789ABCDEF.tmp",
                                      ".device.identity.aaaaaaaaaaaaaaaa.tmp", ".device.identity.bbbbbbbbbbbbbbbb.tmp",
                                      ".peer.trust.0123456789abcdef.tmp", "device.identity", "device.identity.tmp"}));
  EXPECT_EQ(testing::read_file(target), "key");
}

}  // namespace
}  // namespace tarnuvo
