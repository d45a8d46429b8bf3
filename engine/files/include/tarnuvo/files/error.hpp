#pragma once
// The two failure values of the local-file layer and their stable code texts.
//
// A `FileError` concerns one file (a relative path, a part file, a source);
// a `DirectoryError` concerns a folder walk, destination folders or a package
// archive and may wrap a whole `FileError`. The code text depends only on the
// kind; the details are for diagnostics.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tarnuvo/common/stage_error.hpp"

namespace tarnuvo::files {

enum class FileErrorKind : std::uint8_t {
  io = 0,
  source_not_regular = 1,
  source_changed = 2,
  source_incomplete = 3,
  unsafe_path = 4,
  destination_exists = 5,
  chunk_beyond_written = 6,   // neither at the end of the written data nor inside it
  invalid_chunk_offset = 7,   // misaligned or past the end of the file
  invalid_chunk_length = 8,
  chunk_digest_mismatch = 9,
  duplicate_chunk_conflict = 10,
  destination_incomplete = 11,
  final_digest_mismatch = 12,
};

inline constexpr std::size_t kFileErrorKindCount = 13;

enum class UnsafePathReason : std::uint8_t {
  Empty = 0,
  TooLong = 1,
  Absolute = 2,
  Traversal = 3,
  Backslash = 4,
  Nul = 5,
  InvalidComponent = 6,
  ReservedName = 7,
  Symlink = 8,
  OutsideRoot = 9,
};

std::string_view unsafe_path_reason_name(UnsafePathReason reason);

// The numbers each kind carries.
// source_incomplete (bytes read) and destination_incomplete (actual length).
struct SizeShortfall {
  std::uint64_t expected = 0;
  std::uint64_t actual = 0;
  bool operator==(const SizeShortfall&) const = default;
};
// chunk_beyond_written.
struct ChunkPastWritten {
  std::uint64_t written = 0;
  std::uint64_t offset = 0;
  bool operator==(const ChunkPastWritten&) const = default;
};
// invalid_chunk_offset (with the file size where known),
// chunk_digest_mismatch and duplicate_chunk_conflict.
struct ChunkAt {
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> file_size;
  bool operator==(const ChunkAt&) const = default;
};
// invalid_chunk_length.
struct ChunkLengthMismatch {
  std::uint64_t offset = 0;
  std::uint64_t expected = 0;
  std::uint64_t received = 0;
  bool operator==(const ChunkLengthMismatch&) const = default;
};

using FileErrorData = std::variant<std::monostate, SizeShortfall, ChunkPastWritten, ChunkAt, ChunkLengthMismatch>;

struct FileError {
  FileErrorKind kind = FileErrorKind::io;
  // kind io: the failed step in lower snake case and the system error.
  IoError io;
  // kind unsafe_path.
  UnsafePathReason reason = UnsafePathReason::Empty;
  // The numbers of the kinds that carry some (see above); empty otherwise.
  FileErrorData data;

  static FileError io_error(std::string operation, int os_error);
  static FileError io_error(IoError io);
  // From the current errno.
  static FileError last_io(std::string operation);
  static FileError unsafe(UnsafePathReason reason);
  // A kind with its numbers all zero.
  static FileError of(FileErrorKind kind);
  static FileError source_incomplete(std::uint64_t expected, std::uint64_t read);
  static FileError destination_incomplete(std::uint64_t expected, std::uint64_t actual);
  static FileError chunk_beyond_written(std::uint64_t written, std::uint64_t offset);
  static FileError invalid_chunk_offset(std::uint64_t offset, std::optional<std::uint64_t> file_size = std::nullopt);
  static FileError invalid_chunk_length(std::uint64_t offset, std::uint64_t expected, std::uint64_t received);
  static FileError chunk_digest_mismatch(std::uint64_t offset);
  static FileError duplicate_chunk_conflict(std::uint64_t offset);

  // Typed access to the numbers (nullptr when the kind carries others).
  template <class T>
  const T* get() const { return std::get_if<T>(&data); }

  // The plain table code ("file.io" for every io error).
  std::string_view code() const;
  // One line for diagnostics: code, operation or reason, "kind=<Category> errno=<n>".
  std::string describe() const;

