/*
 * Packs one folder tree into a gzip-compressed tar file and returns its final size.
 * create_package_archive walks the tree with its own stack and hands each entry to TarWriter,
 * which forms 512-byte blocks; GzipFile compresses them into a buffer and writes that to a
 * .partial file. The closing order matters: tar end blocks, end of the gzip stream, last drain,
 * fsync, rename. A failure or cancel before the rename returns early, and PartialFile's destructor
 * removes the unfinished file.
 */
#include "tarnuvo/files/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/files/paths.hpp"
#include "tarnuvo/files/system.hpp"

namespace tarnuvo::files {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kWriteBuffer = 1024 * 1024;
constexpr std::size_t kCopyBuffer = 256 * 1024;

// A failed write carries its errno; the caller chooses the operation word.
struct WriteFailure {
  int os_error = 0;
};

// gzip (level 1, one member, no name, time 0) into a 1 MiB buffer in front of a file.
class GzipFile {
 public:
  GzipFile(FileSystem& fs, int fd) : fs_(fs), fd_(fd), out_(kWriteBuffer) {
    std::memset(&stream_, 0, sizeof stream_);
    // Window bits 31 are 15 for the largest window plus 16, which makes zlib write a gzip header
    // and trailer instead of its own format. ready() reports a failed start, so the caller must
    // ask before the first write.
    ok_ = ::deflateInit2(&stream_, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipFile() { ::deflateEnd(&stream_); }
  GzipFile(const GzipFile&) = delete;
  GzipFile& operator=(const GzipFile&) = delete;

  bool ready() const { return ok_; }

  // Returns when zlib has taken the whole input; compressed bytes may still sit inside the stream
  // until finish(). The length is narrowed to uInt, so one call must stay below 4 GiB.
  Result<void, WriteFailure> write(const std::uint8_t* data, std::size_t length) {
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(length);
    while (stream_.avail_in > 0) {
      if (auto r = deflate_step(Z_NO_FLUSH); !r) return r;
    }
    return {};
  }

  // Ends the gzip member.
  Result<void, WriteFailure> finish() {
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    // With Z_FINISH, Z_OK or Z_BUF_ERROR means the output space ran out, so the buffer is emptied
    // and deflate is called again. On Z_STREAM_END the last bytes are still in out_, and the
    // caller must call drain() once more.
    while (true) {
      stream_.next_out = out_.data() + used_;
      stream_.avail_out = static_cast<uInt>(out_.size() - used_);
      int rc = ::deflate(&stream_, Z_FINISH);
      used_ = out_.size() - stream_.avail_out;
      if (rc == Z_STREAM_END) return {};
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(WriteFailure{EIO});
      if (auto r = drain(); !r) return r;
    }
  }

  // Empties the buffer into the file.
  Result<void, WriteFailure> drain() {
    std::size_t done = 0;
    while (done < used_) {
      ssize_t n = fs_.pwrite(fd_, out_.data() + done, used_ - done, static_cast<off_t>(offset_));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(WriteFailure{errno});
      }
      done += static_cast<std::size_t>(n);
      offset_ += static_cast<std::uint64_t>(n);
    }
    used_ = 0;
    return {};
  }

 private:
  Result<void, WriteFailure> deflate_step(int flush) {
    // Draining a full buffer first leaves deflate at least one free output byte. Z_BUF_ERROR below
    // then only says that this call made no progress, which is not a failure.
    if (used_ == out_.size()) {
      if (auto r = drain(); !r) return r;
    }
    stream_.next_out = out_.data() + used_;
    stream_.avail_out = static_cast<uInt>(out_.size() - used_);
    int rc = ::deflate(&stream_, flush);
    used_ = out_.size() - stream_.avail_out;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(WriteFailure{EIO});
    return {};
  }

  FileSystem& fs_;
  int fd_;
  z_stream stream_{};
  bool ok_ = false;
  std::vector<std::uint8_t> out_;
  std::size_t used_ = 0;
  std::uint64_t offset_ = 0;
};

using Header = std::array<std::uint8_t, kBlock>;

void put_text(Header& h, std::size_t at, std::size_t width, std::string_view text) {
  if (!text.empty()) std::memcpy(h.data() + at, text.data(), std::min(width, text.size()));
}

// Octal digits, zero-padded, ending in NUL; values too large for the field use
// the base-256 form (high bit set, big-endian).
void put_number(Header& h, std::size_t at, std::size_t width, std::uint64_t value) {
  // octal_limit becomes 8 to the power width - 1, the first value that no longer fits beside the
  // closing NUL: 2097152 for an 8-byte field, 8 GiB for a 12-byte one. The clamp keeps wider
  // fields from overflowing.
  std::uint64_t octal_limit = 1;
  for (std::size_t i = 0; i + 1 < width; ++i) {
    if (octal_limit > std::numeric_limits<std::uint64_t>::max() / 8) {
      octal_limit = std::numeric_limits<std::uint64_t>::max();
      break;
    }
    octal_limit *= 8;
  }
  if (value < octal_limit) {
    for (std::size_t i = width - 1; i-- > 0;) {
      h[at + i] = static_cast<std::uint8_t>('0' + (value & 7));
      value >>= 3;
    }
    h[at + width - 1] = 0;
    return;
  }
  // A size of exactly 8 GiB in the 12-byte field lands here: byte 7 becomes 2, byte 0 becomes 0x80
  // and the others 0. Byte 0 is left out of the loop because it holds the marker.
  for (std::size_t i = width; i-- > 1;) {
    h[at + i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  h[at] = 0x80;
}

// The checksum is the sum of all header bytes with its own field counted as eight spaces, so this
// must run after the last change to the header. The largest possible sum, 512 * 255 = 130560, fits
// the six octal digits.
void seal(Header& h) {
  std::memset(h.data() + 148, ' ', 8);
  std::uint32_t sum = 0;
  for (auto byte : h) sum += byte;
  for (std::size_t i = 6; i-- > 0;) {
    h[148 + i] = static_cast<std::uint8_t>('0' + (sum & 7));
    sum >>= 3;
  }
  h[154] = 0;
  h[155] = ' ';
}

Header make_header(std::string_view name, char type, std::uint32_t mode, std::uint64_t size,
                   std::uint64_t mtime, std::string_view link) {
  Header h{};
  put_text(h, 0, 100, name);
  put_number(h, 100, 8, mode);
  put_number(h, 108, 8, 0);  // uid
  put_number(h, 116, 8, 0);  // gid
  put_number(h, 124, 12, size);
  put_number(h, 136, 12, mtime);
  h[156] = static_cast<std::uint8_t>(type);
  put_text(h, 157, 100, link);
  put_text(h, 257, 6, "ustar ");
  put_text(h, 263, 2, std::string_view(" \0", 2));
  seal(h);
  return h;
}

// Turns entries into tar blocks. A regular file needs entry(), then data() for exactly the
// promised size, then pad(); folders and links need entry() alone. end() comes once, after the
// last entry.
class TarWriter {
 public:
  explicit TarWriter(GzipFile& out) : out_(out) {}

  Result<void, WriteFailure> entry(std::string_view name, char type, std::uint32_t mode, std::uint64_t size,
                                   std::uint64_t mtime, std::string_view link = {}) {
    // The long record must come before the header it belongs to. 99 bytes still fit with a closing
    // NUL; from 100 on the full text goes into the record and the header repeats only its first
    // 100 bytes.
    if (name.size() >= 100) {
      if (auto r = long_field('L', name); !r) return r;
    }
    if (link.size() >= 100) {
      if (auto r = long_field('K', link); !r) return r;
    }
    Header h = make_header(name, type, mode, size, mtime, link);
    return out_.write(h.data(), h.size());
  }

  Result<void, WriteFailure> data(const std::uint8_t* bytes, std::size_t length) {
    pending_ += length;
    return out_.write(bytes, length);
  }

  // Pads the data written since the last header to a whole block.
  Result<void, WriteFailure> pad() {
    // A file of 1300 bytes leaves 276 in its last block and gets 236 zeros; an empty file or a
    // whole number of blocks gets none. Resetting pending_ starts the count for the next file.
    std::size_t rest = static_cast<std::size_t>(pending_ % kBlock);
    pending_ = 0;
    if (rest == 0) return {};
    static const std::array<std::uint8_t, kBlock> zeros{};
    return out_.write(zeros.data(), kBlock - rest);
  }

  Result<void, WriteFailure> end() {
    static const std::array<std::uint8_t, 2 * kBlock> zeros{};
    return out_.write(zeros.data(), zeros.size());
  }

 private:
  // A name or link target that does not fit its 100-byte field.
  Result<void, WriteFailure> long_field(char type, std::string_view text) {
    // The recorded size counts a closing NUL, and the block count below leaves room for it: 511
    // bytes take one block, 512 take two. The body is written already padded and is not counted in
    // pending_, so no pad() follows.
    Header h = make_header("././@LongLink", type, 0644, text.size() + 1, 0, {});
    if (auto r = out_.write(h.data(), h.size()); !r) return r;
    std::vector<std::uint8_t> body((text.size() / kBlock + 1) * kBlock, 0);
    std::copy(text.begin(), text.end(), body.begin());
    return out_.write(body.data(), body.size());
  }

  GzipFile& out_;
  std::uint64_t pending_ = 0;
};

// Only the file kind and whether any write bit is set survive; execute bits of files are not
// carried over, so a file of mode 0755 is stored as 0644.
std::uint32_t entry_mode(const struct stat& st) {
  bool read_only = (st.st_mode & 0222) == 0;
  if (S_ISDIR(st.st_mode)) return read_only ? 0555 : 0755;
  if (S_ISLNK(st.st_mode)) return 0644;
  return read_only ? 0444 : 0644;
}

std::uint64_t entry_mtime(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// Owns the unfinished archive on disk. Unless keep() was called, the destructor removes the file,
// which covers the caller's early returns. keep() belongs after the successful rename; called
// earlier, it would leave a half-written file behind on failure.
class PartialFile {
 public:
  PartialFile(FileSystem& fs, std::filesystem::path path) : fs_(fs), path_(std::move(path)) {}
  ~PartialFile() {
    fd_.reset();
    if (!kept_) ::unlink(path_.c_str());
  }
  bool open() {
    fd_.reset(fs_.openat(AT_FDCWD, path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    return fd_.valid();
  }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }
  void keep() { kept_ = true; }

 private:
  FileSystem& fs_;
  std::filesystem::path path_;
  UniqueFd fd_;
  bool kept_ = false;
};

// A folder still to be listed: its parent's open descriptor and its name in
// it (it is opened from there when its turn comes, never by full path), its
// entry name and depth. Siblings share their parent's descriptor, so no more
// folders are open than the tree is deep.
struct Pending {
  // Null for the package folder itself, which is open before the walk starts.
  std::shared_ptr<UniqueFd> parent;
  std::string file_name;
  std::filesystem::path path;
  std::string name;
  std::size_t depth;
};

Result<void, DirectoryError> copy_file(FileSystem& fs, TarWriter& tar, int folder, const DirectoryEntry& entry,
                                       std::string_view name, const struct stat& st,
                                       std::vector<std::uint8_t>& buffer) {
  // O_NONBLOCK keeps the open from hanging if the entry has become a FIFO since it was inspected;
  // fstat on the descriptor then refuses whatever is not a regular file.
  UniqueFd file(fs.openat(folder, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!file) return fail(DirectoryError::last_io("open_package_file"));
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return fail(DirectoryError::last_io("open_package_file"));
  if (!S_ISREG(opened.st_mode)) return fail(DirectoryError::of(DirectoryErrorKind::special_source));
  // The size from the earlier inspection goes into the header, so exactly that many bytes must
  // follow. A file that has grown is read only up to it; one that has shrunk ends the loop early
  // and fails.
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (auto r = tar.entry(name, '0', entry_mode(st), size, entry_mtime(st)); !r)
    return fail(DirectoryError::io_error("write_package_entry", r.error().os_error));
  std::uint64_t copied = 0;
  while (copied < size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - copied));
    ssize_t n = ::read(file.get(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DirectoryError::last_io("write_package_entry"));
    }
    if (n == 0) break;
    if (auto r = tar.data(buffer.data(), static_cast<std::size_t>(n)); !r)
      return fail(DirectoryError::io_error("write_package_entry", r.error().os_error));
    copied += static_cast<std::uint64_t>(n);
  }
  // Never pad a short file into the archive: the header promised `size` bytes.
  if (copied < size) return fail(DirectoryError::wrap(FileError::of(FileErrorKind::source_changed)));
  if (auto r = tar.pad(); !r) return fail(DirectoryError::io_error("write_package_entry", r.error().os_error));
  return {};
}

}  // namespace

std::filesystem::path package_partial_path(const std::filesystem::path& archive) {
  auto partial = archive;
  partial += ".partial";
  return partial;
}

Result<std::uint64_t, DirectoryError> create_package_archive(const std::filesystem::path& package,
                                                             const std::filesystem::path& archive,
                                                             std::uint64_t limit,
                                                             const CancelProbe& cancel, FileSystem& fs) {
  const auto partial_path = package_partial_path(archive);
  std::string root_name = package.filename().string();
  if (root_name.empty() || root_name == "." || root_name == ".." || !utf8::is_valid(root_name))
    return fail(DirectoryError::of(DirectoryErrorKind::non_utf8_path));

  PartialFile partial(fs, partial_path);
  if (!partial.open()) return fail(DirectoryError::last_io("create_package_archive"));
  GzipFile gzip(fs, partial.fd());
  if (!gzip.ready()) return fail(DirectoryError::io_error("create_package_archive", ENOMEM));
  TarWriter tar(gzip);

  // The package folder itself must not be a link; what was opened is judged.
  UniqueFd root_folder(fs.openat(AT_FDCWD, package.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!root_folder) {
    if (errno == ELOOP || errno == ENOTDIR)
      return fail(DirectoryError::of(DirectoryErrorKind::root_not_directory));
    return fail(DirectoryError::last_io("inspect_package"));
  }
  struct stat root {};
  if (::fstat(root_folder.get(), &root) != 0) return fail(DirectoryError::last_io("inspect_package"));
  if (!S_ISDIR(root.st_mode)) return fail(DirectoryError::of(DirectoryErrorKind::root_not_directory));
  if (auto r = tar.entry(root_name, '5', entry_mode(root), 0, entry_mtime(root)); !r)
    return fail(DirectoryError::io_error("write_package_entry", r.error().os_error));

  // The walk is depth first, taking the folder pushed last. A folder's own header is written while
  // its parent is listed, so it precedes its contents in the archive.
  std::vector<Pending> stack;
  stack.push_back(Pending{nullptr, {}, package, root_name, 0});
  std::uint64_t count = 1;
  // Sum of the regular files' sizes before compression; headers and links are not counted.
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buffer(kCopyBuffer);
  while (!stack.empty()) {
    if (cancel && cancel()) return fail(DirectoryError::of(DirectoryErrorKind::cancelled));
    Pending folder = std::move(stack.back());
    stack.pop_back();
    // Shared with the subfolders pushed below, so the descriptor stays open until the last of them
    // has had its turn, and closes after this pass if there are none.
    auto current = std::make_shared<UniqueFd>();
    if (!folder.parent) {
      *current = std::move(root_folder);
    } else {
      // A folder swapped for a link since it was inspected is refused here,
      // so nothing outside the package is read.
      auto opened = open_walk_folder(folder.parent->get(), folder.file_name, fs);
      if (!opened) return fail(opened.error());
      *current = std::move(*opened);
    }
    auto listing = list_walk_folder(current->get(), folder.path);
    if (!listing) return fail(listing.error());
    const int dir = current->get();
    for (const auto& entry : *listing) {
      if (cancel && cancel()) return fail(DirectoryError::of(DirectoryErrorKind::cancelled));
      if (++count > kMaxPackageEntries)
        return fail(DirectoryError::of(DirectoryErrorKind::too_many_entries, kMaxPackageEntries));
      std::string name = folder.name + "/" + entry.name;
      struct stat st {};
      if (::fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(DirectoryError::last_io("inspect_package_entry"));
      if (S_ISLNK(st.st_mode)) {
        // readlinkat cuts a long target without an error. The spare bytes make a target over the
        // limit come back longer than kMaxLinkTargetBytes, so the check below sees it.
        std::vector<char> target(kMaxLinkTargetBytes + 2);
        ssize_t n = ::readlinkat(dir, entry.name.c_str(), target.data(), target.size());
        if (n < 0) return fail(DirectoryError::last_io("read_package_link"));
        std::string_view text(target.data(), static_cast<std::size_t>(n));
        if (text.empty() || text.size() > kMaxLinkTargetBytes || !utf8::is_valid(text))
          return fail(DirectoryError::of(DirectoryErrorKind::link_target_invalid));
        if (auto r = tar.entry(name, '2', entry_mode(st), 0, entry_mtime(st), text); !r)
          return fail(DirectoryError::io_error("write_package_link", r.error().os_error));
      } else if (S_ISDIR(st.st_mode)) {
        std::size_t depth = folder.depth + 1;
        if (depth > kMaxWalkDepth) return fail(DirectoryError::of(DirectoryErrorKind::too_deep, kMaxWalkDepth));
        if (auto r = tar.entry(name, '5', entry_mode(st), 0, entry_mtime(st)); !r)
          return fail(DirectoryError::io_error("write_package_entry", r.error().os_error));
        stack.push_back(Pending{current, entry.name, entry.path, name, depth});
      } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        return fail(DirectoryError::of(DirectoryErrorKind::special_source));
      } else {
        std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        // Comparing with what is left avoids an overflowing sum: with limit 100 and total 60, a
        // size of 50 exceeds the remaining 40 and is refused before its header is written.
        if (total > limit || size > limit - total)
          return fail(DirectoryError::of(DirectoryErrorKind::total_too_large));
        if (auto copied = copy_file(fs, tar, dir, entry, name, st, buffer); !copied) return fail(copied.error());
        total += size;
      }
    }
  }
  if (auto r = tar.end(); !r) return fail(DirectoryError::io_error("finish_package_archive", r.error().os_error));
  if (auto r = gzip.finish(); !r)
    return fail(DirectoryError::io_error("finish_package_archive", r.error().os_error));
  if (auto r = gzip.drain(); !r) return fail(DirectoryError::io_error("flush_package_archive", r.error().os_error));
  // Synced before the rename, so that the final name does not appear after a crash with contents
  // that had not reached the disk.
  if (fs.fsync(partial.fd()) != 0) return fail(DirectoryError::last_io("sync_package_archive"));
  partial.close();

  auto folder = archive.parent_path().empty() ? std::filesystem::path(".") : archive.parent_path();
  // Without flags the rename replaces an existing archive in one step.
  if (fs.renameat2(AT_FDCWD, partial_path.c_str(), AT_FDCWD, archive.c_str(), 0) != 0)
    return fail(DirectoryError::last_io("rename_package_archive"));
  partial.keep();
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) fs.fsync(dir.get());
  struct stat written {};
  if (::stat(archive.c_str(), &written) != 0) return fail(DirectoryError::last_io("inspect_package_archive"));
  return static_cast<std::uint64_t>(written.st_size);
}

}  // namespace tarnuvo::files
