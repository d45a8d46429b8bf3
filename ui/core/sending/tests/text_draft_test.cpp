// Text drafts: names, staging with its limits and exclusive creation, and
// the title of a text file.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tarnuvo/ui/sending/text_draft.hpp"

namespace tarnuvo::ui {
namespace {

// Checks the file names, the staging and the titles of text drafts, mostly against real files in
// temporary folders. Staging tests pass a support folder, look for the draft under its
// outgoing-text subfolder and read files back; a name generator can be passed in to force
// collisions. Title tests feed bytes straight to textTitleOf, then go through textSourceTitle for
// the rules on which paths and how much of a file are read. Refused drafts are told apart by their
// error codes.
std::filesystem::path tempRoot(const QTemporaryDir& dir) { return dir.path().toStdString(); }

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Sets the time zone for the whole process, so that the local time in the name is predictable.
TEST(TextDraftTest, NamesFollowTheLocalTimeAndTheSuffix) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2026-03-04 05:06:07.089012 UTC
  const DraftTime at = DraftTime(std::chrono::seconds(1772600767)) + std::chrono::microseconds(89012);
  // 31 becomes hexadecimal 1f padded to eight digits, and 89012 microseconds are padded to six,
  // 089012.
  auto name = createTextTransferFileName(at, 31);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "Text-20260304-050607-089012-0000001f.txt");
  EXPECT_EQ(*createTextTransferFileName(at, 4294967295LL), "Text-20260304-050607-089012-ffffffff.txt");
  // The suffix has to fit eight hex digits: 4294967295 is ffffffff above, one more is refused, as
  // is a negative number.
  for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{4294967296LL}}) {
    auto refused = createTextTransferFileName(at, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "text.out_of_range");
  }
  EXPECT_NE(newTextTransferFileName(), newTextTransferFileName());
}

TEST(TextDraftTest, StagingKeepsTheLimitsAndWritesAPrivateFile) {
  QTemporaryDir dir;
  const auto support = tempRoot(dir);

  auto empty = stageTextTransferDraft(support, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), "text.empty");

  const std::string full(kMaxTextDraftBytes, 'a');
  auto tooLarge = stageTextTransferDraft(support, full + "a");
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().code(), "text.too_large");

  auto staged = stageTextTransferDraft(support, full, true);
  ASSERT_TRUE(staged) << staged.error().describe();
  EXPECT_EQ(std::filesystem::path(staged->path).parent_path(), support / "outgoing-text");
  EXPECT_EQ(staged->name, std::filesystem::path(staged->path).filename().string());
  EXPECT_EQ(staged->size, static_cast<std::int64_t>(kMaxTextDraftBytes));
  EXPECT_TRUE(staged->isText);
  EXPECT_TRUE(staged->isClipboard);
  EXPECT_FALSE(staged->isDirectory);
  EXPECT_EQ(staged->sourceTitle, std::string(20, 'a'));
  EXPECT_EQ(readAll(staged->path), full);
  struct stat info {};
  ASSERT_EQ(::stat(staged->path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(TextDraftTest, TakenNamesAndLinksAreNeverWrittenThrough) {
  QTemporaryDir dir;
  const auto support = tempRoot(dir);
  const auto folder = support / "outgoing-text";
  std::filesystem::create_directories(folder);

  // Eight taken names: a file, a link to a file outside and six more files.
  const auto outside = support / "outside.txt";
  std::ofstream(outside) << "keep";
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) names.push_back("taken-" + std::to_string(i) + ".txt");
  // Following this link would overwrite outside.txt, which is why its content is checked after the
  // refusal.
  std::filesystem::create_symlink(outside, folder / names[0]);
  for (int i = 1; i < 8; ++i) std::ofstream(folder / names[i]) << "old";
  std::size_t next = 0;
  auto generator = [&] { return names[next++ % names.size()]; };

  auto refused = stageTextTransferDraft(support, "hello", false, generator);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "text.name_unavailable");
  EXPECT_EQ(refused.error().describe(), "Could not allocate a unique text transfer file.");
  // Eight attempts are made before giving up; a ninth would have gone round to names[0] again.
  EXPECT_EQ(next, 8u);
  EXPECT_EQ(readAll(outside), "keep");
  for (int i = 1; i < 8; ++i) EXPECT_EQ(readAll(folder / names[i]), "old");

  // A ninth name is free: the draft lands there.
  names.push_back("free.txt");
  next = 0;
  int calls = 0;
  // Calls 1 to 7 give the taken names[1] to names[7], call 8 gives names[8], so the draft succeeds
  // on the last permitted attempt.
  auto ninth = [&] { return ++calls <= 7 ? names[calls] : names[8]; };
  auto staged = stageTextTransferDraft(support, "hello", false, ninth);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->name, "free.txt");
  EXPECT_EQ(staged->sourceTitle, "hello");

  // A generated name that leaves the folder is refused.
  auto escaping = stageTextTransferDraft(support, "hello", false, [] { return std::string("../escape.txt"); });
  ASSERT_FALSE(escaping);
  // From inside outgoing-text the generated name would lead one level up, to this very path.
  EXPECT_FALSE(std::filesystem::exists(support / "escape.txt"));
}

TEST(TextDraftTest, TitlesTakeTheFirstNonBlankLine) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> title;
  };
  const std::string thirty(30, 'x');
  // The title holds at most 20 characters: 19 letters and a space make 20, the b would be the
  // 21st, so the title stops before the space. A character cut off at the end is dropped, because
  // a read that stops at a byte limit can split one; a bad byte in the middle voids the whole
  // title.
  const Case cases[] = {
      {"blank lines then words with tabs", "\n\n  one\ttwo\t\tthree\nnext", "one two three"},
      {"a long first line", thirty, std::string(20, 'x')},
      {"controls only, then text", "\x01\x02\x7f\nsecond line", "second line"},
      {"a space that would pass 20 ends the title", std::string(19, 'a') + " b", std::string(19, 'a')},
      {"bidirectional marks are left out", "\xE2\x80\x8F" "ab\xE2\x80\xAE" "c", "abc"},
      {"a cut three-byte character is dropped", "ok\xE2\x82", "ok"},
      {"a cut four-byte character after text", "hi \xF0\x9F\x98", "hi"},
      {"malformed bytes", "a\xFF" "b", std::nullopt},
      {"blank only", " \t\r\n\xE2\x80\xA8", std::nullopt},
      {"non-Latin letters count as one each", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE4\xB8\x96",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE4\xB8\x96"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(textTitleOf(c.bytes), c.title);
  }

  QTemporaryDir dir;
  const auto path = tempRoot(dir) / "t.txt";
  // Only the first 16384 bytes are read: a title past them is not seen.
  std::ofstream(path) << std::string(16384, '\n') << "late";
  EXPECT_EQ(textSourceTitle(path), std::nullopt);
  EXPECT_EQ(textSourceTitle("relative.txt"), std::nullopt);
  EXPECT_EQ(textSourceTitle(tempRoot(dir)), std::nullopt);  // a folder
  // Opening a pipe for reading normally blocks until a writer appears, and none does here, so a
  // blocking open would hang the test.
  const auto fifo = tempRoot(dir) / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(textSourceTitle(fifo), std::nullopt);  // answers at once
}

}  // namespace
}  // namespace tarnuvo::ui
