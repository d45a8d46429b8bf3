/*
 * Checks when text_transfer_path gives out the path of a finished text or clipboard image and when
 * it refuses. The path tests put real bytes on disk, store a transfer record whose size and hash
 * come from separately given bytes, then ask by task id, so disk and record can be made to agree
 * or disagree. The refusals in the table share one error code and are told apart by their step.
 * The last test needs no engine: it feeds bytes to Utf8StreamCheck in pieces and asks for the
 * verdict at the end.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "transfer_command_fixture.hpp"

namespace tarnuvo::commands {
namespace {

using namespace testing;
using runtime::testing::digest_of;
using runtime::testing::file_record;
using runtime::testing::new_transfer;
using runtime::testing::SeedTransfer;

// The first eight bytes are the PNG signature and the rest is plain text, so a case that accepts
// these bytes shows that the image is not decoded.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "image-bytes";

// Binary mode keeps line ends as given, so size and hash match the bytes passed in. The temporary
// stream closes at the end of the statement, which puts the bytes on disk before the caller goes
// on.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class TextPathTest : public LocalEngineTest {
 protected:
  // The base set-up names this same folder as the receive directory but does not create it. It
  // must exist before the tests resolve paths or make links in it.
  void SetUp() override {
    LocalEngineTest::SetUp();
    root_ = dir_.path() / "Received";
    fs::create_directories(root_);
  }

  // A finished text or clipboard transfer whose record names `recorded`.
  std::string store_text(std::uint8_t seed, storage::TransferDirection direction, const std::string& relative,
                         const std::string& recorded, bool clipboard = false,
                         std::optional<fs::path> source = std::nullopt,
                         storage::TransferState state = storage::TransferState::completed) {
    // Size and hash are taken from `recorded` and the disk is not read, so a test makes a mismatch
    // by writing other bytes. A receive is located by root_ plus the relative name; a send has no
    // root and needs `source`.
    SeedTransfer seeded;
    seeded.transfer = new_transfer(seed, direction,
                                   direction == storage::TransferDirection::receive
                                       ? std::optional<std::string>(root_.string())
                                       : std::nullopt);
    seeded.transfer.is_text = !clipboard;
    seeded.transfer.is_clipboard = clipboard;
    seeded.transfer.total_bytes = recorded.size();
    auto file = file_record(seed, relative, recorded.size());
    file.expected_hash = digest_of(recorded);
    // The file record counts as completed even when `state` says otherwise, so the in-progress
    // case depends on the transfer's state alone.
    file.state = storage::TransferFileState::completed;
    if (source) file.source_locator = runtime::testing::bytes_of(source->string());
    seeded.files = {{file, {}}};
    seeded.state = state;
    // The seed forms both the transfer id and the task id, seed 1 giving "text-1", so seeds must
    // differ within a test.
    const std::string task = "text-" + std::to_string(seed);
    store(seeded, task);
    return task;
  }

  fs::path root_;
};

TEST_F(TextPathTest, AnUntouchedTextOrImageAnswersItsPathOnEitherSide) {
  write_file(root_ / "note.txt", "h\xC3\xA9llo");
  const auto received = store_text(1, storage::TransferDirection::receive, "note.txt", "h\xC3\xA9llo");
  auto path = text_transfer_path(context_, received);
  ASSERT_TRUE(path) << path.error().step();
  // The expected side is resolved too, because the temporary folder may itself be reached through
  // a link and a plain join would then differ from the answer.
  EXPECT_EQ(*path, fs::canonical(root_ / "note.txt").string());

  // This file lies outside root_, so the answer has to come from the recorded source and not from
  // the receive folder.
  const fs::path sent = dir_.path() / "outgoing-text" / "sent.txt";
  write_file(sent, "sent text");
  const auto outgoing = store_text(2, storage::TransferDirection::send, "sent.txt", "sent text", false, sent);
  path = text_transfer_path(context_, outgoing);
  ASSERT_TRUE(path) << path.error().step();
  EXPECT_EQ(*path, fs::canonical(sent).string());

  write_file(root_ / "shot.png", kPng);
  const auto image = store_text(3, storage::TransferDirection::receive, "shot.png", kPng, true);
  path = text_transfer_path(context_, image);
  ASSERT_TRUE(path) << path.error().step();
}

TEST_F(TextPathTest, AnyDoubtAnswersPreviewUnavailable) {
  const fs::path outside = dir_.path() / "elsewhere";
  write_file(outside / "a.txt", "escape");

  struct DoubtCase {
    const char* label;
    // Runs inside the loop, so the files and rows of a case appear just before its check. They
    // stay until the test ends, which is why the cases use different file names.
    std::function<std::string(TextPathTest&, std::uint8_t)> prepare;  // the task id
    std::string step;
  };
  const std::vector<DoubtCase> cases = {
      {"a flipped byte",
       [this](TextPathTest&, std::uint8_t seed) {
         // Both words have five bytes, so comparing sizes would find nothing and only the hash
         // tells them apart.
         write_file(root_ / "flip.txt", "hellp");
         return store_text(seed, storage::TransferDirection::receive, "flip.txt", "hello");
       },
       "digest"},
      {"a dangling UTF-8 lead",
       [this](TextPathTest&, std::uint8_t seed) {
         // 0xC3 opens a two-byte character and the file ends before the second byte. Nothing is
         // wrong until the input ends, hence a step of its own beside "utf8".
         write_file(root_ / "lead.txt", "abc\xC3");
         return store_text(seed, storage::TransferDirection::receive, "lead.txt", "abc\xC3");
       },
       "utf8_incomplete"},
      {"an invalid UTF-8 byte",
       [this](TextPathTest&, std::uint8_t seed) {
         // 0xFF cannot occur anywhere in UTF-8, so this fails at the byte itself. The hash matches
         // the record, which leaves the encoding as the only doubt.
         write_file(root_ / "bad.txt", "ab\xFF");
         return store_text(seed, storage::TransferDirection::receive, "bad.txt", "ab\xFF");
       },
       "utf8"},
      {"an image that is not PNG",
       [this](TextPathTest&, std::uint8_t seed) {
         write_file(root_ / "fake.png", "GIF89a-image");
         return store_text(seed, storage::TransferDirection::receive, "fake.png", "GIF89a-image", true);
       },
       "png_signature"},
      {"a link swapped in",
       [this](TextPathTest&, std::uint8_t seed) {
         // The link's target holds the recorded bytes, so the hash would pass. It also lies
         // outside root_, yet the expected step names the link and not the escape.
         write_file(dir_.path() / "real.txt", "linked");
         fs::create_symlink(dir_.path() / "real.txt", root_ / "link.txt");
         return store_text(seed, storage::TransferDirection::receive, "link.txt", "linked");
       },
       "not_plain_file"},
      {"a root escape",
       [this, outside](TextPathTest&, std::uint8_t seed) {
         // Here the last part of the path is a plain file and the link is the folder above it, so
         // only resolving the whole path shows that it leaves root_.
         fs::create_directory_symlink(outside, root_ / "out");
         return store_text(seed, storage::TransferDirection::receive, "out/a.txt", "escape");
       },
       "outside_root"},
      {"a transfer still in progress",
       [this](TextPathTest&, std::uint8_t seed) {
         write_file(root_ / "busy.txt", "busy");
         return store_text(seed, storage::TransferDirection::receive, "busy.txt", "busy", false, std::nullopt,
                             storage::TransferState::transferring);
       },
       "not_completed"},
      {"a transfer of files",
       [this](TextPathTest&, std::uint8_t seed) {
         // store_text sets one of the two kind flags in every call, so this record is built by
         // hand with neither. x.bin is not written to disk: the kind must be refused before the
         // file is looked for.
         SeedTransfer seeded;
         seeded.transfer = new_transfer(seed, storage::TransferDirection::receive, root_.string());
         seeded.files = {{file_record(seed, "x.bin", 1), {}}};
         seeded.state = storage::TransferState::completed;
         store(seeded, "files-task");
         return std::string("files-task");
       },
       "not_text"},
      {"an unknown task", [](TextPathTest&, std::uint8_t) { return std::string("text-unknown"); }, "task_id"},
  };
  // The increment comes before the use, so the nine cases get seeds 21 to 29.
  std::uint8_t seed = 20;
  for (const auto& item : cases) {
    SCOPED_TRACE(item.label);
    const std::string task = item.prepare(*this, ++seed);
    auto path = text_transfer_path(context_, task);
    ASSERT_FALSE(path) << *path;
    EXPECT_EQ(path.error().code(), "text.preview_unavailable");
    EXPECT_EQ(path.error().step(), item.step);
  }
  // A null context must come back as an error too, even for a task id that the first case did
  // store.
  EXPECT_FALSE(text_transfer_path(nullptr, "text-21"));
}

TEST(Utf8StreamCheckTest, CharactersSplitAcrossPiecesAreJoined) {
  // The literal is split before "b" because a hex escape takes every hex digit that follows:
  // "\xACb" would be read as one escape. The text has 1 + 3 + 1 + 4 = 9 bytes.
  const std::string text = "a\xE2\x82\xAC" "b\xF0\x9F\x98\x80";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Both cuts run from 0 to 9 inclusive, so empty pieces are fed as well. With cut 2 and second 3,
  // the three bytes of the character after "a" arrive in three different pieces.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    for (std::size_t second = cut; second <= bytes.size(); ++second) {
      Utf8StreamCheck check;
      EXPECT_TRUE(check.feed(bytes.subspan(0, cut)));
      EXPECT_TRUE(check.feed(bytes.subspan(cut, second - cut)));
      EXPECT_TRUE(check.feed(bytes.subspan(second)));
      EXPECT_TRUE(check.finish()) << cut << "," << second;
    }
  }
  // In order: a lead byte without a continuation byte, an encoded surrogate (U+D800), an overlong
  // form of "/", and U+110000, one past the last code point.
  for (const std::string& bad : {std::string("\xE2\x28\xA1"), std::string("\xED\xA0\x80"), std::string("\xC0\xAF"),
                                std::string("\xF4\x90\x80\x80")}) {
    Utf8StreamCheck check;
    const auto b = std::span(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size());
    // The cut after the first byte parts each lead from what follows. The refusal may come from
    // either piece or from finish, so the test asks only that one of them says no.
    const bool first = check.feed(b.subspan(0, 1));
    const bool rest = check.feed(b.subspan(1));
    EXPECT_FALSE(first && rest && check.finish());
  }
}

}  // namespace
}  // namespace tarnuvo::commands
