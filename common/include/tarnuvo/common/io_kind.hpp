#pragma once
// Categories of operating-system I/O errors, in fixed order. Diagnostics write
// them ("kind=NotFound") exactly as `io_error_kind_name` returns them.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnuvo {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  TooManyOpenFiles,
  Other,
  Uncategorized,
};

inline constexpr std::size_t kIoErrorKindCount = 43;

std::string_view io_error_kind_name(IoErrorKind kind);

// The category of an errno value (0 gives Other).
IoErrorKind io_error_kind_from_errno(int os_error);

}  // namespace tarnuvo
