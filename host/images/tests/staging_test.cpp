// Staged images: the name, the folder rules, the atomic write with its
// refusals (a file or link for the folder, a link at the temporary name, a
// failed rename), and a DIB decoded and staged as a PNG.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "dib_builder.hpp"
#include "tarnuvo/host/images/staging.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::host {
namespace {

namespace fs = std::filesystem;
using tarnuvo::testing::TempDir;

// The length comes from the text's terminator when a literal is passed, so the data must not
// contain a zero byte.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Directory order is unspecified, so the names are sorted before tests compare them with a fixed
// list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A fixed time (2023-11-14 22:13:20.123456 UTC) and random part, so two
// stagings choose the same name.
StagingEnv fixed_env(FileSystem* fs = &file_system()) {
  auto clock = std::make_shared<ManualClock>(Clock::WallTime(std::chrono::microseconds(1'700'000'000'123'456)));
  // A different FileSystem can be passed in to make single calls fail while the name stays the
  // same.
  return StagingEnv{fs, clock, [] { return 0xdeadbeefu; }};
}

class StagingTest : public ::testing::Test {
 protected:
  // File names carry local time, so the zone is set to UTC before the first test; otherwise the
  // expected names would depend on the machine. tzset makes the C library read the new value.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  TempDir dir;
};

TEST_F(StagingTest, NameCarriesLocalTimeMicrosecondsAndRandomPart) {
  // The folder does not exist yet; asking for a name creates it.
  auto paths = staged_image_name(dir / "s", fixed_env());
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->display_name, "Clipboard-20231114-221320-123456-deadbeef.png");
  EXPECT_EQ(paths->final_path, dir / "s" / paths->display_name);

  // The real random part differs between two names of the same instant.
  StagingEnv real = fixed_env();
  // With no function set, the name falls back to secure random bytes. The clock still stands
  // still, so those are all that can make the two names differ.
  real.random_part = nullptr;
  EXPECT_NE(staged_image_name(dir.path(), real)->display_name, staged_image_name(dir.path(), real)->display_name);
}

TEST_F(StagingTest, WritesTheBytesPrivatelyUnderTheFinalName) {
  // A PNG signature followed by plain text: it would not decode, and is stored all the same.
  const auto png = bytes_of("\x89PNG\r\n\x1a\n-not-decoded");
  // Missing parents are made; a trailing slash is dropped.
  auto staged = write_staged_image((dir / "a/b/outgoing-clipboard/").string(), png, fixed_env());
  ASSERT_TRUE(staged.has_value());
  const fs::path folder = dir / "a/b/outgoing-clipboard";
  EXPECT_EQ(staged->paths.final_path, folder / "Clipboard-20231114-221320-123456-deadbeef.png");
  EXPECT_EQ(tarnuvo::testing::read_file(staged->paths.final_path), std::string(png.begin(), png.end()));
  // A single entry means the temporary file is gone after the rename.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{staged->paths.display_name});
  struct stat st {};
  ASSERT_EQ(::stat(staged->paths.final_path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const ui::Value answer = staging_answer(staged);
  const ui::ValueMap& map = *answer.as_map();
  ASSERT_EQ(map.size(), 4u);
  // The map keeps its order, and the status comes first.
  EXPECT_EQ(map.entries()[0].key, "status");
  EXPECT_EQ(*map.find("status")->as_text(), "ok");
  EXPECT_EQ(*map.find("path")->as_text(), staged->paths.final_path.string());
  EXPECT_EQ(*map.find("displayName")->as_text(), staged->paths.display_name);
  EXPECT_EQ(map.find("size")->integer(), static_cast<std::int64_t>(png.size()));
}

TEST_F(StagingTest, FolderThatCannotBeUsedGivesWriteFailedAndNoTemporary) {
  const auto png = bytes_of("\x89PNG\r\n\x1a\nxx");
  tarnuvo::testing::write_file(dir / "file", "x");
  fs::create_directory(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", dir / "link");
  // These fail at different steps: the plain file and the link exist but are not a directory
  // themselves, the path below the file cannot be created, and the relative and empty paths are
  // refused before the disk is touched. All give the same kind and answer.
  const fs::path refused[] = {dir / "file", dir / "file/below", dir / "link", "relative/folder", ""};
  for (const auto& folder : refused) {
    SCOPED_TRACE(folder.string());
    auto staged = write_staged_image(folder, png, fixed_env());
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error().kind, ImageErrorKind::write_failed);
    EXPECT_EQ(staging_answer(staged), ui::Value(ui::ValueMap{{"status", "error"}, {"code", "write_failed"}}));
  }
  // The listing is unchanged, so no folder or temporary file was left. The link's target is looked
  // at separately, as a followed link would have written there.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"elsewhere", "file", "link"}));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_EQ(tarnuvo::testing::read_file(dir / "file"), "x");
}

// Plants a link at the temporary name just before it is created, or fails
// the rename.
class HostileFs : public FileSystem {
 public:
  fs::path link_target;
  bool fail_rename = false;
  // Calls without O_CREAT pass straight through, so opening something that already exists is not
  // disturbed.
  int openat(int dirfd, const char* name, int flags, mode_t mode) override {
    if (!link_target.empty() && (flags & O_CREAT) != 0) ::symlink(link_target.c_str(), name);
    return FileSystem::openat(dirfd, name, flags, mode);
  }
  int renameat2(int olddir, const char* oldname, int newdir, const char* newname, unsigned flags) override {
    if (fail_rename) {
      // The caller learns the reason from errno, so it must be set before returning -1.
      errno = EIO;
      return -1;
    }
    return FileSystem::renameat2(olddir, oldname, newdir, newname, flags);
  }
};

// The write has to fail rather than go through the link, which would overwrite the victim's
// content.
TEST_F(StagingTest, LinkAtTheTemporaryNameIsNotFollowed) {
  tarnuvo::testing::write_file(dir / "victim", "keep");
  HostileFs hostile;
  hostile.link_target = dir / "victim";
  fs::create_directory(dir / "s");
  auto staged = write_staged_image(dir / "s", bytes_of("\x89PNG\r\n\x1a\nnew"), fixed_env(&hostile));
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().kind, ImageErrorKind::write_failed);
  EXPECT_EQ(tarnuvo::testing::read_file(dir / "victim"), "keep");
}

// Both writes use the same fixed time and random part, so the second aims at the file the first
// one made. Its rename fails, and the older content must survive.
TEST_F(StagingTest, FailedRenameLeavesTheOlderFileAndNoTemporary) {
  auto first = write_staged_image(dir.path(), bytes_of("\x89PNG\r\n\x1a\nolder"), fixed_env());
  ASSERT_TRUE(first.has_value());
  HostileFs hostile;
  hostile.fail_rename = true;
  auto second = write_staged_image(dir.path(), bytes_of("\x89PNG\r\n\x1a\nnewer"), fixed_env(&hostile));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, ImageErrorKind::write_failed);
  ASSERT_NE(second.error().data.index(), 0u);
  // The EIO set in renameat2 must arrive here unchanged, through the atomic write and the
  // ImageError around it.
  EXPECT_EQ(std::get<IoError>(second.error().data).os_error, EIO);
  EXPECT_EQ(tarnuvo::testing::read_file(first->paths.final_path), "\x89PNG\r\n\x1a\nolder");
  // One name left: the failed write has removed its temporary file.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{first->paths.display_name});
}

// A 2 x 2 32-bit DIB, rows bottom-up, pixels BGRA.
std::vector<std::uint8_t> small_dib(std::int32_t height) {
  auto dib = testing::make_dib({.width = 2, .height = height, .total = 40 + 16});
  // The first stored row is red and green, the second blue and white. The fourth byte of each
  // pixel is 0, yet the test expects opaque colours: with a plain 40-byte header it does not count
  // as alpha.
  const std::uint8_t pixels[16] = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};
  std::copy(std::begin(pixels), std::end(pixels), dib.begin() + 40);
  return dib;
}

TEST_F(StagingTest, DibIsDecodedAndStagedAsPngWithEqualPixels) {
  // The same bytes are staged with both signs of the height, so the expected picture is turned
  // upside down between the rounds.
  for (std::int32_t height : {2, -2}) {
    auto staged = encode_clipboard_image(dir.path(), small_dib(height), fixed_env());
    ASSERT_TRUE(staged.has_value()) << staged.error().code();
    QImage png(QString::fromStdString(staged->paths.final_path.string()), "png");
    ASSERT_FALSE(png.isNull());
    ASSERT_EQ(png.size(), QSize(2, 2));
    // Stored first: the bottom row, or the top one for a negative height.
    const int first = height > 0 ? 1 : 0;
    EXPECT_EQ(png.pixel(0, first), qRgb(255, 0, 0));
    EXPECT_EQ(png.pixel(1, first), qRgb(0, 255, 0));
    EXPECT_EQ(png.pixel(0, 1 - first), qRgb(0, 0, 255));
    EXPECT_EQ(png.pixel(1, 1 - first), qRgb(255, 255, 255));
    // The size in the result is compared with the file on disk.
    EXPECT_EQ(staged->size, fs::file_size(staged->paths.final_path));
    // The next round gets the same name; removing the file keeps it from reading this round's
    // image.
    fs::remove(staged->paths.final_path);
  }
}

// Runs the largest allowed pixel count through decoding, encoding and writing.
TEST_F(StagingTest, EightThousandSquareDibStages) {
  // One bit a pixel: a 2-entry palette and 1000-byte rows.
  auto dib = testing::make_dib({.width = 8000, .height = 8000, .bit_count = 1,
                                .total = 40 + 8 + testing::pixel_bytes(8000, 8000, 1)});
  // The palette starts at byte 40 with 4 bytes an entry, so colour 1 begins at 44. Colour 0 stays
  // black.
  dib[40 + 4] = dib[40 + 5] = dib[40 + 6] = 255;  // colour 1 is white
  // The pixels start at 48, after header and palette. With a positive height the first stored row
  // is the bottom one, and 1000 bytes of 0xFF set its 8000 pixels to colour 1.
  std::fill(dib.begin() + 48, dib.begin() + 48 + 1000, 0xFF);  // bottom row white
  auto staged = encode_clipboard_image(dir.path(), dib, fixed_env());
  ASSERT_TRUE(staged.has_value());
  QImage png(QString::fromStdString(staged->paths.final_path.string()), "png");
  ASSERT_EQ(png.size(), QSize(8000, 8000));
  // Row 7999 is the bottom in Qt's coordinates, which count from the top.
  EXPECT_EQ(png.pixel(0, 7999), qRgb(255, 255, 255));
  EXPECT_EQ(png.pixel(0, 0), qRgb(0, 0, 0));
}

// Both DIBs are refused by their header or length, before a name is chosen or a file written. The
// first declares 20000 x 100 in only 44 bytes; the second has a full header but no room for its
// one pixel.
TEST_F(StagingTest, EncodeRefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> dib;
    ImageErrorKind kind;
  } cases[] = {
      {"over the limits", testing::make_dib({.width = 20000, .height = 100}), ImageErrorKind::dimensions_exceeded},
      {"too short", testing::make_dib({.total = 40}), ImageErrorKind::invalid_image},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto staged = encode_clipboard_image(dir.path(), c.dib, fixed_env());
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error().kind, c.kind);
  }
  // Shows the answer for an oversized image: the general status word, with the exact reason in the
  // code.
  EXPECT_EQ(staging_answer(encode_clipboard_image(dir.path(), cases[0].dib, fixed_env())),
            ui::Value(ui::ValueMap{{"status", "too_large"}, {"code", "image_dimensions_exceeded"}}));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace tarnuvo::host
