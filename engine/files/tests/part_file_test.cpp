#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/files/part_file.hpp"
#include "tarnuvo/files/paths.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::files {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t MiB = 1024 * 1024;

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> data(size);
  std::uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (auto& byte : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  return data;
}

std::span<const std::uint8_t> chunk_of(const std::vector<std::uint8_t>& data, std::uint64_t offset) {
  auto length = std::min<std::uint64_t>(data.size() - offset, kChunkSize);
  return {data.data() + offset, static_cast<std::size_t>(length)};
}

Result<ChunkWrite, FileError> put(PartFile& part, const std::vector<std::uint8_t>& data,
                                  std::uint64_t offset) {
  auto chunk = chunk_of(data, offset);
  return write_part_chunk(part, offset, chunk, blake3(chunk));
}

// Records the calls that matter for durability and can refuse chosen ones.
class RecordingFileSystem : public FileSystem {
 public:
  std::vector<std::string> calls;
  std::string refuse_rename_to;  // as if something held that name open
  int refuse_rename_errno = EACCES;
  bool no_replace_unsupported = false;
  int fail_fdatasync = 0;
  int fail_fsync = 0;

  int renameat2(int olddir, const char* oldname, int newdir, const char* newname,
                unsigned flags) override {
    calls.push_back(std::string("rename ") + newname + (flags ? " noreplace" : ""));
    if (newname == refuse_rename_to) {
      errno = refuse_rename_errno;
      return -1;
    }
    if (no_replace_unsupported && flags != 0) {
      errno = EINVAL;
      return -1;
    }
    return FileSystem::renameat2(olddir, oldname, newdir, newname, flags);
  }
  int linkat(int olddir, const char* oldname, int newdir, const char* newname) override {
    calls.push_back(std::string("link ") + newname);
    return FileSystem::linkat(olddir, oldname, newdir, newname);
  }
  int fdatasync(int fd) override {
    calls.push_back("fdatasync");
    if (fail_fdatasync != 0) {
      errno = fail_fdatasync;
      return -1;
    }
    return FileSystem::fdatasync(fd);
  }
  int fsync(int fd) override {
    calls.push_back("fsync");
    if (fail_fsync != 0) {
      errno = fail_fsync;
      return -1;
    }
    return FileSystem::fsync(fd);
  }
};

class RecordingStore : public CheckpointStore {
 public:
  RecordingFileSystem* system = nullptr;
  std::vector<std::pair<std::uint8_t, std::uint64_t>> stored;  // first file id byte, end of last range
  Result<void, storage::StorageError> write_transfer_checkpoint(std::span<const CheckpointItem> items,
                                                               std::int64_t) override {
    if (system) system->calls.push_back("store");
    for (const auto& item : items) stored.emplace_back(item.file_id[0], item.ranges.back().second);
    return {};
  }
};

class PartFileTest : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path root = fs::canonical(temp.path()) / "inbox";

  PartFile create(std::string_view relative, std::uint64_t size, bool replace = false) {
    auto part = create_part_file(root, relative, size, replace);
    EXPECT_TRUE(part) << (part ? "" : part.error().describe());
    return std::move(*part);
  }

  // From here on the part file's calls go through `system`.
  static void hand_over(const SharedPartFile& slot, FileSystem& system) {
    (void)slot->with([&](PartFile& part) { return part.fs = &system; });
  }
};

TEST_F(PartFileTest, ChunkRulesOfATenMiBFile) {
  auto data = pattern(10 * MiB, 1);
  PartFile part = create("a/ten.bin", data.size());
  EXPECT_EQ(part.part_path, root / "a" / ".ten.bin.part");
  EXPECT_EQ(part.scratch.size(), kChunkSize);

  // The last chunk must be exactly 2 MiB.
  std::vector<std::uint8_t> four(kChunkSize, 7);
  auto length = write_part_chunk(part, 8 * MiB, four, blake3(four));
  ASSERT_FALSE(length);
  EXPECT_EQ(length.error().kind, FileErrorKind::invalid_chunk_length);
  EXPECT_EQ(length.error().data, FileErrorData(ChunkLengthMismatch{8 * MiB, 2 * MiB, kChunkSize}));

  auto misaligned = write_part_chunk(part, 4 * MiB + 1, chunk_of(data, 4 * MiB), blake3(chunk_of(data, 4 * MiB)));
  ASSERT_FALSE(misaligned);
  EXPECT_EQ(misaligned.error().kind, FileErrorKind::invalid_chunk_offset);
  EXPECT_EQ(file_error_code(misaligned.error()), "file.invalid_chunk_offset");

  auto past_end = write_part_chunk(part, 12 * MiB, four, blake3(four));
  EXPECT_EQ(past_end.error().kind, FileErrorKind::invalid_chunk_offset);

  ASSERT_EQ(*put(part, data, 0), ChunkWrite::Written);
  auto gap = put(part, data, 8 * MiB);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().kind, FileErrorKind::chunk_beyond_written);
  EXPECT_EQ(file_error_code(gap.error()), "file.invalid_chunk_offset");
  EXPECT_EQ(fs::file_size(part.part_path), 4 * MiB);  // nothing written ahead of the gap

  // A re-sent chunk: same bytes are a duplicate, other bytes a conflict, a
  // damaged chunk a digest mismatch.
  EXPECT_EQ(*put(part, data, 0), ChunkWrite::Duplicate);
  EXPECT_EQ(part.written, 4 * MiB);
  std::vector<std::uint8_t> other(kChunkSize, 9);
  EXPECT_EQ(write_part_chunk(part, 0, other, blake3(other)).error().kind,
            FileErrorKind::duplicate_chunk_conflict);
  EXPECT_EQ(write_part_chunk(part, 0, other, blake3(chunk_of(data, 0))).error().kind,
            FileErrorKind::chunk_digest_mismatch);
  EXPECT_EQ(part.written, 4 * MiB);
}

