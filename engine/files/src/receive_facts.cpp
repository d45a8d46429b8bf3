/*
 * Turns small settings files, reply texts and file metadata into checked values that describe how
 * files are received. The settings readers share one bounded text reader and fall back to a
 * default when it yields nothing, so a caller gets a usable answer instead of an error. The album
 * adapter is the one piece of shared state: it sits in a process-wide slot behind a mutex, and
 * readers take a shared pointer out of it. Fingerprints and volume figures come straight from the
 * kernel on each call, with nothing cached between calls.
 */
#include "tarnuvo/files/receive_facts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/files/system.hpp"

namespace tarnuvo::files {
namespace {

// Lower case without the dot, because is_media_file folds the extension before it searches here.
constexpr std::string_view kMediaExtensions[] = {"jpg",  "jpeg", "png", "gif", "webp", "heic",
                                                 "heif", "avif", "bmp", "tif", "tiff", "dng",
                                                 "mp4",  "mov",  "m4v", "3gp"};

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochDelta1601 = 11644473600;

// A settings file's text; nothing when it is missing, unreadable, not UTF-8,
// a link, or not a regular file at all (a FIFO there is refused at once
// instead of holding the session until some writer appears).
std::optional<std::string> read_text(const std::filesystem::path& file, std::size_t max_bytes) {
  // O_NONBLOCK lets the open of a FIFO return at once, so the fstat below can refuse it;
  // O_NOFOLLOW makes the open fail when the last component is a link.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  std::vector<char> buffer(4096);
  // The bound is checked before each read, so the text can pass max_bytes by up to one buffer:
  // with 4096 it may reach 8192. A caller that needs a strict limit has to test the size itself,
  // as read_receive_directory_setting does.
  while (text.size() <= max_bytes) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

// Returns a view into the caller's text, so that text must outlive the result. Text that is all
// white space gives an empty view.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t pos = start;
    auto c = utf8::decode_next(text, pos);
    if (!c || !utf8::is_white_space(*c)) break;
    start = pos;
  }
  std::size_t end = start;
  // `end` moves only past characters that are not white space, so inner spaces stay and trailing
  // ones drop: for " a b " it stops after "b". Undecodable bytes end the scan and leave the tail
  // untrimmed.
  std::size_t pos = start;
  while (pos < text.size()) {
    auto c = utf8::decode_next(text, pos);
    if (!c) return text.substr(start);
    if (!utf8::is_white_space(*c)) end = pos;
  }
  return text.substr(start, end - start);
}

struct AlbumSlot {
  std::mutex lock;
  std::shared_ptr<AlbumAdapter> adapter;
};

// The slot is created on first use and never deleted, so it can still be used by code that runs
// during static destruction.
AlbumSlot& album_slot() {
  static auto* slot = new AlbumSlot;
  return *slot;
}

}  // namespace

// The event goes into the line whole or not at all: one character outside the list, such as a line
// break or a slash, turns it into "invalid_event". That keeps each result on a single line.
std::string receive_diagnostic_line(std::string_view event) {
  bool valid = !event.empty() && event.size() <= 160 &&
               std::all_of(event.begin(), event.end(), [](char c) {
                 return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == ' ' || c == '-' || c == '.' || c == ':' || c == '=' || c == '_';
               });
  return "RECEIVE " + (valid ? std::string(event) : std::string("invalid_event"));
}

// The flag depends on the part before the first colon: "saved:2" and plain "saved" both set it,
// while "skipped:1" does not. Capitals and "-" are refused here, though receive_diagnostic_line
// accepts them.
ReceiveResultLabel receive_result_label(std::string_view reply) {
  bool valid = !reply.empty() && reply.size() <= 64 &&
               std::all_of(reply.begin(), reply.end(), [](char c) {
                 return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '_';
               });
  if (!valid) return {"invalid_result", false};
  auto head = reply.substr(0, reply.find(':'));
  return {std::string(reply), head == "saved" || head == "album_failed"};
}

std::filesystem::path read_receive_directory_setting(const std::filesystem::path& file,
                                                     const std::filesystem::path& default_folder) {
  auto text = read_text(file, 4096);
  // The size is tested again because read_text may return more than its limit, and emptiness is
  // tested before the first byte is looked at. A relative path gives the default folder.
  if (!text || text->size() > 4096 || text->empty() || (*text)[0] != '/') return default_folder;
  if (text->find('\0') != std::string::npos) return default_folder;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(*text, ec);
  // A folder that cannot be resolved, for instance because it does not exist yet, is returned as
  // written, not replaced by the default.
  if (ec) return std::filesystem::path(*text);
  return canonical;
}

