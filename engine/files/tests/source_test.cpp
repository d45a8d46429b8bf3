/*
 * Exercises the life of a file being sent: opening it without following links, reading it in
 * hashed chunks, and a last check that it is still the file that was opened. A source comes either
 * from a path or from an already open descriptor, and both then go through the same reading calls.
 * The running hash lives in the source, so the final check can return the whole-file digest once
 * reading has reached the end. The tests alter files between these steps and look at which step
 * reports it and with which error kind. The last test rewinds a checked source and reads it again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "tarnuvo/files/part_file.hpp"
#include "tarnuvo/files/source.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::string bytes(std::size_t n, char c) { return std::string(n, c); }

// Takes the source by value, so callers move theirs in and cannot use it afterwards. A read error
// ends the loop at once and skips the final check; an empty optional means end of file. The digest
// returned is the one from the final check, covering all chunks together.
Result<Digest, FileError> read_all(SourceDescriptor source, std::size_t* chunks = nullptr) {
  while (true) {
    auto chunk = read_source_chunk(source);
    if (!chunk) return fail(chunk.error());
    if (!*chunk) break;
    // EXPECT is needed here because the ASSERT macros return void and would not compile in a
    // function with a result.
    EXPECT_EQ((*chunk)->digest, blake3((*chunk)->data));
    if (chunks) ++*chunks;
  }
  return check_source_final_metadata(std::move(source));
}

TEST(SourceOpen, RefusesWhatIsNotARegularFile) {
  TempDir temp;
  write_file(temp / "file", "x");
  fs::create_directory(temp / "folder");
  fs::create_symlink(temp / "file", temp / "link");
  fs::create_directory_symlink(temp / "folder", temp / "dirlink");
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  auto socket_path = (temp / "sock").string();
  // snprintf cuts the path to the size of sun_path and keeps the terminating zero. The bind below
  // is what creates the socket file.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  for (const char* name : {"folder", "link", "dirlink", "fifo", "sock"}) {
    auto opened = open_source_no_follow(temp / name);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(file_error_code(opened.error()), "file.source_not_regular") << name;
  }
  auto device = open_source_no_follow("/dev/null");
  EXPECT_EQ(file_error_code(device.error()), "file.source_not_regular");
  // A missing path fails at an earlier step than the type check, and the error names that step.
  auto missing = open_source_no_follow(temp / "missing");
  EXPECT_EQ(missing.error().io.operation, "source_symlink_metadata");
  ::close(sock);

  // A hard link is an ordinary file.
  fs::create_hard_link(temp / "file", temp / "hard");
  EXPECT_TRUE(open_source_no_follow(temp / "hard"));
  // The descriptor route makes the same type check: a directory opens fine with open() but is
  // refused as a source.
  int dir = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(source_descriptor_metadata(UniqueFd(dir)).error().kind, FileErrorKind::source_not_regular);
}

TEST(SourceRead, ChunksAndWholeFileDigest) {
  TempDir temp;
  // Two full chunks and four more bytes, so three chunks are expected, the last one short.
  std::string content = bytes(kChunkSize, 'a') + bytes(kChunkSize, 'b') + "tail";
  write_file(temp / "big", content);
  auto opened = open_source_no_follow(temp / "big");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->buffer.size(), kChunkSize);
  std::size_t chunks = 0;
  auto digest = read_all(std::move(*opened), &chunks);
  ASSERT_TRUE(digest);
  EXPECT_EQ(chunks, 3u);
  EXPECT_EQ(*digest, blake3(content));

  write_file(temp / "empty", "");
  auto empty = open_source_no_follow(temp / "empty");
  ASSERT_TRUE(empty);
  // An empty file still gets a buffer of one byte, yet yields no chunk, and its digest is that of
  // empty input.
  EXPECT_EQ(empty->buffer.size(), 1u);
  chunks = 0;
  EXPECT_EQ(*read_all(std::move(*empty), &chunks), blake3(std::string_view()));
  EXPECT_EQ(chunks, 0u);

  UniqueFd handle(::open((temp / "big").c_str(), O_RDONLY | O_CLOEXEC));
  auto leased = source_descriptor_metadata(std::move(handle));
  ASSERT_TRUE(leased);
  // A source made from a descriptor has no path, so its final check has only the open file to go
  // by.
  EXPECT_FALSE(leased->path);
  EXPECT_EQ(*read_all(std::move(*leased)), blake3(content));

  // Reading for the whole-file digest alone gives the same digest.
  auto again = open_source_no_follow(temp / "big");
  ASSERT_TRUE(again);
  ASSERT_TRUE(read_source_to_end(*again));
  EXPECT_EQ(*check_source_final_metadata(std::move(*again)), blake3(content));
}

TEST(SourceRead, ChangesWhileSendingAreSourceChanged) {
  TempDir temp;
  // Each change is applied after a successful read, so the final check has to find it. The
  // by_handle rows do so without a path, from the open file's own size and time.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool by_handle;
  } cases[] = {
      {"grows", [](const fs::path& p) { fs::resize_file(p, 200); }, false},
      {"shrinks", [](const fs::path& p) { fs::resize_file(p, 50); }, false},
      {"touched", [](const fs::path& p) {
         fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
       }, false},
      {"grows-handle", [](const fs::path& p) { fs::resize_file(p, 200); }, true},
      {"touched-handle", [](const fs::path& p) {
         fs::last_write_time(p, fs::last_write_time(p) - std::chrono::seconds(5));
       }, true},
      {"replaced-by-link", [](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink("/etc/hostname", p);
       }, false},
      // Another file of the same size and time moved onto the path.
      {"replaced-by-rename", [](const fs::path& p) {
         const fs::path other = p.string() + ".new";
         write_file(other, bytes(100, 'z'));
         // The time is copied before the rename, while the path still names the original.
         // Afterwards size and modification time match, so only the file's identity can tell the
         // two apart.
         fs::last_write_time(other, fs::last_write_time(p));
         fs::rename(other, p);
       }, false},
  };
  for (const auto& c : cases) {
    auto path = temp / c.name;
    write_file(path, bytes(100, 'x'));
    // Both branches give the same result type, so the rest of the loop does not depend on how the
    // source was opened.
    auto source = c.by_handle ? source_descriptor_metadata(UniqueFd(::open(path.c_str(), O_RDONLY)))
                              : open_source_no_follow(path);
    ASSERT_TRUE(source) << c.name;
    ASSERT_TRUE(read_source_chunk(*source)) << c.name;
    c.change(path);
    auto final = check_source_final_metadata(std::move(*source));
    ASSERT_FALSE(final) << c.name;
    EXPECT_EQ(final.error().kind, FileErrorKind::source_changed) << c.name;
  }

  // Cut short while being read.
  write_file(temp / "cut", bytes(kChunkSize + 10, 'y'));
  auto cut = open_source_no_follow(temp / "cut");
  ASSERT_TRUE(cut);
  // The size was recorded at opening, so the first read now finds 10 bytes where a full chunk was
  // due and reports a change.
  fs::resize_file(temp / "cut", 10);
  EXPECT_EQ(read_source_chunk(*cut).error().kind, FileErrorKind::source_changed);
  // The final check on the same source reports incomplete instead, because fewer bytes were hashed
  // than the recorded size. The error carries that size as the expected one.
  auto incomplete = check_source_final_metadata(std::move(*cut));
  EXPECT_EQ(incomplete.error().kind, FileErrorKind::source_incomplete);
  ASSERT_NE(incomplete.error().get<SizeShortfall>(), nullptr);
  EXPECT_EQ(incomplete.error().get<SizeShortfall>()->expected, kChunkSize + 10);

  // The file is written at full length again so that reading to the end meets the same cut.
  write_file(temp / "cut", bytes(kChunkSize + 10, 'y'));
  auto cut_to_end = open_source_no_follow(temp / "cut");
  ASSERT_TRUE(cut_to_end);
  fs::resize_file(temp / "cut", 10);
  EXPECT_EQ(read_source_to_end(*cut_to_end).error().kind, FileErrorKind::source_changed);
}

// A source checked after its hashing stays open and is read whole again
// through the same handle, its buffer given back in between.
TEST(SourceRead, RewoundSourceIsReadAgainThroughItsHandle) {
  TempDir temp;
  const std::string content = bytes(kChunkSize, 'c') + "end";
  write_file(temp / "f", content);
  auto source = open_source_no_follow(temp / "f");
  ASSERT_TRUE(source);
  const SourceIdentity opened = source_identity(*source);
  ASSERT_TRUE(read_source_to_end(*source));
  // This check borrows the source instead of consuming it, which is why the descriptor is still
  // open afterwards.
  ASSERT_EQ(*check_source_unchanged(*source), blake3(content));
  EXPECT_TRUE(source->file);
  release_source_buffer(*source);
  EXPECT_EQ(source->buffer.capacity(), 0u);

  // Renamed away meanwhile: the handle still reads the file it opened, and
  // its path no longer names it.
  fs::rename(temp / "f", temp / "g");
  // Rewinding must restore three things: the file position, the buffer released above and a fresh
  // hash. With the old hash kept, the digest below would cover the content twice.
  rewind_source(*source);
  EXPECT_EQ(source->buffer.size(), kChunkSize);
  EXPECT_EQ(source_identity(*source), opened);
  std::size_t chunks = 0;
  // The loop is written out because read_all would consume the source and run the final check,
  // which cannot pass while the path names nothing.
  for (;;) {
    auto chunk = read_source_chunk(*source);
    ASSERT_TRUE(chunk);
    if (!*chunk) break;
    ++chunks;
  }
  EXPECT_EQ(chunks, 2u);
  // The digest is taken straight from the hash, since the check that normally returns it refuses
  // here.
  EXPECT_EQ(source->file_hash.finalize(), blake3(content));
  EXPECT_FALSE(check_source_unchanged(*source));

  // The same file under its path again: unchanged.
  fs::rename(temp / "g", temp / "f");
  // Nothing is read again: the hash of the second pass is still held, and only the path had to
  // name the same file once more.
  EXPECT_EQ(*check_source_unchanged(*source), blake3(content));
  auto reopened = open_source_no_follow(temp / "f");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(source_identity(*reopened), opened);
}

}  // namespace
}  // namespace tarnuvo::files
