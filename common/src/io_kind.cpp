/*
 * Sorts errno values into a fixed set of error kinds and gives each kind a printable name. The
 * names sit in a table indexed by the enum's numeric value, so table and enum must keep the same
 * order. Codes the switch does not list, and kinds outside the table, come out as "Uncategorized".
 */
#include "tarnuvo/common/io_kind.hpp"

#include <array>
#include <cerrno>

namespace tarnuvo {
namespace {

// A new kind needs its name at the same position as in the enum. Swapped names still compile and
// are reported wrongly; a surplus name fails to compile, but a missing one leaves an empty string
// at the end.
constexpr std::array<std::string_view, kIoErrorKindCount> kIoKindNames = {
    "NotFound",          "PermissionDenied",   "ConnectionRefused",
    "ConnectionReset",   "HostUnreachable",    "NetworkUnreachable",
    "ConnectionAborted", "NotConnected",       "AddrInUse",
    "AddrNotAvailable",  "NetworkDown",        "BrokenPipe",
    "AlreadyExists",     "WouldBlock",         "NotADirectory",
    "IsADirectory",      "DirectoryNotEmpty",  "ReadOnlyFilesystem",
    "FilesystemLoop",    "StaleNetworkFileHandle", "InvalidInput",
    "InvalidData",       "TimedOut",           "WriteZero",
    "StorageFull",       "NotSeekable",        "QuotaExceeded",
    "FileTooLarge",      "ResourceBusy",       "ExecutableFileBusy",
    "Deadlock",          "CrossesDevices",     "TooManyLinks",
    "InvalidFilename",   "ArgumentListTooLong", "Interrupted",
    "Unsupported",       "UnexpectedEof",      "OutOfMemory",
    "InProgress",        "TooManyOpenFiles",   "Other",
    "Uncategorized",
};

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) {
  auto index = static_cast<std::size_t>(kind);
  // The check covers a kind cast from an integer beyond the table.
  return index < kIoKindNames.size() ? kIoKindNames[index] : "Uncategorized";
}

IoErrorKind io_error_kind_from_errno(int os_error) {
  using K = IoErrorKind;
  // Some kinds have no errno here, such as WriteZero, which atomic_write_file sets itself when a
  // write takes nothing.
  switch (os_error) {
    // Zero means no error code was set, and Other keeps that apart from an unknown code.
    case 0: return K::Other;
    case E2BIG: return K::ArgumentListTooLong;
    case EADDRINUSE: return K::AddrInUse;
    case EADDRNOTAVAIL: return K::AddrNotAvailable;
    case EBUSY: return K::ResourceBusy;
    case ECONNABORTED: return K::ConnectionAborted;
    case ECONNREFUSED: return K::ConnectionRefused;
    case ECONNRESET: return K::ConnectionReset;
    case EDEADLK: return K::Deadlock;
    case EDQUOT: return K::QuotaExceeded;
    case EEXIST: return K::AlreadyExists;
    case EFBIG: return K::FileTooLarge;
    case EHOSTUNREACH: return K::HostUnreachable;
    case EINTR: return K::Interrupted;
    case EINVAL: return K::InvalidInput;
    case EISDIR: return K::IsADirectory;
    case ELOOP: return K::FilesystemLoop;
    case ENOENT: return K::NotFound;
    case ENOMEM: return K::OutOfMemory;
    case ENOSPC: return K::StorageFull;
    case ENOSYS: return K::Unsupported;
    case EMLINK: return K::TooManyLinks;
    case ENAMETOOLONG: return K::InvalidFilename;
    case ENETDOWN: return K::NetworkDown;
    case ENETUNREACH: return K::NetworkUnreachable;
    case ENOTCONN: return K::NotConnected;
    case ENOTDIR: return K::NotADirectory;
    case ENOTEMPTY: return K::DirectoryNotEmpty;
    case EPIPE: return K::BrokenPipe;
    case EROFS: return K::ReadOnlyFilesystem;
    case ESPIPE: return K::NotSeekable;
    case ESTALE: return K::StaleNetworkFileHandle;
    case ETIMEDOUT: return K::TimedOut;
    case ETXTBSY: return K::ExecutableFileBusy;
    case EXDEV: return K::CrossesDevices;
    case EINPROGRESS: return K::InProgress;
    // The per-process and the system-wide descriptor limits share one kind.
    case EMFILE:
    case ENFILE: return K::TooManyOpenFiles;
    case EACCES:
    case EPERM: return K::PermissionDenied;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so a case of its own would be a duplicate
    // label.
    case EAGAIN: return K::WouldBlock;
    default: return K::Uncategorized;
  }
}

}  // namespace tarnuvo
