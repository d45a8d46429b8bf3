/*
 * Opens a regular file for sending, reads it in chunks while hashing it, and finally confirms that
 * it is still the file that was opened. Both ways of opening record size, modification time,
 * device and inode in a SourceDescriptor, and later steps measure against that record. Sequential
 * reads advance the position and the running hash together; the threaded read stores a finished
 * digest instead. The final check gives out the whole-file digest only once the position has
 * reached the recorded size. A rewind is needed before a second pass.
 */
#include "tarnuvo/files/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tarnuvo/files/part_file.hpp"
#include "tarnuvo/files/tree_hash.hpp"

namespace tarnuvo::files {
namespace {

// Signed, so times before 1970 work too: -1 seconds and 500000000 nanoseconds give -500000000.
std::int64_t modified_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

// Takes over the file and keeps a pointer to `fs`, which must therefore outlive the descriptor.
// The path stays unset here; open_source_no_follow fills it in, and its presence later selects how
// the final check is made.
SourceDescriptor make_descriptor(FileSystem& fs, UniqueFd file, std::uint64_t size, const struct stat& st) {
  SourceDescriptor source;
  source.fs = &fs;
  source.buffer.assign(clamp_chunk_length(size), 0);
  source.file = std::move(file);
  source.size = size;
  source.modified_ns = modified_ns_of(st);
  source.device = static_cast<std::uint64_t>(st.st_dev);
  source.inode = static_cast<std::uint64_t>(st.st_ino);
  source.position = 0;
  return source;
}

}  // namespace

Result<SourceDescriptor, FileError> open_source_no_follow(const std::filesystem::path& path, FileSystem& fs) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(FileError::last_io("source_symlink_metadata"));
  // Folders, links, FIFOs, sockets and devices are refused before any open.
  if (!S_ISREG(st.st_mode)) return fail(FileError::of(FileErrorKind::source_not_regular));
  // O_NONBLOCK keeps the open from waiting if a FIFO has taken the path since the lstat, and
  // O_NOFOLLOW turns a link that appeared there into ELOOP.
  UniqueFd file(fs.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!file) {
    if (errno == ELOOP) return fail(FileError::of(FileErrorKind::source_not_regular));
    return fail(FileError::last_io("open_source"));
  }
  // Whatever was swapped in since the inspection, judge what is open now.
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return fail(FileError::last_io("source_symlink_metadata"));
  if (!S_ISREG(opened.st_mode)) return fail(FileError::of(FileErrorKind::source_not_regular));
  // Reads block again. The only status flag it was opened with is
  // O_NONBLOCK, so clearing every settable one clears just that.
  ::fcntl(file.get(), F_SETFL, 0);
  auto source = make_descriptor(fs, std::move(file), static_cast<std::uint64_t>(opened.st_size), opened);
  source.path = path;
  return source;
}

// For a file that arrives already open, with no path to look at again. It owns the descriptor, so
// a failure closes it.
Result<SourceDescriptor, FileError> source_descriptor_metadata(UniqueFd file, FileSystem& fs) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(FileError::last_io("source_descriptor_metadata"));
  if (!S_ISREG(st.st_mode)) return fail(FileError::of(FileErrorKind::source_not_regular));
  // The size comes from seeking, so a descriptor that cannot seek is refused here. The offset is
  // put back to the start afterwards.
  off_t end = ::lseek(file.get(), 0, SEEK_END);
  if (end < 0) return fail(FileError::last_io("source_descriptor_seek_end"));
  if (::lseek(file.get(), 0, SEEK_SET) < 0) return fail(FileError::last_io("source_descriptor_seek"));
  return make_descriptor(fs, std::move(file), static_cast<std::uint64_t>(end), st);
}

// Reports the values recorded at opening, without asking the file system again.
SourceIdentity source_identity(const SourceDescriptor& source) {
  return SourceIdentity{source.device, source.inode, source.size, source.modified_ns};
}

namespace {

// Reads the next chunk into the source's buffer and adds it to the whole-file
// digest; an empty span at the end.
Result<std::span<const std::uint8_t>, FileError> read_next(SourceDescriptor& source) {
  // The size recorded at opening sets the end, so bytes appended later are not read. An empty file
  // gives the empty span on the first call.
  if (source.position >= source.size) return std::span<const std::uint8_t>{};
  const std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(source.size - source.position, kChunkSize));
  std::size_t done = 0;
  // pread may return less than asked, so the loop goes on until the chunk is full. Explicit
  // offsets make the descriptor's own file offset irrelevant.
  while (done < length) {
    ssize_t n = source.fs->pread(source.file.get(), source.buffer.data() + done, length - done,
                                 static_cast<off_t>(source.position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(FileError::last_io("read_source_chunk"));
    }
    // End of file before the recorded size means the file has shrunk since it was opened.
    if (n == 0) return fail(FileError::of(FileErrorKind::source_changed));
    done += static_cast<std::size_t>(n);
  }
  std::span<const std::uint8_t> data(source.buffer.data(), length);
  // The hash and the position move only after a full chunk has arrived. A failed read leaves both
  // as they were, so no byte is hashed twice if the call is repeated.
  source.file_hash.update(data);
  source.position += length;
  return data;
}

}  // namespace