TEST_F(PartFileTest, TenMiBCheckpointedAndCommittedMatchesB3sum) {
  if (!testing::have_program("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  auto data = pattern(10 * MiB, 2);
  SharedPartFile slot = share_part_file(create("ten.bin", data.size()));
  RecordingFileSystem recorder;
  hand_over(slot, recorder);
  RecordingStore store;
  store.system = &recorder;
  for (std::uint64_t offset = 0; offset < data.size(); offset += kChunkSize) {
    ASSERT_EQ(**slot->with([&](PartFile& part) { return put(part, data, offset); }), ChunkWrite::Written);
    CheckpointItem item{slot, {}, {1}, {{offset, offset + chunk_of(data, offset).size()}}, offset / kChunkSize + 1};
    ASSERT_TRUE(checkpoint_part_files(std::span(&item, 1), store, 0));
  }
  auto taken = slot->take();
  ASSERT_TRUE(taken);
  PartFile part = std::move(*taken);
  EXPECT_EQ(store.stored.back().second, data.size());
  // Every store follows the flush of the data; the first one also the flush
  // of the folder, which the creation of the part file left to it.
  std::vector<std::string> before_stores;
  for (std::size_t i = 0; i < recorder.calls.size(); ++i)
    if (recorder.calls[i] == "store") before_stores.push_back(recorder.calls.at(i - 1));
  EXPECT_EQ(before_stores, (std::vector<std::string>{"fsync", "fdatasync", "fdatasync"}));
  EXPECT_EQ(recorder.calls.front(), "fdatasync");

  auto committed = final_hash_part_file(std::move(part), blake3(data));
  ASSERT_TRUE(committed) << committed.error().describe();
  EXPECT_EQ(committed->path, root / "ten.bin");
  EXPECT_FALSE(committed->folder_flush_failure);
  EXPECT_FALSE(fs::exists(root / ".ten.bin.part"));
  auto sum = run_command("b3sum --no-names " + shell_quote(committed->path.string()));
  ASSERT_EQ(sum.exit_code, 0);
  EXPECT_EQ(sum.output.substr(0, 64), to_hex(blake3(data)));
  // Flush of the data, rename without replacing, flush of the folder.
  auto rename = std::find(recorder.calls.begin(), recorder.calls.end(), "rename ten.bin noreplace");
  ASSERT_NE(rename, recorder.calls.end());
  ASSERT_NE(rename, recorder.calls.begin()) << "nothing flushed before the rename";
  ASSERT_NE(std::next(rename), recorder.calls.end()) << "the folder is not flushed after the rename";
  EXPECT_EQ(*std::prev(rename), "fdatasync");
  EXPECT_EQ(*std::next(rename), "fsync");
}

// The folder of a part file is swapped for a link between its creation and
// its commit: the commit goes through the folder it created the part file in,
// never through the link.
TEST_F(PartFileTest, FolderSwappedBeforeCommitKeepsTheFileInItsFolder) {
  auto data = pattern(MiB, 5);
  PartFile part = create("sub/late.bin", data.size());
  ASSERT_TRUE(put(part, data, 0));
  const fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::rename(root / "sub", temp.path() / "moved");
  fs::create_directory_symlink(elsewhere, root / "sub");
  auto committed = final_hash_part_file(std::move(part), blake3(data));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  if (committed) {
    EXPECT_TRUE(fs::exists(temp.path() / "moved" / "late.bin"));
    EXPECT_FALSE(committed->path.string().starts_with(elsewhere.string()));
  }
}

// Writes one byte into a part file behind the receiving side's back.
void overwrite_byte(const fs::path& path, std::uint64_t offset) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const std::uint8_t changed = 0x5A;
  ASSERT_EQ(::pwrite(fd.get(), &changed, 1, static_cast<off_t>(offset)), 1);
}

// A checkpoint reads the data it made durable back from the file into the
// final hash, so the commit reads only the rest; the file itself, not the
// received bytes, is what gets hashed, before and after the read-back.
TEST_F(PartFileTest, CheckpointsReadTheDurablePrefixBackIntoTheFinalHash) {
  auto data = pattern(10 * MiB, 8);
  data[5 * MiB] = 0xA5;  // the byte the file will get behind our back
  struct Case {
    const char* name;
    std::optional<std::uint64_t> changed_at;  // a byte changed on disk after its chunk was written
    bool before_checkpoint;                   // ... before or after the checkpoint that reads it back
    bool commits;
  };
  const Case cases[] = {
      {"intact.bin", std::nullopt, false, true},
      {"changed-before.bin", 5 * MiB, true, false},   // read back changed: the final hash differs
      {"changed-tail.bin", 9 * MiB, true, false},     // the tail the commit reads itself
      {"changed-after.bin", 5 * MiB, false, true},    // read back before the change: the commit does not read it again
  };
  for (const auto& c : cases) {
    SharedPartFile slot = share_part_file(create(c.name, data.size()));
    RecordingStore store;
    // A checkpoint per chunk, the last chunk left to the commit.
    for (std::uint64_t offset = 0; offset < data.size(); offset += kChunkSize) {
      ASSERT_EQ(**slot->with([&](PartFile& part) { return put(part, data, offset); }), ChunkWrite::Written);
      const bool changes_now = c.changed_at && *c.changed_at >= offset && *c.changed_at < offset + kChunkSize;
      if (changes_now && c.before_checkpoint) overwrite_byte(root / ("." + std::string(c.name) + ".part"), *c.changed_at);
      if (offset + kChunkSize >= data.size()) break;
      CheckpointItem item{slot, {}, {1}, {{offset, offset + kChunkSize}}, offset / kChunkSize + 1};
      ASSERT_TRUE(checkpoint_part_files(std::span(&item, 1), store, 0));
      EXPECT_EQ(*slot->with([](PartFile& part) { return part.read_back; }), offset + kChunkSize) << c.name;
      if (changes_now && !c.before_checkpoint) overwrite_byte(root / ("." + std::string(c.name) + ".part"), *c.changed_at);
    }
    auto taken = slot->take();
    ASSERT_TRUE(taken);
    auto committed = final_hash_part_file(std::move(*taken), blake3(data));
    EXPECT_EQ(committed.has_value(), c.commits) << c.name;
    if (!committed) {
      EXPECT_EQ(committed.error().kind, FileErrorKind::final_digest_mismatch) << c.name;
    }
  }
}

// A file smaller than a chunk is hashed from the file in one read, not from
// the received bytes: a byte changed, added or cut on disk after its write
// is caught.
TEST_F(PartFileTest, ASmallFileIsHashedFromTheFileItself) {
  auto data = pattern(40 * 1024, 3);
  data.back() = 0x00;  // not the byte `overwrite_byte` writes
  struct Case {
    const char* name;
    void (*change)(const fs::path&);
    std::optional<FileErrorKind> refused;
  };
  const Case cases[] = {
      {"intact.bin", [](const fs::path&) {}, std::nullopt},
      {"changed.bin", [](const fs::path& p) { overwrite_byte(p, 40 * 1024 - 1); }, FileErrorKind::final_digest_mismatch},
      {"longer.bin", [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << 'x'; },
       FileErrorKind::destination_incomplete},
      {"shorter.bin", [](const fs::path& p) { fs::resize_file(p, 40 * 1024 - 1); },
       FileErrorKind::destination_incomplete},
  };
  for (const auto& c : cases) {
    PartFile part = create(c.name, data.size());
    ASSERT_EQ(*put(part, data, 0), ChunkWrite::Written) << c.name;
    c.change(root / ("." + std::string(c.name) + ".part"));
    auto committed = final_hash_part_file(std::move(part), blake3(data));
    ASSERT_EQ(committed.has_value(), !c.refused) << c.name;
    if (c.refused) {
      EXPECT_EQ(committed.error().kind, *c.refused) << c.name;
    } else {
      EXPECT_EQ(read_file(committed->path), std::string(data.begin(), data.end()));
    }
  }
}

// Only data that goes on from what was read back is read: a reopened part
// file, whose prefix came from an earlier session, and a checkpoint whose
// ranges leave a gap keep everything for the final hash, which reads it all.
TEST_F(PartFileTest, ReadBackOnlyContinuesWhatWasReadBefore) {
  auto data = pattern(12 * MiB, 9);
  {
    SharedPartFile slot = share_part_file(create("resumed.bin", data.size()));
    for (std::uint64_t offset = 0; offset < 8 * MiB; offset += kChunkSize)
      ASSERT_TRUE(*slot->with([&](PartFile& part) { return put(part, data, offset); }));
    auto taken = slot->take();
    ASSERT_TRUE(taken);
    taken->file.reset();
    taken->directory.reset();
  }
  auto reopened = open_part_file_at_checkpoint(root, "resumed.bin", data.size(), 8 * MiB, false);
  ASSERT_TRUE(reopened) << reopened.error().describe();
  EXPECT_EQ(reopened->read_back, 0u);
  SharedPartFile slot = share_part_file(std::move(*reopened));
  RecordingStore store;
  ASSERT_TRUE(*slot->with([&](PartFile& part) { return put(part, data, 8 * MiB); }));
  CheckpointItem item{slot, {}, {1}, {{8 * MiB, 12 * MiB}}, 3};
  ASSERT_TRUE(checkpoint_part_files(std::span(&item, 1), store, 0));
  EXPECT_EQ(*slot->with([](PartFile& part) { return part.read_back; }), 0u);
  auto taken = slot->take();
  ASSERT_TRUE(taken);
  auto committed = final_hash_part_file(std::move(*taken), blake3(data));
  ASSERT_TRUE(committed) << committed.error().describe();
  EXPECT_EQ(read_file(committed->path), std::string(data.begin(), data.end()));
}

TEST_F(PartFileTest, CheckpointStoresNothingWhenTheFlushFails) {
  auto data = pattern(MiB, 3);
  SharedPartFile slot = share_part_file(create("c.bin", data.size()));
  ASSERT_TRUE(*slot->with([&](PartFile& part) { return put(part, data, 0); }));
  RecordingFileSystem failing;
  failing.fail_fdatasync = ENOSPC;
  hand_over(slot, failing);
  RecordingStore store;
  CheckpointItem item{slot, {}, {2}, {{0, MiB}}, 1};
  auto result = checkpoint_part_files(std::span(&item, 1), store, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "file.disk_full");
  // The failed flush travels with its operation and errno.
  const auto* flush = result.error().get<FileError>();
  ASSERT_NE(flush, nullptr);
  EXPECT_EQ(flush->io.operation, "checkpoint_part_file");
  EXPECT_EQ(flush->io.os_error, ENOSPC);
  EXPECT_TRUE(store.stored.empty());
}

// Counts what reaches the store; the checkpoint task's view of the database.
class CountingStore : public CheckpointStore {
 public:
  std::atomic<int> stored{0};
  Result<void, storage::StorageError> write_transfer_checkpoint(std::span<const CheckpointItem>, std::int64_t) override {
    ++stored;
    return {};
  }
};

// A checkpoint task keeps checkpointing a part file while the session commits
// it from another thread. The commit takes the file out of the shared slot, so
// the checkpoint never touches a closed or freed part file (ASan and TSan
// watch this loop) and reports the commit by its code.
TEST_F(PartFileTest, CheckpointRacingTheCommitSeesTheCommitByItsCode) {
  auto data = pattern(64 * 1024, 8);
  CountingStore store;
  for (int round = 0; round < 60; ++round) {
    const std::string name = "race" + std::to_string(round) + ".bin";
    SharedPartFile slot = share_part_file(create(name, data.size()));
    ASSERT_TRUE(*slot->with([&](PartFile& part) { return put(part, data, 0); }));
    std::atomic<bool> go{false};
    std::optional<std::string> checkpoint_end;
    std::thread checkpointer([&] {
      while (!go.load()) std::this_thread::yield();
      CheckpointItem item{slot, {}, {9}, {{0, data.size()}}, 1};
      for (int i = 0; i < 1000000; ++i) {
        auto result = checkpoint_part_files(std::span(&item, 1), store, 0);
        if (!result) {
          checkpoint_end = result.error().code();
          return;
        }
      }
    });
    go.store(true);
    if (round % 2 == 1) std::this_thread::yield();
    auto taken = slot->take();
    ASSERT_TRUE(taken);
    auto committed = final_hash_part_file(std::move(*taken), blake3(data));
    checkpointer.join();
    ASSERT_TRUE(committed) << committed.error().describe();
    EXPECT_EQ(committed->path, root / name);
    EXPECT_EQ(checkpoint_end, std::optional<std::string>("session.receiver_committed")) << round;
    EXPECT_FALSE(slot->take());  // taken once only
  }
}

// The rename is the commit: when only the flush of the folder fails after it,
// the file stands under its final name and the commit succeeds, carrying the
// failed flush for the caller's log line. Failing instead would make the
// session retry and write a second "(1)" copy.
TEST_F(PartFileTest, FolderFlushFailingAfterTheRenameStillCommits) {
  std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  PartFile part = create("flushed.txt", 3);
  ASSERT_TRUE(write_part_chunk(part, 0, abc, blake3(abc)));
  RecordingFileSystem failing;
  failing.fail_fsync = EIO;
  part.fs = &failing;
  auto committed = final_hash_part_file(std::move(part), blake3(abc));
  ASSERT_TRUE(committed) << committed.error().describe();
  EXPECT_EQ(committed->path, root / "flushed.txt");
  ASSERT_TRUE(committed->folder_flush_failure);
  EXPECT_EQ(*committed->folder_flush_failure, (IoError{"sync_destination_directory", EIO}));
  EXPECT_EQ(read_file(root / "flushed.txt"), "abc");
  EXPECT_FALSE(fs::exists(root / ".flushed.txt.part"));
  EXPECT_FALSE(fs::exists(root / "flushed (1).txt"));
  auto rename = std::find(failing.calls.begin(), failing.calls.end(), "rename flushed.txt noreplace");
  ASSERT_NE(rename, failing.calls.end());
  EXPECT_EQ(*std::next(rename), "fsync");
}

// Commits that leave the folder flush to their caller: each file stands
// under its name with its folder's handle, and the caller flushes every
// distinct folder once; a failing flush is reported for the commit that
// tried it, and the next commit in the same folder tries it again.
TEST_F(PartFileTest, CommitsOfAGroupFlushEachFolderOnce) {
  RecordingFileSystem recording;
  std::vector<CommittedFile> committed;
  for (const char* name : {"a/one.txt", "a/two.txt", "b/three.txt", "a/four.txt"}) {
    std::vector<std::uint8_t> data(name, name + std::strlen(name));
    PartFile part = create(name, data.size());
    ASSERT_TRUE(write_part_chunk(part, 0, data, blake3(data)));
    part.fs = &recording;
    auto done = final_hash_part_file(std::move(part), blake3(data), FolderFlush::by_caller);
    ASSERT_TRUE(done) << done.error().describe();
    EXPECT_TRUE(done->unflushed_folder);
    EXPECT_EQ(read_file(root / name), name);
    committed.push_back(std::move(*done));
  }
  EXPECT_EQ(std::count(recording.calls.begin(), recording.calls.end(), "fsync"), 0);
  std::vector<const CommittedFile*> group;
  for (const auto& c : committed) group.push_back(&c);
  EXPECT_TRUE(flush_committed_folders(group, recording).empty());
  EXPECT_EQ(std::count(recording.calls.begin(), recording.calls.end(), "fsync"), 2);

  RecordingFileSystem failing;
  failing.fail_fsync = EIO;
  const auto failures = flush_committed_folders(group, failing);
  ASSERT_EQ(failures.size(), 4u);
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(failures[i], (std::pair<std::size_t, IoError>{i, IoError{"sync_destination_directory", EIO}}));
  }
}

