/*
 * Stages a text as a new private file and derives a short title from its first non-blank line. The
 * name joins a local time and a random suffix; creation is exclusive, and a taken name leads to
 * another try. Once the file exists, a failed step removes it again before the error is returned.
 * The title is then read back from the closed file by the same function that serves other text
 * files.
 */
#include "tarnuvo/ui/sending/text_draft.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "tarnuvo/common/random.hpp"
#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"

namespace tarnuvo::ui {
namespace {

bool isLineTerminator(char32_t c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// What trimming removes, apart from the line terminators.
bool isBlank(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Tab, line feed and 0x85 also fall into these ranges, so textTitleOf must test for line ends and
// blanks first.
bool isSkipped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Drops a UTF-8 sequence that the end of the bytes cuts short.
std::string_view withoutCutSequence(std::string_view bytes) {
  // Walks back to the last lead byte and compares the length it announces with the bytes present.
  // A tail of E2 82 announces 3 and has 2, so both go; E2 82 AC is complete and stays.
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(bytes[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return length > back ? bytes.substr(0, n - back) : bytes;
  }
  return bytes;
}

// write may take only part of the bytes or be interrupted by a signal, so it is repeated from
// where it stopped. The fsync brings disk errors to light before the draft is reported as made.
Result<void, IoError> writeAll(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error("write_draft"));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(last_io_error("sync_draft"));
  return {};
}

// The generator comes from the caller, and a name such as ../a would otherwise lead out of the
// draft folder.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

Result<std::string, SendError> createTextTransferFileName(DraftTime time, std::int64_t randomSuffix) {
  if (randomSuffix < 0 || randomSuffix > 0xFFFFFFFFLL) return fail(SendError::plain(SendErrorKind::out_of_range));
  // Floor, unlike truncation, keeps the rest between 0 and 999999 even before 1970: one
  // microsecond before the epoch gives second -1 and 999999. A rest of 123456 is printed as 123
  // and 456, and a suffix of 255 as 000000ff.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto micros = (time - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  char name[64];
  std::snprintf(name, sizeof name, "Text-%04d%02d%02d-%02d%02d%02d-%03d%03d-%08llx.txt", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(micros / 1000), static_cast<int>(micros % 1000),
                static_cast<unsigned long long>(randomSuffix));
  return std::string(name);
}

std::string newTextTransferFileName(std::optional<DraftTime> time) {
  const DraftTime at = time.value_or(DraftTime(std::chrono::milliseconds(UiClock::current().wallMs())));
  const auto bytes = secure_random_array<4>();
  // Each byte is widened to 64 bits before the shift, so the result lies between 0 and 4294967295
  // and the dereference below cannot meet out_of_range.
  const std::int64_t suffix = (std::int64_t{bytes[0]} << 24) | (std::int64_t{bytes[1]} << 16) |
                              (std::int64_t{bytes[2]} << 8) | std::int64_t{bytes[3]};
  return *createTextTransferFileName(at, suffix);
}

Result<SelectedFileMetadata, SendError> stageTextTransferDraft(const std::filesystem::path& supportDir,
                                                               std::string_view text, bool isClipboard,
                                                               const DraftNameGenerator& generateFileName) {
  if (text.empty()) return fail(SendError::plain(SendErrorKind::text_empty));
  if (text.size() > kMaxTextDraftBytes) return fail(SendError::plain(SendErrorKind::text_too_large));

  const std::filesystem::path folder = supportDir / kTextDraftFolder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(SendError::io(IoError{"create_draft_folder", ec.value()}));

  std::filesystem::path path;
  UniqueFd fd;
  for (int attempt = 0; attempt < kTextDraftNameAttempts && !fd; ++attempt) {
    const std::string name = generateFileName();
    if (!isPlainName(name)) return fail(SendError::io(IoError{"draft_name", EINVAL}));
    path = folder / name;
    // Created here or not at all: a name that exists (also as a link) is
    // taken, so no two drafts ever share a file.
    fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a taken name is worth another try; a missing permission or a full disk would fail the
    // same way again.
    if (!fd && errno != EEXIST) return fail(SendError::io(last_io_error("create_draft")));
  }
  if (!fd) return fail(SendError::plain(SendErrorKind::name_unavailable));

  // The error is captured by the caller before close and unlink can change errno.
  auto discard = [&](IoError error) -> Result<SelectedFileMetadata, SendError> {
    fd.reset();
    ::unlink(path.c_str());
    return fail(SendError::io(std::move(error)));
  };
  // The umask can take bits from the mode given to open; this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return discard(last_io_error("chmod_draft"));
  if (auto written = writeAll(fd.get(), text); !written) return discard(written.error());
  if (!fd.close_checked()) return discard(last_io_error("close_draft"));

  SelectedFileMetadata item;
  item.path = path.string();
  item.name = path.filename().string();
  item.size = static_cast<std::int64_t>(text.size());
  item.isText = true;
  item.isClipboard = isClipboard;
  // textSourceTitle wants an absolute path, so a relative supportDir yields a draft without a
  // title.
  item.sourceTitle = textSourceTitle(path);
  return item;
}

std::optional<std::string> textTitleOf(std::string_view bytes) {
  if (bytes.size() > kTextTitleReadLimit) bytes = bytes.substr(0, kTextTitleReadLimit);
  // The cut at 16384 bytes can split a character, which would make valid text fail the check
  // below.
  bytes = withoutCutSequence(bytes);
  if (!utf8::is_valid(bytes)) return std::nullopt;

  std::string title;
  std::size_t cost = 0;
  bool spacePending = false;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const char32_t c = *utf8::decode_next(bytes, pos);
    if (isLineTerminator(c)) {
      // Line ends before the first kept character are passed over; the first one after it ends the
      // title.
      if (!title.empty()) break;
      continue;
    }
    if (isBlank(c)) {
      if (!title.empty()) spacePending = true;
      continue;
    }
    if (isSkipped(c)) continue;
    // A run of blanks is held back until another character follows and both must fit. At 19 code
    // points with a space pending, next is 21 and the title ends without a trailing space.
    const std::size_t next = cost + 1 + (spacePending ? 1 : 0);
    if (next > kMaxTextTitleLength) break;
    if (spacePending) title.push_back(' ');
    utf8::append(title, c);
    cost = next;
    spacePending = false;
  }
  if (title.empty()) return std::nullopt;
  return title;
}

std::optional<std::string> textSourceTitle(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  // O_NONBLOCK keeps the open from hanging on a named pipe with no writer, and O_NOFOLLOW refuses
  // a link as the last part. The type is then checked on the open descriptor, so check and read
  // concern the same file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string bytes(kTextTitleReadLimit, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return textTitleOf(bytes);
}

}  // namespace tarnuvo::ui
