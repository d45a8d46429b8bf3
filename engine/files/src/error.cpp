#include "tarnuvo/common/io_kind.hpp"
#include "tarnuvo/files/error.hpp"

#include <cerrno>
#include <cstring>

namespace tarnuvo::files {
namespace {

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

FileError FileError::last_io(std::string operation) { return io_error(std::move(operation), errno); }

FileError FileError::unsafe(UnsafePathReason reason) {
  FileError e;
  e.kind = FileErrorKind::unsafe_path;
  e.reason = reason;
  return e;
}

FileError FileError::of(FileErrorKind kind, std::uint64_t first, std::uint64_t second,
                        std::uint64_t third) {
  FileError e;
  e.kind = kind;
  e.first = first;
  e.second = second;
  e.third = third;
  return e;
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

std::string file_error_code(const FileError& error) {
  if (error.kind == FileErrorKind::io) return std::string(file_io_error_code(error.io));
  return std::string(error.code());
}

std::string FileError::describe() const {
  std::string out(code());
  switch (kind) {
    case FileErrorKind::io:
      out += ' ';
      out += io.log_fields();
      return out;
    case FileErrorKind::unsafe_path:
      out += " reason=";
      out += unsafe_path_reason_name(reason);
      return out;
    case FileErrorKind::source_incomplete:
    case FileErrorKind::destination_incomplete:
      out += " expected=";
      append_number(out, first);
      out += " actual=";
      append_number(out, second);
      return out;
    case FileErrorKind::chunk_beyond_written:
      out += " written=";
      append_number(out, first);
      out += " offset=";
      append_number(out, second);
      return out;
    case FileErrorKind::invalid_chunk_length:
      out += " offset=";
      append_number(out, first);
      out += " expected=";
      append_number(out, second);
      out += " received=";
      append_number(out, third);
      return out;
    case FileErrorKind::invalid_chunk_offset:
    case FileErrorKind::chunk_digest_mismatch:
    case FileErrorKind::duplicate_chunk_conflict:
      out += " offset=";
      append_number(out, first);
      return out;
    default:
      return out;
  }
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

DirectoryError DirectoryError::wrap(FileError error) {
  DirectoryError e;
  e.kind = DirectoryErrorKind::file;
  e.file = std::move(error);
  return e;
}

DirectoryError DirectoryError::of(DirectoryErrorKind kind, std::uint64_t limit) {
  DirectoryError e;
  e.kind = kind;
  e.limit = limit;
  return e;
}

std::string directory_error_code(const DirectoryError& error) {
  if (error.kind == DirectoryErrorKind::file) return std::string(error.file.code());
  auto index = static_cast<std::size_t>(error.kind);
  if (index >= std::size(kDirectoryCodes)) return "directory.io";
  return std::string(kDirectoryCodes[index]);
}

std::string DirectoryError::describe() const {
  if (kind == DirectoryErrorKind::file) return file.describe();
  std::string out = directory_error_code(*this);
  if (kind == DirectoryErrorKind::io) {
    out += ' ';
    out += io.log_fields();
  } else if (limit != 0) {
    out += " limit=" + std::to_string(limit);
  }
  return out;
}

std::string directory_io_error_code(const IoError& io) {
  const std::string_view code = file_io_error_code(io);
  return code == "file.io" ? std::string("directory.io") : std::string(code);
}

std::string directory_io_error_code(int os_error) {
  return directory_io_error_code(IoError::from_errno("", os_error));
}

StageError to_stage_error(StageWord stage, const FileError& error) {
  std::optional<IoError> cause;
  if (error.kind == FileErrorKind::io) cause = error.io;
  return StageError(stage, file_error_code(error), std::move(cause));
}

StageError to_stage_error(StageWord stage, const DirectoryError& error) {
  if (error.kind == DirectoryErrorKind::file) {
    StageError wrapped = to_stage_error(stage, error.file);
    return StageError(stage, directory_error_code(error), wrapped.cause());
  }
  std::optional<IoError> cause;
  if (error.kind == DirectoryErrorKind::io) cause = error.io;
  return StageError(stage, directory_error_code(error), std::move(cause));
}

}  // namespace tarnuvo::files
