/*
 * Receives a file into a part file beside its destination and moves it to its final name once the
 * BLAKE3 hash of the whole matches. Chunks are appended strictly in order, so `written` is both
 * the length of the accepted prefix and the only offset where new data may go. A resume cuts the
 * file back to a stored checkpoint, and a checkpoint is stored only after data and folder were
 * flushed. Bytes flushed that way are hashed at once, which spares the final check a second read.
 * Committing then tries ever weaker ways of moving without replacing, and numbered names after
 * that.
 */
#include "tarnuvo/files/part_file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/files/paths.hpp"

namespace tarnuvo::files {
namespace {

#ifndef RENAME_NOREPLACE
// For headers that lack the flag; the value has to be the kernel's own, since it is handed on to
// renameat2 as a plain number.
constexpr unsigned RENAME_NOREPLACE = 1;
#endif

// Errors that say the operation is not offered here rather than that it failed on this name. A
// file system that does not know a rename flag answers EINVAL, a kernel without the call ENOSYS.
bool is_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// Not the opposite of entry_present: when the lookup fails for another reason, such as a folder
// that may not be searched, both return false. Neither follows links, so a dangling symlink counts
// as an entry.
bool entry_missing(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

bool entry_present(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A refused move counts as a name collision when the target is held
// (permission denied), or when it was reported as existing but is gone now.
bool is_name_collision(int error, int dir, const std::string& name) {
  if (io_error_kind_from_errno(error) == IoErrorKind::PermissionDenied) return true;
  // An entry that exists and is still there is no collision in this sense: commit_part_file then
  // returns EEXIST to its caller instead of choosing a numbered name.
  if (error == EEXIST) return entry_missing(dir, name);
  return false;
}

// Moves `part` onto `target` in the same folder without ever replacing what is
// there. Returns 0 or the errno of the failure.
int move_part_no_clobber(FileSystem& fs, int dir, const std::string& part, const std::string& target) {
  if (fs.renameat2(dir, part.c_str(), dir, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Saved at once, because the calls that follow may overwrite errno.
  int error = errno;
  if (is_unsupported(error)) {
    // The file system does not know the no-replace flag: a hard link fails on
    // an existing name in the same way.
    if (fs.linkat(dir, part.c_str(), dir, target.c_str()) == 0) {
      // For a moment both names stand for the same file. If the part name cannot be dropped, the
      // new name is taken back, so that a failure leaves the data under the part name as before.
      if (fs.unlinkat(dir, part.c_str(), 0) != 0) {
        int unlink_error = errno;
        fs.unlinkat(dir, target.c_str(), 0);
        return unlink_error;
      }
      return 0;
    }
    error = errno;
  }
  // Reached when neither a no-replace rename nor a hard link is to be had; file systems without
  // hard links commonly refuse them with EPERM. A target that exists ends the attempt here, as the
  // plain rename below would overwrite it.
  if ((io_error_kind_from_errno(error) == IoErrorKind::PermissionDenied || is_unsupported(error)) &&
      entry_missing(dir, target)) {
    // O_EXCL claims the name in one step: if another process created it since the lookup, the open
    // fails with EEXIST and nothing is moved. The plain rename then replaces this empty file.
    UniqueFd placeholder(fs.openat(dir, target.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!placeholder) return errno;
    placeholder.reset();
    if (fs.renameat2(dir, part.c_str(), dir, target.c_str(), 0) != 0) {
      int move_error = errno;
      // Without this an empty file would stay behind under the final name. The errno of the rename
      // is kept first, since the unlink may change it.
      fs.unlinkat(dir, target.c_str(), 0);
      return move_error;
    }
    return 0;
  }
  return error;
}

// Makes created or renamed entries of the folder durable. EINVAL means that this kind of
// descriptor cannot be synced, and is taken as success, so that such file systems can still be
// used.
int sync_folder(FileSystem& fs, int dir) {
  if (fs.fsync(dir) != 0 && errno != EINVAL) return errno;
  return 0;
}

// Reads by explicit offset and leaves the file position alone, which matters because duplicated
// descriptors share one position. A short read is continued from where it stopped, and success
// means that all `length` bytes were filled.
Result<void, FileError> read_exact_at(int fd, std::uint8_t* out, std::size_t length,
                                      std::uint64_t offset, const char* operation) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(FileError::last_io(operation));
    }
    // The file ended before the requested range did. No errno belongs to that, so the error
    // carries 0.
    if (n == 0) return fail(FileError::io_error(operation, 0));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The durable data of one checkpoint item read back into the part file's
// final hash, outside the part file's lock: [read_back, end of its ranges),
// when its ranges go on from what was read back before. Data that cannot be
// read here is left to the final hash, which reads everything not read back.
void read_back_durable(const CheckpointItem& item, int file) {
  if (!item.part || item.ranges.empty()) return;
  // Only the outer bounds count. Ranges [4 MiB, 6 MiB) and [6 MiB, 9 MiB) give lowest = 4 MiB and
  // end = 9 MiB; with read_back at 4 MiB, five pieces of 1 MiB are read.
  std::uint64_t lowest = item.ranges.front().first;
  std::uint64_t end = 0;
  for (const auto& [start, stop] : item.ranges) {
    lowest = std::min(lowest, start);
    end = std::max(end, stop);
  }
  struct Start {
    std::uint64_t from = 0;
    Blake3Hasher hash;
  };
  // Position and hash state are copied together under the lock, since the hash is valid only for
  // exactly the bytes before that position. The slow reading then runs on the copy.
  auto start = item.part->with([&](PartFile& part) -> std::optional<Start> {
    // A reopened file's prefix was never read back; a later range is not
    // this checkpoint's to read.
    if (part.read_back < lowest || part.read_back >= end || end > part.written) return std::nullopt;
    return Start{part.read_back, part.read_back_hash};
  });
  // The outer optional is empty when the callback did not run, the inner one when there is nothing
  // to go on from.
  if (!start || !*start) return;
  constexpr std::size_t kPiece = 1024 * 1024;
  std::vector<std::uint8_t> buffer(kPiece);
  Blake3Hasher hash = (*start)->hash;
  for (std::uint64_t at = (*start)->from; at < end;) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, kPiece));
    if (!read_exact_at(file, buffer.data(), length, at, "read_back_part_file")) return;
    hash.update(std::span<const std::uint8_t>(buffer.data(), length));
    at += length;
  }
  const std::uint64_t from = (*start)->from;
  (void)item.part->with([&](PartFile& part) {
    // Another flush may have moved the position on while this one was reading. Its result stands
    // then, and this hash is dropped; position and hash are only ever replaced as a pair.
    if (part.read_back != from) return false;
    part.read_back = end;
    part.read_back_hash = hash;
    return true;
  });
  // Flushed and read: the pages are clean and no longer needed.
  (void)::posix_fadvise(file, static_cast<off_t>(from), static_cast<off_t>(end - from), POSIX_FADV_DONTNEED);
}

// An open part file beside its prepared destination, `written` bytes in.
PartFile assemble_part_file(FileSystem& fs, std::filesystem::path part_path, PreparedDestination& prepared,
                            UniqueFd file, std::string part_name, std::uint64_t size,
                            std::uint64_t written, bool replace_existing) {
  PartFile part;
  part.fs = &fs;
  part.part_path = std::move(part_path);
  part.destination_path = prepared.path;
  // Sized to one chunk at most, so the same buffer serves both for comparing a duplicate chunk and
  // for reading in the final hash.
  part.scratch = alloc_part_buffer(size);
  part.file = std::move(file);
  // The folder handle moves into the part, leaving `prepared` without one. The commit later works
  // through this handle, so it acts on the folder that was prepared even if its path has been
  // renamed since.
  part.directory = std::move(prepared.parent);
  part.part_name = std::move(part_name);
  part.destination_name = prepared.name;
  part.size = size;
  part.written = written;
  part.replace_existing = replace_existing;
  return part;
}

Result<PartFile, FileError> create_in(FileSystem& fs, const OpenedRoot& root, const std::filesystem::path& relative,
                                      std::uint64_t size, bool replace_existing) {
  auto prepared = prepare_destination_directory(root, relative, fs);
  if (!prepared) return fail(prepared.error());
  auto part_path = hidden_part_path(prepared->path);
  if (!part_path) return fail(FileError::unsafe(UnsafePathReason::InvalidComponent));
  std::string part_name = part_path->filename().string();
  int dir = prepared->parent.get();
  if (auto ok = inspect_destination_at(dir, prepared->name, replace_existing); !ok)
    return fail(ok.error());
  if (auto ok = inspect_part_path_at(dir, part_name); !ok) return fail(ok.error());

  // O_EXCL makes the creation fail if an entry appeared after the inspection above, so an existing
  // file is not taken over as a new part.
  UniqueFd file(fs.openat(dir, part_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return fail(FileError::last_io("create_part_file"));
  PartFile part = assemble_part_file(fs, *part_path, *prepared, std::move(file), std::move(part_name), size, 0,
                                     replace_existing);
  // The new directory entry is not durable until the folder itself is synced. The first successful
  // flush_checkpoint_items does that and sets the flag.
  part.folder_flushed = false;
  return part;
}

}  // namespace

std::vector<std::uint8_t> alloc_part_buffer(std::uint64_t size) {
  return std::vector<std::uint8_t>(clamp_chunk_length(size), 0);
}

// Never returns 0: a read into an empty buffer returns 0, which the final hash loop would take for
// the end of the file. Size 0 gives 1, a size below kChunkSize gives itself, and a larger one
// gives kChunkSize.
std::size_t clamp_chunk_length(std::uint64_t size) {
  if (size == 0) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(size, kChunkSize));
}

Result<PartFile, FileError> create_part_file(const std::filesystem::path& root,
                                             std::string_view relative, std::uint64_t size,
                                             bool replace_existing, FileSystem& fs) {
  auto validated = validate_relative_path(relative);
  if (!validated) return fail(validated.error());
  auto opened = open_destination_root(root, true, fs);
  if (!opened) return fail(opened.error());
  return create_in(fs, *opened, *validated, size, replace_existing);
}

Result<PartFile, FileError> open_part_file_at_checkpoint(const std::filesystem::path& root,
                                                         std::string_view relative,
                                                         std::uint64_t size,
                                                         std::uint64_t checkpoint,
                                                         bool replace_existing, FileSystem& fs) {
  // Data is accepted in whole chunks, so a checkpoint lies on a chunk boundary or at the very end,
  // where the last chunk may be shorter. Any other value would leave an offset at which
  // write_part_chunk accepts nothing.
  if (checkpoint > size || (checkpoint != size && checkpoint % kChunkSize != 0))
    return fail(FileError::invalid_chunk_offset(checkpoint, size));
  auto validated = validate_relative_path(relative);
  if (!validated) return fail(validated.error());
  auto opened_root = open_destination_root(root, false, fs);
  if (!opened_root) return fail(opened_root.error());
  auto prepared = prepare_destination_directory(*opened_root, *validated, fs);
  if (!prepared) return fail(prepared.error());
  int dir = prepared->parent.get();
  if (auto ok = inspect_destination_at(dir, prepared->name, replace_existing); !ok)
    return fail(ok.error());
  auto hidden = hidden_part_path(prepared->path);
  auto legacy = legacy_part_path(prepared->path);
  if (!hidden || !legacy) return fail(FileError::unsafe(UnsafePathReason::InvalidComponent));

  std::filesystem::path chosen;
  struct stat st {};
  // The hidden name wins over the legacy one. Each ENOENT test below reads the errno of the lookup
  // just before it, so no other call may come between them.
  if (::fstatat(dir, hidden->filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    chosen = *hidden;
  } else if (errno != ENOENT) {
    return fail(FileError::last_io("inspect_part_file"));
  } else if (::fstatat(dir, legacy->filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    chosen = *legacy;
  } else if (errno != ENOENT) {
    return fail(FileError::last_io("inspect_part_file"));
  } else if (checkpoint == 0) {
    // Nothing was stored before offset 0, so a missing part file is simply created anew.
    return create_in(fs, *opened_root, *validated, size, replace_existing);
  } else {
    // The checkpoint promises bytes that are no longer there, so starting again at 0 would
    // contradict it; the caller gets ENOENT.
    return fail(FileError::io_error("inspect_part_file", ENOENT));
  }

  // A file longer than the checkpoint is fine and is cut below; a shorter one lacks bytes that the
  // checkpoint counts as received.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < checkpoint)
    return fail(FileError::of(FileErrorKind::destination_exists));
  std::string part_name = chosen.filename().string();
  // O_NONBLOCK keeps the open from hanging if the entry has become a FIFO or device since the
  // lookup, and O_NOFOLLOW turns a symlink into ELOOP. The flag is cleared again once the handle
  // is known to be a regular file.
  UniqueFd file(fs.openat(dir, part_name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!file) {
    if (errno == ELOOP) return fail(FileError::of(FileErrorKind::destination_exists));
    return fail(FileError::last_io("open_part_file"));
  }
  // Judge what was opened, not what was inspected before.
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return fail(FileError::last_io("open_part_file"));
  if (!S_ISREG(opened.st_mode) || static_cast<std::uint64_t>(opened.st_size) < checkpoint)
    return fail(FileError::of(FileErrorKind::destination_exists));
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Bytes past the checkpoint were written but never recorded, so they are dropped and sent again.
  // Afterwards the file length equals `written`, which is what the next append relies on.
  if (::ftruncate(file.get(), static_cast<off_t>(checkpoint)) != 0 ||
      ::lseek(file.get(), static_cast<off_t>(checkpoint), SEEK_SET) < 0)
    return fail(FileError::last_io("truncate_part_to_checkpoint"));

  return assemble_part_file(fs, chosen, *prepared, std::move(file), std::move(part_name), size,
                            checkpoint, replace_existing);
}

// Accepts a chunk at exactly `written`, or one that lies wholly before it and repeats the same
// bytes. Length and digest are checked before anything reaches the disk, so a refused chunk
// changes nothing.
Result<ChunkWrite, FileError> write_part_chunk(PartFile& part, std::uint64_t offset,
                                               std::span<const std::uint8_t> data,
                                               const Digest& digest) {
  if (offset % kChunkSize != 0 || offset >= part.size)
    return fail(FileError::invalid_chunk_offset(offset, part.size));
  // Every chunk but the last must be full. With size = 2 * kChunkSize + 5, offset 2 * kChunkSize
  // expects 5 bytes and offset 0 expects kChunkSize.
  const std::uint64_t expected = std::min<std::uint64_t>(part.size - offset, kChunkSize);
  if (data.size() != expected)
    return fail(FileError::invalid_chunk_length(offset, expected, data.size()));
  if (blake3(data) != digest) return fail(FileError::chunk_digest_mismatch(offset));

  if (offset == part.written) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = part.fs->pwrite(part.file.get(), data.data() + done, data.size() - done,
                                  static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        FileError error = FileError::last_io("write_part_chunk");
        // Keep exactly the verified prefix on disk.
        if (::ftruncate(part.file.get(), static_cast<off_t>(part.written)) != 0) {
        }
        return fail(std::move(error));
      }
      done += static_cast<std::size_t>(n);
    }
    // Advanced only after the whole chunk was written. An error halfway leaves it where it was,
    // and the same chunk can be sent again at the same offset.
    part.written += data.size();
    // Write-back starts now, so that the flush of a checkpoint or of the
    // file's commit finds little left to write. A hint only; the flush is
    // what makes the data durable.
    (void)::sync_file_range(part.file.get(), static_cast<off64_t>(offset), static_cast<off64_t>(data.size()),
                              SYNC_FILE_RANGE_WRITE);
    return ChunkWrite::Written;
  }
  std::uint64_t end = offset + data.size();
  // The first test catches a wrapped sum. The second catches a gap: with one chunk written, offset
  // 2 * kChunkSize is refused, since chunk 1 has to come first.
  if (end < offset || end > part.written)
    return fail(FileError::chunk_beyond_written(part.written, offset));

  if (auto read = read_exact_at(part.file.get(), part.scratch.data(), data.size(), offset,
                                "read_duplicate_chunk");
      !read)
    return fail(read.error());
  // The digest only showed that this data matches what its sender announced. Comparing with the
  // stored bytes shows whether it is also what was accepted here before.
  if (std::memcmp(part.scratch.data(), data.data(), data.size()) != 0)
    return fail(FileError::duplicate_chunk_conflict(offset));
  return ChunkWrite::Duplicate;
}

// The duplicate refers to the same open file, so flushing it flushes the part's data. It stays
// usable after the part's own handle is closed, which lets the caller do the slow flush outside
// the lock.
Result<UniqueFd, FileError> checkpoint_part_file(PartFile& part) {
  UniqueFd duplicate(::fcntl(part.file.get(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate) return fail(FileError::last_io("checkpoint_part_file"));
  return duplicate;
}

std::string CheckpointError::code() const {
  if (const auto* file = get<FileError>()) return file_error_code(*file);
  if (const auto* stored = get<storage::StorageError>()) return std::string(stored->code());
  return std::string(kReceiverCommittedCode);
}

// Takes the items one after another and stops at the first failure; items before it stay flushed,
// which does no harm, as nothing is recorded yet. Only the duplicating of handles and the flag
// updates happen under a part's lock.
Result<void, CheckpointError> flush_checkpoint_items(std::span<const CheckpointItem> items) {
  for (const auto& item : items) {
    // The handle, and the folder's while its creation is not flushed yet.
    struct Handles {
      UniqueFd file;
      UniqueFd folder;
      FileSystem* fs = nullptr;
    };
    std::optional<Result<Handles, FileError>> duplicate;
    if (item.part) {
      duplicate = item.part->with([](PartFile& part) -> Result<Handles, FileError> {
        auto file = checkpoint_part_file(part);
        if (!file) return fail(file.error());
        Handles handles{std::move(*file), UniqueFd(), part.fs};
        if (!part.folder_flushed) {
          handles.folder = UniqueFd(::fcntl(part.directory.get(), F_DUPFD_CLOEXEC, 0));
          if (!handles.folder) return fail(FileError::last_io("checkpoint_part_file"));
        }
        return handles;
      });
    }
    // Still empty when the item has no part or the callback did not run: there is no open part
    // file left to flush.
    if (!duplicate) return fail(CheckpointError{ReceiverCommitted{}});
    if (!*duplicate) return fail(CheckpointError{std::move(duplicate->error())});
    FileSystem& fs = *(*duplicate)->fs;
    if (fs.fdatasync((*duplicate)->file.get()) != 0)
      return fail(CheckpointError{FileError::last_io("checkpoint_part_file")});
    if ((*duplicate)->folder) {
      // The flag is set only after the sync succeeded, so a failed one is tried again at the next
      // checkpoint.
      if (int error = sync_folder(fs, (*duplicate)->folder.get()); error != 0)
        return fail(CheckpointError{FileError::io_error("checkpoint_part_file", error)});
      (void)item.part->with([](PartFile& part) { return part.folder_flushed = true; });
    }
    // Comes after the flush because it also drops the pages from the cache, which works only for
    // pages already written back. It returns nothing, since the final hash covers whatever it
    // leaves out.
    read_back_durable(item, (*duplicate)->file.get());
  }
  return {};
}

// The order is the guarantee: the store is written only once every item is on disk, so after a
// crash the recorded position does not point past the durable data.
Result<void, CheckpointError> checkpoint_part_files(std::span<const CheckpointItem> items,
                                                    CheckpointStore& store, std::int64_t now_ms) {
  if (auto flushed = flush_checkpoint_items(items); !flushed) return fail(std::move(flushed.error()));
  if (auto stored = store.write_transfer_checkpoint(items, now_ms); !stored) {
    return fail(CheckpointError{std::move(stored.error())});
  }
  return {};
}

// Checks length and hash of a complete part without moving it. A caller that does not pass
// DataFlush::now has to see to the durability of the data itself.
Result<void, FileError> check_part_file(PartFile& part, const Digest& expected, DataFlush flush) {
  if (part.written != part.size)
    return fail(FileError::destination_incomplete(part.size, part.written));
  if (flush == DataFlush::now && part.fs->fdatasync(part.file.get()) != 0)
    return fail(FileError::last_io("flush_part_file"));
  // What the checkpoints read back is not read again.
  const std::uint64_t resume_at = std::min(part.read_back, part.size);
  if (resume_at == 0 && part.size < kChunkSize) {
    // A small file in one read: a byte more than its size is asked for, so
    // that a longer file shows.
    std::vector<std::uint8_t> whole(static_cast<std::size_t>(part.size) + 1);
    // With size 10, 11 bytes are asked for: 10 back is right, 11 means that the file has grown,
    // fewer that it was cut. Size 0 works too, as the buffer still holds one byte.
    ssize_t n = -1;
    do {
      n = ::pread(part.file.get(), whole.data(), whole.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(FileError::last_io("read_part_for_final_hash"));
    if (static_cast<std::uint64_t>(n) != part.size)
      return fail(FileError::destination_incomplete(part.size, static_cast<std::uint64_t>(n)));
    if (blake3(std::span<const std::uint8_t>(whole.data(), part.size)) != expected)
      return fail(FileError::of(FileErrorKind::final_digest_mismatch));
    part.scratch = {};
    return {};
  }
  if (::lseek(part.file.get(), static_cast<off_t>(resume_at), SEEK_SET) < 0)
    return fail(FileError::last_io("rewind_part_for_final_hash"));
  // The saved state already covers the bytes before resume_at, so reading starts there and `total`
  // starts at the same number. If everything was read back, the loop only confirms the end of the
  // file.
  Blake3Hasher hasher = resume_at > 0 ? part.read_back_hash : Blake3Hasher();
  std::uint64_t total = resume_at;
  while (true) {
    ssize_t n = ::read(part.file.get(), part.scratch.data(), part.scratch.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(FileError::last_io("read_part_for_final_hash"));
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(part.scratch.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  // The loop runs to the real end of the file, not to `size`, so extra bytes behind the expected
  // end are noticed as well.
  if (total != part.size)
    return fail(FileError::destination_incomplete(part.size, total));
  if (hasher.finalize() != expected) return fail(FileError::of(FileErrorKind::final_digest_mismatch));
  // The buffer is given up once the check has passed; from here on the part is only fit to be
  // committed.
  part.scratch = {};
  return {};
}

// Does no checking of its own: check_part_file must have succeeded before. The file handle is
// handed over, while the folder handle stays in `part`, which lives until the commit has returned.
Result<CommittedFile, FileError> commit_checked_part_file(PartFile part, FolderFlush flush) {
  auto committed = commit_part_file(std::move(part.file), part.directory.get(), part.part_name,
                                    part.destination_path, part.replace_existing, *part.fs, flush);
  if (!committed) return fail(FileError::io_error(committed.error().during("commit_part_file")));
  return std::move(*committed);
}

Result<CommittedFile, FileError> final_hash_part_file(PartFile part, const Digest& expected, FolderFlush flush) {
  if (auto checked = check_part_file(part, expected, DataFlush::now); !checked) return fail(checked.error());
  return commit_checked_part_file(std::move(part), flush);
}

// Puts the number before the last extension: "report.pdf" gives "report (1).pdf" and "a.tar.gz"
// gives "a.tar (1).gz". A leading dot starts no extension, so ".profile" gives ".profile (1)". An
// empty name or one that is not valid UTF-8 gets no candidates.
std::vector<std::string> rename_candidates(const std::string& name) {
  std::vector<std::string> out;
  if (name.empty() || !utf8::is_valid(name)) return out;
  auto dot = name.rfind('.');
  bool has_extension = dot != std::string::npos && dot != 0;
  for (int n = 1; n <= kMaxRenameCandidates; ++n) {
    std::string suffix = " (" + std::to_string(n) + ")";
    if (has_extension)
      out.push_back(name.substr(0, dot) + suffix + name.substr(dot));
    else
      out.push_back(name + suffix);
  }
  return out;
}

// Moves the part to its final name, or to the first free numbered one when that name is held. The
// caller must use the path in the result, since it can differ from `destination`.
Result<CommittedFile, IoError> commit_part_file(UniqueFd file, int directory,
                                                const std::string& part_name,
                                                const std::filesystem::path& destination,
                                                bool replace, FileSystem& fs, FolderFlush flush) {
  const std::string name = destination.filename().string();
  // The file stands under its final name once the move succeeded; a failed
  // folder flush after it is reported beside the success, not instead of it.
  auto finish = [&](const std::filesystem::path& final_path) -> Result<CommittedFile, IoError> {
    file.reset();
    CommittedFile committed{final_path, std::nullopt, UniqueFd()};
    if (flush == FolderFlush::by_caller) {
      committed.unflushed_folder = UniqueFd(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
      if (committed.unflushed_folder) return committed;
      // Without a handle of its own for the caller, the folder is flushed here.
    }
    if (int error = sync_folder(fs, directory); error != 0)
      committed.folder_flush_failure = IoError{"sync_destination_directory", error};
    return committed;
  };

  int error = 0;
  if (replace) {
    // Without flags the rename replaces an existing file in one step, so readers see either the
    // old file or the new one.
    if (fs.renameat2(directory, part_name.c_str(), directory, name.c_str(), 0) != 0)
      error = errno;
  } else {
    error = move_part_no_clobber(fs, directory, part_name, name);
  }
  if (error == 0) return finish(destination);
  if (!is_name_collision(error, directory, name)) return fail(IoError{"commit_part_file", error});

  for (const auto& candidate : rename_candidates(name)) {
    // Skips taken names cheaply; it is not what prevents overwriting. The no-replace move does
    // that if the name is taken right after this look.
    if (entry_present(directory, candidate)) continue;
    int candidate_error = move_part_no_clobber(fs, directory, part_name, candidate);
    if (candidate_error == 0) return finish(destination.parent_path() / candidate);
    if (!is_name_collision(candidate_error, directory, candidate))
      return fail(IoError{"commit_part_file", candidate_error});
  }
  // With every candidate used up, the error of the first move is reported, as it concerns the name
  // that was asked for.
  return fail(IoError{"commit_part_file", error});
}

// Flushes each folder once for many files that were committed with FolderFlush::by_caller. The
// number in a failure is the file's index in `committed`; entries without a folder handle are
// passed over.
std::vector<std::pair<std::size_t, IoError>> flush_committed_folders(std::span<const CommittedFile* const> committed,
                                                                     FileSystem& fs) {
  std::vector<std::pair<std::size_t, IoError>> failures;
  std::vector<std::pair<dev_t, ino_t>> flushed;
  for (std::size_t i = 0; i < committed.size(); ++i) {
    const int folder = committed[i]->unflushed_folder.get();
    if (folder < 0) continue;
    struct stat st {};
    const bool known = ::fstat(folder, &st) == 0;
    // Each file has its own handle to the folder, so descriptor numbers cannot show that two are
    // the same; device and inode can. If fstat fails, the folder is flushed anyway.
    if (known && std::find(flushed.begin(), flushed.end(), std::pair{st.st_dev, st.st_ino}) != flushed.end()) continue;
    if (int error = sync_folder(fs, folder); error != 0) {
      failures.emplace_back(i, IoError{"sync_destination_directory", error});
      continue;
    }
    // Only a successful flush is remembered. After a failed one, the next file in the same folder
    // tries again and gets a failure entry of its own if that fails too.
    if (known) flushed.emplace_back(st.st_dev, st.st_ino);
  }
  return failures;
}

// Returns false when the path is not a removable part file under `root`, and an error when opening
// the folder or the removal itself fails. "a.bin.part" qualifies by name, while ".part" does not,
// as its only dot comes first.
Result<bool, IoError> remove_part_file(const std::filesystem::path& root,
                                       const std::filesystem::path& path, FileSystem& fs) {
  const std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "part") return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  std::error_code ec;
  auto canonical_root = std::filesystem::canonical(root, ec);
  if (ec) return false;
  auto parent = path.parent_path();
  auto canonical_parent = std::filesystem::canonical(parent.empty() ? "." : parent, ec);
  if (ec) return false;
  auto r = canonical_root.begin();
  auto p = canonical_parent.begin();
  // Compares whole components, not characters: under root /data/in the folder /data/in/sub passes
  // and /data/input does not. Both sides are canonical, so links and ".." are already resolved.
  for (; r != canonical_root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == canonical_parent.end() || *p != *r) return false;
  }
  // From here on the entry is looked up and removed through this handle, so both steps act on the
  // same folder even if the path changes meanwhile.
  auto dir = open_directory_no_follow(canonical_parent);
  if (!dir) return fail(dir.error().during("remove_part_file"));
  // Only a regular file is removed, also if the entry changed since it was inspected.
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  if (fs.unlinkat(dir->get(), name.c_str(), 0) != 0)
    return fail(IoError{"remove_part_file", errno});
  return true;
}

std::string part_file_remove_failed_line(const IoError& error) {
  return "HISTORY part_file_remove_failed code=" + std::string(file_io_error_code(error)) +
         " kind=" + std::string(io_error_kind_name(error.kind())) + " errno=" + std::to_string(error.os_error);
}

}  // namespace tarnuvo::files