TEST_F(PartFileTest, EmptyFileAcceptsNoChunkAndCommits) {
  PartFile part = create("empty", 0);
  std::vector<std::uint8_t> none;
  for (std::uint64_t offset : {std::uint64_t{0}, kChunkSize})
    EXPECT_EQ(write_part_chunk(part, offset, none, blake3(none)).error().kind,
              FileErrorKind::invalid_chunk_offset);
  auto committed = final_hash_part_file(std::move(part), blake3(std::string_view()));
  ASSERT_TRUE(committed);
  EXPECT_EQ(fs::file_size(committed->path), 0u);
}

// A part file's buffer is as long as its largest chunk: a small file does
// not hold 4 MiB. The repeated-chunk check and the final hash read through
// it, so both run here at the buffer's exact length.
TEST_F(PartFileTest, BufferSizedToTheFileServesRepeatsAndTheFinalHash) {
  for (const std::uint64_t size : {std::uint64_t{1}, std::uint64_t{5000}, kChunkSize - 1, kChunkSize + 3}) {
    SCOPED_TRACE(size);
    const std::string name = "sized-" + std::to_string(size) + ".bin";
    auto data = pattern(size, 6);
    PartFile part = create(name, size);
    EXPECT_EQ(part.scratch.size(), std::min<std::uint64_t>(size, kChunkSize));
    for (std::uint64_t at = 0; at < size; at += kChunkSize) ASSERT_TRUE(put(part, data, at));
    auto first = chunk_of(data, 0);
    auto repeated = write_part_chunk(part, 0, first, blake3(first));
    ASSERT_TRUE(repeated);
    EXPECT_EQ(*repeated, ChunkWrite::Duplicate);
    std::vector<std::uint8_t> other(first.begin(), first.end());
    other.back() ^= 1;
    auto conflict = write_part_chunk(part, 0, other, blake3(other));
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().kind, FileErrorKind::duplicate_chunk_conflict);
    auto committed = final_hash_part_file(std::move(part), blake3(data));
    ASSERT_TRUE(committed) << committed.error().describe();
    EXPECT_EQ(fs::file_size(committed->path), size);
  }
  EXPECT_EQ(create("empty-sized", 0).scratch.size(), 1u);
  auto reopened = open_part_file_at_checkpoint(root, "reopened.bin", 3000, 0, false);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->scratch.size(), 3000u);
}

