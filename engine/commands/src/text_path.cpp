/*
 * Finds the file behind a completed text or clipboard transfer and returns its path once the
 * content matches the record. The steps run in a fixed order: resolve the task id, copy the rows
 * out under the database lock, locate the file, then read it in full. The lock is not held during
 * file work. Any failed step ends the call with preview_unavailable and a short step name.
 * Utf8StreamCheck validates text piece by piece, so a character may be split across two reads.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tarnuvo/commands/transfer_commands.hpp"
#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/files/paths.hpp"
#include "tarnuvo/files/source.hpp"
#include "tarnuvo/storage/database.hpp"

namespace tarnuvo::commands {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTextReadBuffer = 65536;
constexpr std::array<std::uint8_t, 8> kPngSignature = {137, 80, 78, 71, 13, 10, 26, 10};

// Length of the UTF-8 sequence a lead byte starts; 0 for a byte that
// cannot start one.
std::size_t sequence_length(std::uint8_t lead) {
  // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so these fall
  // through to 0 like the continuation bytes.
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `bytes` (at most one sequence's length) could still begin a valid
// sequence; the second byte's range depends on the lead.
bool valid_prefix(std::span<const std::uint8_t> bytes) {
  const std::size_t need = sequence_length(bytes[0]);
  if (need == 0 || bytes.size() > need) return false;
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    std::uint8_t low = 0x80, high = 0xBF;
    if (i == 1) {
      // E0 and F0 raise the lower bound to shut out overlong forms, ED lowers the upper one to
      // shut out surrogates, and F4 stops at U+10FFFF. From the third byte on, the full 80 to BF
      // range applies.
      if (bytes[0] == 0xE0) low = 0xA0;
      if (bytes[0] == 0xED) high = 0x9F;
      if (bytes[0] == 0xF0) low = 0x90;
      if (bytes[0] == 0xF4) high = 0x8F;
    }
    if (bytes[i] < low || bytes[i] > high) return false;
  }
  return true;
}

}  // namespace

// A failure is permanent: once ok_ is false, later pieces are refused unread. For E2 82 AC split
// after two bytes, the first call holds E2 82 and returns true, and the next adds AC and empties
// the buffer.
bool Utf8StreamCheck::feed(std::span<const std::uint8_t> piece) {
  if (!ok_) return false;
  std::size_t pos = 0;
  // Complete a character left over from the previous piece.
  while (pending_count_ > 0 && pos < piece.size()) {
    pending_[pending_count_++] = piece[pos++];
    const std::span<const std::uint8_t> held(pending_.data(), pending_count_);
    if (!valid_prefix(held)) return ok_ = false;
    if (pending_count_ == sequence_length(pending_[0])) pending_count_ = 0;
  }
  while (pos < piece.size()) {
    const std::size_t need = sequence_length(piece[pos]);
    if (need == 0) return ok_ = false;
    const std::size_t have = std::min(need, piece.size() - pos);
    if (!valid_prefix(piece.subspan(pos, have))) return ok_ = false;
    // Cut off by the end of the piece but valid so far, so the bytes wait for the next call. True
    // here does not mean the text is complete, which is why finish must be called at the end.
    if (have < need) {
      std::copy_n(piece.begin() + static_cast<std::ptrdiff_t>(pos), have, pending_.begin());
      pending_count_ = have;
      return true;
    }
    pos += need;
  }
  return true;
}

namespace {

// An owned copy of the row values, usable after the database lock is released.
struct StoredText {
  bool receive = false;
  bool image = false;
  std::uint64_t size = 0;
  Digest digest{};
  std::string relative_path;
  std::optional<std::string> destination_root;
  std::optional<storage::Bytes> source_locator;
  storage::TransferFileState file_state = storage::TransferFileState::pending;
};

using Refusal = CommandError;

Refusal refusal(std::string step) {
  return CommandError::refused(CommandErrorKind::preview_unavailable, std::move(step));
}

// The rows copied out under the database lock, checked against the record.
Result<StoredText, Refusal> read_stored_text(state::EngineContext& context, const storage::TransferId& id) {
  return context.database->with([&](storage::Connection& connection) -> Result<StoredText, Refusal> {
    auto record = storage::get_transfer(connection, id);
    if (!record || !*record) return fail(refusal("stored_transfer"));
    const storage::TransferRecord& transfer = **record;
    std::uint64_t limit = 0;
    // Text is tested first, so clipboard text gets the text limit. A clipboard transfer without
    // the text flag is handled as an image.
    if (transfer.is_text) {
      limit = kMaxTextBytes;
    } else if (transfer.is_clipboard) {
      limit = kMaxImageBytes;
    } else {
      return fail(refusal("not_text"));
    }
    if (transfer.state != storage::TransferState::completed) return fail(refusal("not_completed"));
    if (transfer.total_bytes < 1 || transfer.total_bytes > limit) return fail(refusal("size_limit"));
    auto files = storage::list_transfer_files(connection, id);
    // A text or image transfer has exactly one file, and the size check below needs its size to
    // equal the transfer's total.
    if (!files || files->size() != 1) return fail(refusal("files"));
    const auto& file = files->front();
    if (file.size != transfer.total_bytes || !file.expected_hash) return fail(refusal("file_record"));
    StoredText out;
    out.receive = transfer.direction == storage::TransferDirection::receive;
    out.image = !transfer.is_text;
    out.size = file.size;
    out.digest = *file.expected_hash;
    out.relative_path = file.relative_path;
    out.destination_root = transfer.destination_root;
    out.source_locator = file.source_locator;
    out.file_state = file.state;
    return out;
  });
}

// The path's metadata without following a link: a regular file of the
// expected size; then its canonical path.
Result<fs::path, Refusal> verified_file_path(const fs::path& path, std::uint64_t size) {
  struct stat info{};
  // lstat describes the link itself, so a link as the last component is refused and not followed.
  if (::lstat(path.c_str(), &info) != 0) return fail(refusal("metadata"));
  if (S_ISLNK(info.st_mode) || S_ISDIR(info.st_mode)) return fail(refusal("not_plain_file"));
  if (static_cast<std::uint64_t>(info.st_size) != size) return fail(refusal("size"));
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return fail(refusal("canonical"));
  return canonical;
}

// Compares whole components, not characters: "/data/inbox/a" is not under "/data/in", because
// "inbox" differs from "in". A path shorter than the root fails too.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

Result<fs::path, Refusal> locate(const StoredText& stored) {
  if (stored.receive) {
    // A skipped file is accepted like a completed one. Its size and digest are still checked
    // against the record.
    if (stored.file_state != storage::TransferFileState::completed &&
        stored.file_state != storage::TransferFileState::skipped) {
      return fail(refusal("file_state"));
    }
    auto relative = files::validate_relative_path(stored.relative_path);
    if (!relative || !stored.destination_root) return fail(refusal("relative_path"));
    std::error_code ec;
    const auto root = fs::canonical(fs::path(*stored.destination_root), ec);
    if (ec) return fail(refusal("canonical_root"));
    auto checked = verified_file_path(root / *relative, stored.size);
    if (!checked) return checked;
    // Both sides are canonical here. A linked folder below the root that leads elsewhere resolves
    // to a path outside it and is refused.
    if (!starts_with_components(*checked, root)) return fail(refusal("outside_root"));
    return checked;
  }
  if (!stored.source_locator) return fail(refusal("source_locator"));
  const std::string text(stored.source_locator->begin(), stored.source_locator->end());
  if (!utf8::is_valid(text)) return fail(refusal("source_locator"));
  const fs::path source(text);
  // A relative path would depend on the process's working directory.
  if (!source.is_absolute()) return fail(refusal("source_locator"));
  return verified_file_path(source, stored.size);
}

// Size, digest and content read through the one descriptor opened here.
Result<void, Refusal> check_content(const fs::path& path, const StoredText& stored) {
  auto opened = files::open_source_no_follow(path);
  if (!opened) return fail(refusal("open"));
  files::SourceDescriptor& source = *opened;
  // Checked again on the opened file, since the path may lead to a different file than it did when
  // lstat ran.
  if (source.size != stored.size) return fail(refusal("size"));
  std::vector<std::uint8_t> buffer(kTextReadBuffer);
  Blake3Hasher hasher;
  Utf8StreamCheck utf8_check;
  std::array<std::uint8_t, 8> head{};
  std::uint64_t count = 0;
  for (;;) {
    const ssize_t got = ::read(source.file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(refusal("read"));
    }
    if (got == 0) break;
    const std::span<const std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(got));
    hasher.update(piece);
    // A read may return fewer than eight bytes, so the head fills across reads: 5 bytes set
    // positions 0 to 4, and the next piece continues at 5.
    for (std::size_t i = 0; i < piece.size() && count + i < head.size(); ++i) head[count + i] = piece[i];
    count += piece.size();
    // Stops as soon as the file proves longer than recorded, so a growing file cannot keep the
    // loop going.
    if (count > stored.size) return fail(refusal("longer"));
    if (!stored.image && !utf8_check.feed(piece)) return fail(refusal("utf8"));
  }
  if (count != stored.size || hasher.finalize() != stored.digest) return fail(refusal("digest"));
  // Catches text that ends in the middle of a character, which feed accepts as a possible start.
  if (!stored.image && !utf8_check.finish()) return fail(refusal("utf8_incomplete"));
  // The count test comes first because a shorter file leaves the rest of head at zero.
  if (stored.image && (count < head.size() || head != kPngSignature)) return fail(refusal("png_signature"));
  return {};
}

}  // namespace

Result<std::string, CommandError> text_transfer_path(std::shared_ptr<state::EngineContext> context,
                                                             std::string transfer_id) {
  if (!context || !context->database) return fail(refusal("context"));
  const auto id = find_transfer_by_task_id(*context, transfer_id);
  if (!id) return fail(refusal("task_id"));
  auto stored = read_stored_text(*context, *id);
  if (!stored) return fail(std::move(stored.error()));
  auto path = locate(*stored);
  if (!path) return fail(std::move(path.error()));
  if (auto checked = check_content(*path, *stored); !checked) return fail(std::move(checked.error()));
  std::string text = path->string();
  // File names on Linux can hold arbitrary bytes, so the path is checked before it is returned as
  // text.
  if (!utf8::is_valid(text)) return fail(refusal("path_text"));
  return text;
}

}  // namespace tarnuvo::commands
