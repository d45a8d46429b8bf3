/*
 * Builds the error values of the local-file layer and turns them into code strings, log lines and
 * StageError values. Factory functions set a kind and the details that belong to it; the code
 * lookups use the kind as an index into two tables, and the describe methods append the details as
 * key=value fields. to_stage_error passes on the code and, where there is one, the I/O cause, but
 * not the other details.
 */
#include "tarnuvo/common/io_kind.hpp"
#include "tarnuvo/files/error.hpp"

#include <cerrno>
#include <cstring>

namespace tarnuvo::files {
namespace {

// Indexed by FileErrorKind, so a row must sit at the position of its kind. A missing last row
// would compile and leave an empty code. Two neighbouring kinds share file.invalid_chunk_offset,
// so that code alone does not tell which one occurred.
constexpr std::string_view kFileCodes[kFileErrorKindCount] = {
    "file.io",
    "file.source_not_regular",
    "file.source_changed",
    "file.source_incomplete",
    "file.unsafe_path",
    "file.destination_exists",
    "file.invalid_chunk_offset",
    "file.invalid_chunk_offset",
    "file.invalid_chunk_length",
    "file.chunk_digest_mismatch",
    "file.duplicate_chunk_conflict",
    "file.destination_incomplete",
    "file.final_digest_mismatch",
};

// Also indexed by kind. The array takes its length from the rows, so a kind added at the end
// without a row gets directory.io from the bounds check in directory_error_code, while a row
// missing in the middle shifts the codes after it.
constexpr std::string_view kDirectoryCodes[] = {
    "directory.io",
    "",  // kind file: the wrapped error's code
    "manifest.root_not_directory",
    "manifest.selected_source_not_regular",
    "manifest.symlink_source",
    "manifest.special_source",
    "manifest.non_utf8_path",
    "manifest.directory_too_wide",
    "manifest.too_many_entries",
    "manifest.too_deep",
    "manifest.total_bytes_overflow",
    "manifest.case_collision",
    "directory.existing_case_collision",
    "directory.destination_symlink",
    "directory.destination_outside_root",
    "directory.conflict_requires_decision",
    "directory.conflict_type_mismatch",
    "directory.no_available_rename",
    "manifest.invalid_order",
    "directory.invalid_concurrency",
    "directory.worker_stopped",
    "transfer.cancelled",
    "manifest.link_target_invalid",
    "selection.total_too_large",
};

void append_number(std::string& out, std::uint64_t value) { out += std::to_string(value); }

}  // namespace

std::string_view unsafe_path_reason_name(UnsafePathReason reason) {
  switch (reason) {
    case UnsafePathReason::Empty: return "Empty";
    case UnsafePathReason::TooLong: return "TooLong";
    case UnsafePathReason::Absolute: return "Absolute";
    case UnsafePathReason::Traversal: return "Traversal";
    case UnsafePathReason::Backslash: return "Backslash";
    case UnsafePathReason::Nul: return "Nul";
    case UnsafePathReason::InvalidComponent: return "InvalidComponent";
    case UnsafePathReason::ReservedName: return "ReservedName";
    case UnsafePathReason::Symlink: return "Symlink";
    case UnsafePathReason::OutsideRoot: return "OutsideRoot";
  }
  // Reached only for a value outside the cases above; the switch has no default, so a compiler can
  // warn about a reason left out.
  return "Unknown";
}

FileError FileError::io_error(std::string operation, int os_error) {
  return io_error(IoError::from_errno(std::move(operation), os_error));
}

FileError FileError::io_error(IoError io) {
  FileError e;
  e.kind = FileErrorKind::io;
  e.io = std::move(io);
  return e;
}

// Reads errno, so it must be called directly after the failed call, before another one can
// overwrite it.
FileError FileError::last_io(std::string operation) { return io_error(std::move(operation), errno); }

FileError FileError::unsafe(UnsafePathReason reason) {
  FileError e;
  e.kind = FileErrorKind::unsafe_path;
  e.reason = reason;
  return e;
}

namespace {

FileError file_error_with(FileErrorKind kind, FileErrorData data) {
  FileError e;
  e.kind = kind;
  e.data = std::move(data);
  return e;
}

}  // namespace

// Picks the data alternative that belongs to the kind, with default values when the caller has no
// numbers. The io and unsafe_path kinds fall to the default case; their details live in separate
// fields that other factories fill.
FileError FileError::of(FileErrorKind kind) {
  switch (kind) {
    case FileErrorKind::source_incomplete:
    case FileErrorKind::destination_incomplete: return file_error_with(kind, SizeShortfall{});
    case FileErrorKind::chunk_beyond_written: return file_error_with(kind, ChunkPastWritten{});
    case FileErrorKind::invalid_chunk_offset:
    case FileErrorKind::chunk_digest_mismatch:
    case FileErrorKind::duplicate_chunk_conflict: return file_error_with(kind, ChunkAt{});
    case FileErrorKind::invalid_chunk_length: return file_error_with(kind, ChunkLengthMismatch{});
    default: return file_error_with(kind, std::monostate{});
  }
}

// The bytes read are stored as the shortfall's second value, so source_incomplete(1000, 600) is
// logged with expected=1000 actual=600.
FileError FileError::source_incomplete(std::uint64_t expected, std::uint64_t read) {
  return file_error_with(FileErrorKind::source_incomplete, SizeShortfall{expected, read});
}

FileError FileError::destination_incomplete(std::uint64_t expected, std::uint64_t actual) {
  return file_error_with(FileErrorKind::destination_incomplete, SizeShortfall{expected, actual});
}

FileError FileError::chunk_beyond_written(std::uint64_t written, std::uint64_t offset) {
  return file_error_with(FileErrorKind::chunk_beyond_written, ChunkPastWritten{written, offset});
}

// The file size is kept in the data, but describe() prints the offset only.
FileError FileError::invalid_chunk_offset(std::uint64_t offset, std::optional<std::uint64_t> file_size) {
  return file_error_with(FileErrorKind::invalid_chunk_offset, ChunkAt{offset, file_size});
}

FileError FileError::invalid_chunk_length(std::uint64_t offset, std::uint64_t expected, std::uint64_t received) {
  return file_error_with(FileErrorKind::invalid_chunk_length, ChunkLengthMismatch{offset, expected, received});
}

FileError FileError::chunk_digest_mismatch(std::uint64_t offset) {
  return file_error_with(FileErrorKind::chunk_digest_mismatch, ChunkAt{offset, std::nullopt});
}

FileError FileError::duplicate_chunk_conflict(std::uint64_t offset) {
  return file_error_with(FileErrorKind::duplicate_chunk_conflict, ChunkAt{offset, std::nullopt});
}

std::string_view file_code_for_kind(FileErrorKind kind) {
  auto index = static_cast<std::size_t>(kind);
  return index < kFileErrorKindCount ? kFileCodes[index] : "file.io";
}

std::string_view FileError::code() const { return file_code_for_kind(kind); }

std::string_view file_io_error_code(const IoError& io) {
  switch (io.kind()) {
    case IoErrorKind::PermissionDenied: return "file.permission_denied";
    case IoErrorKind::StorageFull:
    case IoErrorKind::QuotaExceeded: return "file.disk_full";
    default: return "file.io";
  }
}

// Finer than code(), which gives file.io for an I/O failure of whatever cause: here a full disk or
// exceeded quota gives file.disk_full, and denied access gives file.permission_denied.
std::string file_error_code(const FileError& error) {
  if (error.kind == FileErrorKind::io) return std::string(file_io_error_code(error.io));
  return std::string(error.code());
}

std::string FileError::describe() const {
  std::string out(code());
  if (kind == FileErrorKind::io) {
    out += ' ';
    out += io.log_fields();
    return out;
  }
  if (kind == FileErrorKind::unsafe_path) {
    out += " reason=";
    out += unsafe_path_reason_name(reason);
    return out;
  }
  // At most one of these alternatives is held, so the order of the tests does not matter; an error
  // without data is just its code.
  if (const auto* size = get<SizeShortfall>()) {
    out += " expected=";
    append_number(out, size->expected);
    out += " actual=";
    append_number(out, size->actual);
  } else if (const auto* past = get<ChunkPastWritten>()) {
    out += " written=";
    append_number(out, past->written);
    out += " offset=";
    append_number(out, past->offset);
  } else if (const auto* length = get<ChunkLengthMismatch>()) {
    out += " offset=";
    append_number(out, length->offset);
    out += " expected=";
    append_number(out, length->expected);
    out += " received=";
    append_number(out, length->received);
  } else if (const auto* chunk = get<ChunkAt>()) {
    out += " offset=";
    append_number(out, chunk->offset);
  }
  return out;
}

DirectoryError DirectoryError::io_error(std::string operation, int os_error) {
  return io_error(IoError::from_errno(std::move(operation), os_error));
}

DirectoryError DirectoryError::io_error(IoError io) {
  DirectoryError e;
  e.kind = DirectoryErrorKind::io;
  e.io = std::move(io);
  return e;
}

DirectoryError DirectoryError::last_io(std::string operation) {
  return io_error(std::move(operation), errno);
}

// The file error is kept whole, so its own code and details come back from directory_error_code
// and describe().
DirectoryError DirectoryError::wrap(FileError error) {
  DirectoryError e;
  e.kind = DirectoryErrorKind::file;
  e.file = std::move(error);
  return e;
}

// A limit of 0 means there is none to report, and describe() leaves the field out.
DirectoryError DirectoryError::of(DirectoryErrorKind kind, std::uint64_t limit) {
  DirectoryError e;
  e.kind = kind;
  e.limit = limit;
  return e;
}

std::string directory_error_code(const DirectoryError& error) {
  // Must come before the table lookup, whose row for this kind is empty. code() is used, so a
  // wrapped I/O failure reads file.io without the finer split of file_error_code.
  if (error.kind == DirectoryErrorKind::file) return std::string(error.file.code());
  auto index = static_cast<std::size_t>(error.kind);
  if (index >= std::size(kDirectoryCodes)) return "directory.io";
  return std::string(kDirectoryCodes[index]);
}

std::string DirectoryError::describe() const {
  // The wrapped error speaks alone here; the limit and entry of this object are not added.
  if (kind == DirectoryErrorKind::file) return file.describe();
  std::string out = directory_error_code(*this);
  if (kind == DirectoryErrorKind::io) {
    out += ' ';
    out += io.log_fields();
  } else if (limit != 0) {
    out += " limit=" + std::to_string(limit);
  }
  if (!entry.empty()) out += " entry=" + entry;
  return out;
}

// Only the general code changes its prefix; permission and disk-full failures keep the codes that
// file errors use for them.
std::string directory_io_error_code(const IoError& io) {
  const std::string_view code = file_io_error_code(io);
  return code == "file.io" ? std::string("directory.io") : std::string(code);
}

std::string directory_io_error_code(int os_error) {
  return directory_io_error_code(IoError::from_errno("", os_error));
}

// Both outcomes keep the errno in the cause; only EACCES and EPERM count as a denied permission.
LeaseError LeaseError::duplicate_failed(int os_error) {
  const bool denied = os_error == EACCES || os_error == EPERM;
  return LeaseError{denied ? LeaseErrorKind::permission_denied : LeaseErrorKind::io_failed,
                    IoError::from_errno("duplicate_lease_handle", os_error)};
}

std::string_view LeaseError::code() const {
  switch (kind) {
    case LeaseErrorKind::invalid_lease: return "selection.invalid_lease";
    case LeaseErrorKind::limit: return "selection.limit";
    case LeaseErrorKind::source_permission: return "file.source_permission";
    case LeaseErrorKind::permission_denied: return "selection.permission_denied";
    case LeaseErrorKind::io_failed: return "selection.io_failed";
  }
  return "file.source_permission";
}

std::string LeaseError::describe() const {
  std::string out(code());
  if (cause) {
    out += ' ';
    out += cause->log_fields();
  }
  return out;
}

StageError to_stage_error(StageWord stage, const LeaseError& error) {
  return StageError(stage, std::string(error.code()), error.cause);
}

StageError to_stage_error(StageWord stage, const FileError& error) {
  std::optional<IoError> cause;
  if (error.kind == FileErrorKind::io) cause = error.io;
  return StageError(stage, file_error_code(error), std::move(cause));
}

StageError to_stage_error(StageWord stage, const DirectoryError& error) {
  if (error.kind == DirectoryErrorKind::file) {
    // Used only for its cause. The code comes from directory_error_code, so a wrapped full disk is
    // reported as file.io, with the cause telling the difference.
    StageError wrapped = to_stage_error(stage, error.file);
    return StageError(stage, directory_error_code(error), wrapped.cause());
  }
  std::optional<IoError> cause;
  if (error.kind == DirectoryErrorKind::io) cause = error.io;
  return StageError(stage, directory_error_code(error), std::move(cause));
}

}  // namespace tarnuvo::files