TEST_F(PartFileTest, FinalHashFailuresKeepThePartFile) {
  auto data = pattern(5 * MiB, 4);
  PartFile short_part = create("short.bin", data.size());
  ASSERT_TRUE(put(short_part, data, 0));
  auto incomplete = final_hash_part_file(std::move(short_part), blake3(data));
  EXPECT_EQ(incomplete.error().kind, FileErrorKind::destination_incomplete);

  PartFile wrong = create("wrong.bin", MiB);
  auto small = pattern(MiB, 5);
  ASSERT_TRUE(put(wrong, small, 0));
  auto mismatch = final_hash_part_file(std::move(wrong), blake3(data));
  EXPECT_EQ(mismatch.error().kind, FileErrorKind::final_digest_mismatch);
  EXPECT_TRUE(fs::exists(root / ".wrong.bin.part"));
  EXPECT_FALSE(fs::exists(root / "wrong.bin"));
}

TEST_F(PartFileTest, CreateRefusesOccupiedNames) {
  fs::create_directories(root);
  write_file(root / ".left.bin.part", "old");
  EXPECT_EQ(create_part_file(root, "left.bin", 1, false).error().kind, FileErrorKind::destination_exists);
  write_file(root / "exists.bin", "old");
  EXPECT_EQ(create_part_file(root, "exists.bin", 1, false).error().kind, FileErrorKind::destination_exists);
  EXPECT_TRUE(create_part_file(root, "exists.bin", 1, true));
  fs::create_directory(root / "folder");
  EXPECT_EQ(create_part_file(root, "folder", 1, true).error().kind, FileErrorKind::destination_exists);
  fs::create_symlink("nowhere", root / "dangling");
  EXPECT_EQ(create_part_file(root, "dangling", 1, true).error().reason, UnsafePathReason::Symlink);
  EXPECT_EQ(create_part_file(root, "../x", 1, false).error().reason, UnsafePathReason::Traversal);
}

