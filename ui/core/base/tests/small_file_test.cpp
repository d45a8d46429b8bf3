// Small-file reads: regular files only, never through a link, never blocking
// on a pipe, bounded by the limit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/ui/core/small_file.hpp"

namespace tarnuvo::ui {
namespace {

TEST(SmallFileTest, ReadsRegularFilesAndRefusesEverythingElse) {
  testing::TempDir dir;
  testing::write_file(dir / "plain", "hello");
  testing::write_file(dir / "big", std::string(101, 'x'));
  std::filesystem::create_symlink(dir / "plain", dir / "link");
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  auto plain = read_small_file(dir / "plain", 100);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "hello");

  struct Case {
    const char* name;
    std::string_view code;
  };
  const Case cases[] = {
      {"missing", "ui.not_found"},
      {"link", "ui.not_regular_file"},
      {"folder", "ui.not_regular_file"},
      {"pipe", "ui.not_regular_file"},  // returns at once, no writer needed
      {"big", "ui.too_large"},
  };
  for (const auto& c : cases) {
    auto result = read_small_file(dir / c.name, 100);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code(), c.code) << c.name;
  }
  EXPECT_TRUE(read_small_file(dir / "big", 101));
}

}  // namespace
}  // namespace tarnuvo::ui