// Surrounding white space is ignored, so "skip" followed by a line break still counts; case
// matters, and an unknown word means ask.
ConflictPolicy read_conflict_policy_setting(const std::filesystem::path& file) {
  auto text = read_text(file, 1 << 16);
  if (!text) return ConflictPolicy::ask;
  auto word = trim_unicode_space(*text);
  if (word == "rename") return ConflictPolicy::rename;
  if (word == "overwrite") return ConflictPolicy::overwrite;
  if (word == "skip") return ConflictPolicy::skip;
  return ConflictPolicy::ask;
}

// Album saving is on unless the text is exactly "false"; a missing or unreadable file leaves it
// on.
bool read_album_setting(const std::filesystem::path& file) {
  auto text = read_text(file, 1 << 16);
  if (!text) return true;
  return *text != "false";
}

void watch_receive_files(AlbumAdapter adapter) {
  auto fresh = std::make_shared<AlbumAdapter>(std::move(adapter));
  auto& slot = album_slot();
  // Declared before the guard so that it is destroyed after the unlock. If this was the last
  // reference, the old adapter's destructor then runs without the lock and may itself call into
  // this slot without deadlock.
  std::shared_ptr<AlbumAdapter> old;
  std::lock_guard guard(slot.lock);
  old = std::exchange(slot.adapter, std::move(fresh));
}

// The returned pointer keeps the adapter alive even if another one is installed while the caller
// is using it. It is null until one has been set.
std::shared_ptr<AlbumAdapter> current_album_adapter() {
  auto& slot = album_slot();
  std::lock_guard guard(slot.lock);
  return slot.adapter;
}

bool album_adapter_available(const std::filesystem::path& support_folder) {
  if (!current_album_adapter()) return false;
  return read_album_setting(support_folder / "receive-album");
}

// Judges by name alone and never opens the file: "photo.JPG" matches, while ".jpg" counts as a
// hidden name without an extension, and "photo." has an empty one.
bool is_media_file(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot + 1);
  if (extension.empty() || !utf8::is_valid(extension)) return false;
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(std::begin(kMediaExtensions), std::end(kMediaExtensions), extension) !=
         std::end(kMediaExtensions);
}

// The link itself is inspected, not its target, and links and folders get no fingerprint. Neither
// do times that do not fit the stored form.
std::optional<FileFingerprint> file_fingerprint(const std::filesystem::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MTIME | STATX_SIZE | STATX_BTIME,
              &sx) != 0)
    return std::nullopt;
  if (S_ISDIR(sx.stx_mode) || S_ISLNK(sx.stx_mode)) return std::nullopt;
  if ((sx.stx_mask & STATX_BTIME) == 0) return std::nullopt;  // no creation time, no fingerprint
  if (sx.stx_mtime.tv_sec < 0) return std::nullopt;
  const auto seconds = static_cast<std::uint64_t>(sx.stx_mtime.tv_sec);
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // The largest second count that passes is 9223372036. Its product still fits, but adding
  // 999999999 nanoseconds would pass 2^63 - 1, hence the second test after the sum.
  if (seconds > (kLimit - 1) / 1'000'000'000ull) return std::nullopt;
  std::uint64_t mtime_ns = seconds * 1'000'000'000ull + sx.stx_mtime.tv_nsec;
  if (mtime_ns >= kLimit) return std::nullopt;

  // The creation time as 100-nanosecond intervals since 1601, the form stored
  // for received files on every platform.
  std::int64_t created_seconds = sx.stx_btime.tv_sec + kEpochDelta1601;
  // A creation time before 1601 would wrap to a huge value in the unsigned conversion below. For
  // 1970-01-01 exactly, the ticks come to 116444736000000000.
  if (created_seconds < 0) return std::nullopt;
  std::uint64_t ticks = static_cast<std::uint64_t>(created_seconds) * 10'000'000ull + sx.stx_btime.tv_nsec / 100;
  FileFingerprint fingerprint;
  // Fills the key from the last byte backwards, so the most significant byte comes first on any
  // machine: 258 ticks end in the bytes 1, 2.
  for (int i = 7; i >= 0; --i) {
    fingerprint.final_file_key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ticks & 0xFF);
    ticks >>= 8;
  }
  fingerprint.size = sx.stx_size;
  fingerprint.final_mtime_ns = mtime_ns;
  return fingerprint;
}

Result<VolumeSpace, IoError> destination_free_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return fail(IoError::from_errno("statvfs", errno));
  // statvfs counts blocks in f_frsize units; f_bsize stands in when a file system reports zero
  // there. With a unit of 4096, 1000 available blocks are 4096000 bytes.
  const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  VolumeSpace space;
  space.available_bytes = static_cast<std::uint64_t>(info.f_bavail) * unit;
  // Both figures come from f_bavail, the blocks open to unprivileged users, so space reserved for
  // root is not counted as free.
  space.free_bytes = space.available_bytes;
  space.total_bytes = static_cast<std::uint64_t>(info.f_blocks) * unit;
  space.allocation_granularity = unit;
  return space;
}

}  // namespace tarnuvo::files