TEST_F(PartFileTest, ReopenAtCheckpoint) {
  const std::uint64_t size = 10 * MiB;
  fs::create_directories(root);
  struct Case {
    const char* name;
    std::uint64_t checkpoint;
    std::function<void()> setup;
    std::optional<FileErrorKind> error;
    const char* expected_part;  // part-file name when it opens
  };
  auto file_of = [&](const char* name, std::uint64_t length) {
    return [=, this] { fs::resize_file((write_file(root / name, ""), root / name), length); };
  };
  std::vector<Case> cases = {
      {"a", 4194305, [] {}, FileErrorKind::invalid_chunk_offset, nullptr},
      {"b", size + 1, [] {}, FileErrorKind::invalid_chunk_offset, nullptr},
      {"c", 0, [] {}, std::nullopt, ".c.part"},
      {"d", 4 * MiB, [] {}, FileErrorKind::io, nullptr},
      {"e", 4 * MiB, file_of("e.part", 6 * MiB), std::nullopt, "e.part"},
      {"f", 8 * MiB, file_of(".f.part", 5 * MiB), FileErrorKind::destination_exists, nullptr},
      {"g", 4 * MiB, file_of(".g.part", 9 * MiB), std::nullopt, ".g.part"},
      {"h", 0, [this] { fs::create_directory(root / ".h.part"); }, FileErrorKind::destination_exists, nullptr},
      {"i", 0, [this] { fs::create_symlink("x", root / ".i.part"); }, FileErrorKind::destination_exists, nullptr},
  };
  for (auto& c : cases) {
    c.setup();
    auto part = open_part_file_at_checkpoint(root, c.name, size, c.checkpoint, false);
    if (c.error) {
      ASSERT_FALSE(part) << c.name;
      EXPECT_EQ(part.error().kind, *c.error) << c.name;
      if (*c.error == FileErrorKind::io) {
        EXPECT_EQ(part.error().io.operation, "inspect_part_file");
      }
      continue;
    }
    ASSERT_TRUE(part) << c.name << ": " << part.error().describe();
    EXPECT_EQ(part->part_path, root / c.expected_part);
    EXPECT_EQ(part->written, c.checkpoint);
    EXPECT_EQ(fs::file_size(part->part_path), c.checkpoint);
  }
  // A checkpoint equal to a size off the 4 MiB grid is the last short chunk.
  fs::resize_file((write_file(root / ".tail.part", ""), root / ".tail.part"), 5 * MiB + 3);
  EXPECT_TRUE(open_part_file_at_checkpoint(root, "tail", 5 * MiB + 3, 5 * MiB + 3, false));
}