// The chunk's data points into the source's buffer, so it must be used before the next read, a
// rewind or a release of the buffer. An empty optional marks the end. For a file read in one
// chunk, check_source_unchanged finalizes the same hash again, so finalizing must not use up its
// state.
Result<std::optional<SourceChunk>, FileError> read_source_chunk(SourceDescriptor& source) {
  const std::uint64_t offset = source.position;
  auto data = read_next(source);
  if (!data) return fail(data.error());
  if (data->empty()) return std::optional<SourceChunk>{};
  SourceChunk chunk;
  chunk.data = *data;
  chunk.offset = offset;
  // A file read in one chunk: that chunk's digest is the whole file's.
  chunk.digest = offset == 0 && data->size() == source.size ? source.file_hash.finalize() : blake3(chunk.data);
  return std::optional<SourceChunk>(chunk);
}

// Hashes whatever is left after the current position and discards the data, which lets the final
// check succeed for a file that was only partly read.
Result<void, FileError> read_source_to_end(SourceDescriptor& source) {
  for (;;) {
    auto data = read_next(source);
    if (!data) return fail(data.error());
    if (data->empty()) return {};
  }
}

Result<void, FileError> read_source_to_end_on_threads(SourceDescriptor& source, std::size_t threads) {
  // The threaded path hashes from byte zero and cannot continue a running hash, so a source that
  // has already been partly read goes on sequentially. So do small files and a single thread.
  if (source.position != 0 || source.size <= kTreePieceBytes || threads <= 1) return read_source_to_end(source);
  auto digest = hash_file_on_threads(*source.fs, source.file.get(), source.size, threads);
  if (!digest) return fail(std::move(digest.error()));
  // file_hash has seen none of the data, so the result is kept apart in whole_digest. Moving the
  // position to the end is what lets check_source_unchanged accept the source.
  source.whole_digest = *digest;
  source.position = source.size;
  return {};
}

// Fills the caller's memory and leaves position, buffer and digest untouched, so it can be used
// between sequential reads.
Result<void, FileError> read_source_range(const SourceDescriptor& source, std::uint64_t offset,
                                          std::span<std::uint8_t> out) {
  // Comparing with the remainder avoids a sum that could wrap. With size 100 and offset 90, a span
  // of 20 is refused because only 10 bytes remain; the first test keeps the subtraction from going
  // below zero.
  if (offset > source.size || out.size() > source.size - offset)
    return fail(FileError::of(FileErrorKind::source_changed));
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = source.fs->pread(source.file.get(), out.data() + done, out.size() - done,
                                 static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(FileError::last_io("read_source_range"));
    }
    if (n == 0) return fail(FileError::of(FileErrorKind::source_changed));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Takes the source by value, so the file is closed when this returns; use check_source_unchanged
// to keep it open.
Result<Digest, FileError> check_source_final_metadata(SourceDescriptor source) {
  return check_source_unchanged(source);
}

Result<Digest, FileError> check_source_unchanged(SourceDescriptor& source) {
  // A digest of part of the file must not pass for the whole: with size 10 and position 4 the call
  // fails and reports both numbers.
  if (source.position != source.size)
    return fail(FileError::source_incomplete(source.size, source.position));
  struct stat st {};
  std::uint64_t length = 0;
  // With a path, lstat looks at what the name holds now, including a link put in its place.
  // Without one, only the open descriptor can be asked.
  if (source.path) {
    if (::lstat(source.path->c_str(), &st) != 0)
      return fail(FileError::last_io("source_final_metadata"));
    length = static_cast<std::uint64_t>(st.st_size);
  } else {
    if (::fstat(source.file.get(), &st) != 0)
      return fail(FileError::last_io("source_descriptor_final_metadata"));
    off_t end = ::lseek(source.file.get(), 0, SEEK_END);
    if (end < 0) return fail(FileError::last_io("source_descriptor_final_seek"));
    length = static_cast<std::uint64_t>(end);
  }
  if (!S_ISREG(st.st_mode) || length != source.size || modified_ns_of(st) != source.modified_ns)
    return fail(FileError::of(FileErrorKind::source_changed));
  // Another file moved onto the path since it was opened is not the one read.
  if (source.path && (static_cast<std::uint64_t>(st.st_dev) != source.device ||
                      static_cast<std::uint64_t>(st.st_ino) != source.inode))
    return fail(FileError::of(FileErrorKind::source_changed));
  // whole_digest is set only by the threaded read, and then file_hash is empty, so it has to take
  // precedence.
  return source.whole_digest ? *source.whole_digest : source.file_hash.finalize();
}

// Prepares a second pass over the same open file; size and modification time stay as recorded at
// opening. A whole_digest left behind would be returned for the new pass. The buffer is allocated
// again because release_source_buffer may have emptied it.
void rewind_source(SourceDescriptor& source) {
  source.position = 0;
  source.file_hash.reset();
  source.whole_digest.reset();
  source.buffer.assign(clamp_chunk_length(source.size), 0);
}

// After this, sequential reads have no buffer to fill until rewind_source restores it;
// read_source_range still works because it uses the caller's memory. Clearing alone would keep the
// capacity allocated.
void release_source_buffer(SourceDescriptor& source) {
  source.buffer.clear();
  source.buffer.shrink_to_fit();
}

}  // namespace tarnuvo::files