  bool operator==(const FileError&) const = default;
};

// Index 0 to 12 of the file code table to its code text.
std::string_view file_code_for_kind(FileErrorKind kind);

// The code of a file failure with io refined by the system error:
// "file.permission_denied", "file.disk_full" or "file.io"; other kinds use the table.
std::string file_error_code(const FileError& error);

// The file code of a system failure: "file.permission_denied",
// "file.disk_full" or "file.io", by the failure's kind.
std::string_view file_io_error_code(const IoError& io);

enum class DirectoryErrorKind : std::uint8_t {
  io = 0,
  file = 1,
  root_not_directory = 2,
  selected_source_not_regular = 3,
  symlink_source = 4,
  special_source = 5,
  non_utf8_path = 6,
  directory_too_wide = 7,
  too_many_entries = 8,
  too_deep = 9,
  total_bytes_overflow = 10,
  case_collision = 11,
  existing_case_collision = 12,
  destination_symlink = 13,
  destination_outside_root = 14,
  conflict_requires_decision = 15,
  conflict_type_mismatch = 16,
  no_available_rename = 17,
  invalid_order = 18,
  invalid_concurrency = 19,
  worker_stopped = 20,
  cancelled = 21,
  link_target_invalid = 22,
  total_too_large = 23,
};

struct DirectoryError {
  DirectoryErrorKind kind = DirectoryErrorKind::io;
  // kind io.
  IoError io;
  // kind file.
  FileError file;
  // kinds directory_too_wide, too_many_entries, too_deep: the limit.
  std::uint64_t limit = 0;
  // kind special_source met inside a selected folder: the refused entry's
  // path as the manifest names it (from the selected folder's name on), so
  // the failure can name it.
  std::string entry;

  static DirectoryError io_error(std::string operation, int os_error);
  static DirectoryError io_error(IoError io);
  static DirectoryError last_io(std::string operation);
  static DirectoryError wrap(FileError error);
  static DirectoryError of(DirectoryErrorKind kind, std::uint64_t limit = 0);

  std::string describe() const;
  bool operator==(const DirectoryError&) const = default;
};

// The code text of a directory failure; kind file reads the file table by the
// wrapped kind (so a wrapped io error reads "file.io").
std::string directory_error_code(const DirectoryError& error);

// Failures of the native selection leases (registry, resolution, claims).
enum class LeaseErrorKind : std::uint8_t {
  invalid_lease = 0,      // "selection.invalid_lease": a folder lease id of the wrong form
  limit = 1,              // "selection.limit": registry full, or the id already held
  source_permission = 2,  // "file.source_permission": no such lease, opener or answer
  permission_denied = 3,  // "selection.permission_denied": the handle copy was refused
  io_failed = 4,          // "selection.io_failed": the handle copy failed otherwise
};

struct LeaseError {
  LeaseErrorKind kind = LeaseErrorKind::source_permission;
  // kinds permission_denied and io_failed: the failed system call.
  std::optional<IoError> cause;

  static LeaseError of(LeaseErrorKind kind) { return LeaseError{kind, std::nullopt}; }
  // The handle of a file lease could not be duplicated: permission_denied for
  // EACCES and EPERM, io_failed otherwise.
  static LeaseError duplicate_failed(int os_error);

  std::string_view code() const;
  // The code, followed by the cause's fields when there is one.
  std::string describe() const;
  bool operator==(const LeaseError&) const = default;
};

// The failure under `stage`, with the code of `file_error_code` and, for an
// io failure, the operation and system error as the cause.
StageError to_stage_error(StageWord stage, const FileError& error);
// The same with the code of `directory_error_code`; a wrapped file failure
// gives its own cause.
StageError to_stage_error(StageWord stage, const DirectoryError& error);

// The failure under `stage` with the lease code and its cause.
StageError to_stage_error(StageWord stage, const LeaseError& error);

// The code of a system error in the folder and package domain:
// "file.disk_full", "file.permission_denied" or "directory.io".
std::string directory_io_error_code(const IoError& io);
std::string directory_io_error_code(int os_error);

}  // namespace tarnuvo::files