TEST_F(PartFileTest, CommitNeverReplacesUnlessAsked) {
  fs::create_directories(root);
  write_file(root / "keep.txt", "original");
  PartFile part = create("new.txt", 3);
  std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  ASSERT_TRUE(write_part_chunk(part, 0, abc, blake3(abc)));
  // The destination appears after the part file was created.
  write_file(root / "new.txt", "someone else's");
  auto refused = final_hash_part_file(std::move(part), blake3(abc));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().io.operation, "commit_part_file");
  EXPECT_EQ(refused.error().io.os_error, EEXIST);
  EXPECT_EQ(read_file(root / "new.txt"), "someone else's");
  EXPECT_TRUE(fs::exists(root / ".new.txt.part"));
  EXPECT_FALSE(fs::exists(root / "new (1).txt"));

  PartFile replacing = create("keep.txt", 3, true);
  ASSERT_TRUE(write_part_chunk(replacing, 0, abc, blake3(abc)));
  auto replaced = final_hash_part_file(std::move(replacing), blake3(abc));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(read_file(root / "keep.txt"), "abc");
}

TEST_F(PartFileTest, HeldDestinationGetsTheNextFreeName) {
  fs::create_directories(root);
  std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  write_file(root / "report.pdf", "held");
  write_file(root / "report (1).pdf", "taken");
  fs::create_symlink("nowhere", root / "report (2).pdf");  // a dangling link is occupied too
  PartFile part = create("report.pdf", 3, true);
  ASSERT_TRUE(write_part_chunk(part, 0, abc, blake3(abc)));
  RecordingFileSystem held;
  held.refuse_rename_to = "report.pdf";
  part.fs = &held;
  auto committed = final_hash_part_file(std::move(part), blake3(abc));
  ASSERT_TRUE(committed) << committed.error().describe();
  EXPECT_EQ(committed->path, root / "report (3).pdf");
  EXPECT_EQ(read_file(root / "report.pdf"), "held");
  EXPECT_EQ(read_file(root / "report (1).pdf"), "taken");
}

TEST_F(PartFileTest, NoReplaceFallsBackToALinkWhereTheFlagIsUnknown) {
  fs::create_directories(root);
  std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  RecordingFileSystem old_kernel;
  old_kernel.no_replace_unsupported = true;
  PartFile part = create("fresh.txt", 3);
  ASSERT_TRUE(write_part_chunk(part, 0, abc, blake3(abc)));
  part.fs = &old_kernel;
  ASSERT_TRUE(final_hash_part_file(std::move(part), blake3(abc)));
  EXPECT_EQ(read_file(root / "fresh.txt"), "abc");
  EXPECT_FALSE(fs::exists(root / ".fresh.txt.part"));

  PartFile second = create("taken.txt", 3);
  ASSERT_TRUE(write_part_chunk(second, 0, abc, blake3(abc)));
  write_file(root / "taken.txt", "mine");
  second.fs = &old_kernel;
  EXPECT_FALSE(final_hash_part_file(std::move(second), blake3(abc)));
  EXPECT_EQ(read_file(root / "taken.txt"), "mine");
}

TEST(PartFileRemoval, OneLineForAFailedRemoval) {
  EXPECT_EQ(part_file_remove_failed_line(IoError{"remove_part_file", EACCES}),
            "HISTORY part_file_remove_failed code=file.permission_denied kind=PermissionDenied errno=13");
  EXPECT_EQ(part_file_remove_failed_line(IoError{"remove_part_file", EIO}),
            "HISTORY part_file_remove_failed code=file.io kind=Uncategorized errno=5");
}

TEST(RenameCandidates, FollowTheNamingRule) {
  EXPECT_EQ(rename_candidates("report.pdf").front(), "report (1).pdf");
  EXPECT_EQ(rename_candidates("archive.tar.gz").front(), "archive.tar (1).gz");
  EXPECT_EQ(rename_candidates(".profile").front(), ".profile (1)");
  EXPECT_EQ(rename_candidates("README").at(1), "README (2)");
  EXPECT_EQ(rename_candidates("a.b").back(), "a (100).b");
  EXPECT_EQ(rename_candidates("a.b").size(), 100u);
  EXPECT_TRUE(rename_candidates("").empty());
}

TEST_F(PartFileTest, RemovePartFileGuards) {
  fs::create_directories(root / "sub");
  fs::create_directories(temp.path() / "outside");
  write_file(root / "sub" / ".photo.jpg.part", "x");
  write_file(root / "upper.PART", "x");
  fs::create_directory(root / ".dir.part");
  fs::create_symlink(root / "sub" / ".photo.jpg.part", root / ".link.part");
  write_file(temp.path() / "outside" / ".o.part", "x");

  EXPECT_EQ(*remove_part_file(root, root / "upper.PART"), false);
  EXPECT_EQ(*remove_part_file(root, root / ".dir.part"), false);
  EXPECT_EQ(*remove_part_file(root, root / ".link.part"), false);
  EXPECT_EQ(*remove_part_file(root, temp.path() / "outside" / ".o.part"), false);
  EXPECT_EQ(*remove_part_file(root, root / "sub" / ".photo.jpg.part"), true);
  EXPECT_FALSE(fs::exists(root / "sub" / ".photo.jpg.part"));
  EXPECT_TRUE(fs::exists(root / "upper.PART"));
  EXPECT_TRUE(fs::exists(temp.path() / "outside" / ".o.part"));
  EXPECT_TRUE(fs::is_symlink(root / ".link.part"));
}

TEST_F(PartFileTest, WritingPastAFullDiskIsDiskFull) {
  testing::SmallTmpfs small(temp.path() / "small");
  if (!small.mounted()) GTEST_SKIP() << small.error();
  auto small_root = temp.path() / "small" / "inbox";
  auto data = pattern(5 * MiB, 6);
  auto part = create_part_file(small_root, "big.bin", data.size(), false);
  ASSERT_TRUE(part);
  auto written = put(*part, data, 0);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().io.operation, "write_part_chunk");
  EXPECT_EQ(file_error_code(written.error()), "file.disk_full");
  EXPECT_EQ(part->written, 0u);
  EXPECT_EQ(fs::file_size(part->part_path), 0u);  // the part file keeps only verified bytes
  EXPECT_FALSE(fs::exists(small_root / "big.bin"));
  part->file.reset();
  part->directory.reset();
}

// Run under strace by the test below; does nothing on its own.
TEST(PartFileTraceScenario, Run) {
  const char* dir = std::getenv("TARNUVO_TRACE_ROOT");
  if (dir == nullptr) GTEST_SKIP() << "only run under strace by PartFileTrace";
  auto data = pattern(5 * MiB, 7);
  auto part = create_part_file(dir, "sub/traced.bin", data.size(), false);
  ASSERT_TRUE(part);
  SharedPartFile slot = share_part_file(std::move(*part));
  RecordingStore store;
  for (const std::uint64_t offset : {std::uint64_t{0}, 4 * MiB}) {
    ASSERT_TRUE(*slot->with([&](PartFile& p) { return put(p, data, offset); }));
    CheckpointItem item{slot, {}, {1}, {{offset, offset + chunk_of(data, offset).size()}}, offset / kChunkSize + 1};
    ASSERT_TRUE(checkpoint_part_files(std::span(&item, 1), store, 0));
  }
  auto taken = slot->take();
  ASSERT_TRUE(taken);
  ASSERT_TRUE(final_hash_part_file(std::move(*taken), blake3(data)));
}

TEST(PartFileTrace, NoFollowOpensAndFlushBeforeRename) {
  if (!testing::have_program("strace")) GTEST_SKIP() << "strace is not installed";
  TempDir temp;
  auto log = temp / "trace.log";
  auto root = temp / "root";
  // LeakSanitizer cannot run under ptrace; the traced run checks calls, not leaks.
  std::string command = "ASAN_OPTIONS=detect_leaks=0 TARNUVO_TRACE_ROOT=" + shell_quote(root.string()) +
                        " strace -f -qq -e trace=openat,mkdirat,renameat2,fdatasync,fsync -o " +
                        shell_quote(log.string()) + " /proc/" + std::to_string(::getpid()) +
                        "/exe --gtest_filter=PartFileTraceScenario.Run >/dev/null 2>&1";
  auto run = run_command(command);
  if (run.exit_code != 0 && !fs::exists(log)) GTEST_SKIP() << "strace could not trace";
  ASSERT_EQ(run.exit_code, 0);
  std::vector<std::string> lines;
  {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.find("traced") != std::string::npos || line.find("\"sub\"") != std::string::npos ||
          line.find("fdatasync") != std::string::npos || line.find("fsync(") != std::string::npos)
        lines.push_back(line);
  }
  auto find = [&](std::string_view a, std::string_view b = "") {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(a) != std::string::npos && lines[i].find(b) != std::string::npos) return i;
    ADD_FAILURE() << "no trace line with " << a << " " << b;
    return lines.size();
  };
  auto sub = find("openat(", "\"sub\", O_RDONLY|O_NOFOLLOW|O_CLOEXEC|O_DIRECTORY");
  auto created = find("\".traced.bin.part\", O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC");
  auto rename = find("renameat2(", "RENAME_NOREPLACE");
  ASSERT_LT(rename, lines.size());
  EXPECT_LT(sub, created);
  // The creation is flushed with the first checkpoint: the data, then the
  // folder, before any range is stored; the second checkpoint flushes the data only.
  ASSERT_LT(created + 3, lines.size());
  EXPECT_NE(lines[created + 1].find("fdatasync("), std::string::npos) << "nothing flushed at the creation";
  EXPECT_NE(lines[created + 2].find("fsync("), std::string::npos) << "folder flushed at the first checkpoint";
  EXPECT_NE(lines[created + 3].find("fdatasync("), std::string::npos) << "folder flushed once only";
  EXPECT_NE(lines[rename - 1].find("fdatasync("), std::string::npos) << "data flushed before rename";
  ASSERT_LT(rename + 1, lines.size());
  EXPECT_NE(lines[rename + 1].find("fsync("), std::string::npos) << "folder flushed after rename";
}

}  // namespace
}  // namespace tarnuvo::files
