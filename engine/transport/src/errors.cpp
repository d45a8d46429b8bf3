#include "tarnuvo/transport/errors.hpp"

#include <cerrno>
#include <cstring>

namespace tarnuvo::transport {

namespace {

constexpr std::string_view kIoKindNames[] = {
    "NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset", "HostUnreachable",
    "NetworkUnreachable", "ConnectionAborted", "NotConnected", "AddrInUse", "AddrNotAvailable",
    "NetworkDown", "BrokenPipe", "AlreadyExists", "WouldBlock", "NotADirectory", "IsADirectory",
    "DirectoryNotEmpty", "ReadOnlyFilesystem", "FilesystemLoop", "StaleNetworkFileHandle",
    "InvalidInput", "InvalidData", "TimedOut", "WriteZero", "StorageFull", "NotSeekable",
    "QuotaExceeded", "FileTooLarge", "ResourceBusy", "ExecutableFileBusy", "Deadlock",
    "CrossesDevices", "TooManyLinks", "InvalidFilename", "ArgumentListTooLong", "Interrupted",
    "Unsupported", "UnexpectedEof", "OutOfMemory", "InProgress", "TooManyOpenFiles", "Other",
    "Uncategorized",
};
static_assert(std::size(kIoKindNames) == static_cast<std::size_t>(IoErrorKind::Uncategorized) + 1);

constexpr std::string_view kTransportCodes[] = {
    "transport.io",
    "transport.tls_handshake",
    "transport.timeout",
    "transport.protocol",
    "transport.data_length",
    "transport.closed",
    "transport.invalid_timeout",
    "transport.invalid_prefix",
    "transport.relay_rendezvous_rejected",
};

constexpr std::string_view kIdentityCodes[] = {
    "identity.storage",       "identity.invalid_file",        "identity.crypto",
    "identity.tls",           "identity.invalid_proof",       "identity.key_changed",
    "identity.blocked",       "identity.rejected",            "identity.invalid_trust_store",
    "identity.trust_store_full",
};

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) {
  return kIoKindNames[static_cast<std::size_t>(kind)];
}

IoErrorKind io_error_kind_from_errno(int e) {
  using K = IoErrorKind;
  switch (e) {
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
    case EMFILE: return K::TooManyOpenFiles;
    case EACCES:
    case EPERM: return K::PermissionDenied;
    case EAGAIN: return K::WouldBlock;
    default: return K::Uncategorized;
  }
}

StreamIoError StreamIoError::from_errno(int os_error) {
  return {io_error_kind_from_errno(os_error), os_error, std::strerror(os_error)};
}

StreamIoError StreamIoError::of(IoErrorKind kind, std::string message) {
  return {kind, std::nullopt, std::move(message)};
}

TransportError TransportError::io_failure(std::string_view stage, StreamIoError error) {
  TransportError e;
  e.kind = TransportErrorKind::io;
  e.stage = stage;
  e.io = std::move(error);
  return e;
}

TransportError TransportError::handshake_failure(std::string_view stage, StreamIoError error) {
  TransportError e = io_failure(stage, std::move(error));
  e.kind = TransportErrorKind::tls_handshake;
  return e;
}

TransportError TransportError::timed_out(std::string_view stage, Duration limit) {
  TransportError e;
  e.kind = TransportErrorKind::timeout;
  e.stage = stage;
  e.timeout = limit;
  return e;
}

TransportError TransportError::protocol_failure(std::string code, std::uint64_t length,
                                                std::uint64_t maximum) {
  TransportError e;
  e.kind = TransportErrorKind::protocol;
  e.protocol_code = std::move(code);
  e.length = length;
  e.maximum = maximum;
  return e;
}

TransportError TransportError::bad_data_length(std::uint64_t requested, std::uint64_t maximum) {
  TransportError e;
  e.kind = TransportErrorKind::data_length;
  e.requested = requested;
  e.maximum = maximum;
  return e;
}

TransportError TransportError::closed_connection() {
  TransportError e;
  e.kind = TransportErrorKind::closed;
  return e;
}

TransportError TransportError::invalid_timeout(std::string_view name) {
  TransportError e;
  e.kind = TransportErrorKind::invalid_timeout;
  e.stage = name;
  return e;
}

TransportError TransportError::invalid_prefix() {
  TransportError e;
  e.kind = TransportErrorKind::invalid_prefix;
  return e;
}

TransportError TransportError::rendezvous_rejected() {
  TransportError e;
  e.kind = TransportErrorKind::relay_rendezvous_rejected;
  return e;
}

std::string_view TransportError::code() const {
  return kTransportCodes[static_cast<std::size_t>(kind)];
}

std::string_view transport_error_code(const TransportError& error) { return error.code(); }

std::string transport_failure_reason(const TransportError& error) {
  switch (error.kind) {
    case TransportErrorKind::io: return std::string(io_error_kind_name(error.io.kind));
    case TransportErrorKind::tls_handshake: return "tls";
    case TransportErrorKind::timeout: return "timeout";
    default: return std::string(error.code());
  }
}

std::string transport_error_detail(const TransportError& error) {
  std::string out(error.code());
  switch (error.kind) {
    case TransportErrorKind::io:
      out += "; operation=" + error.stage;
      out += "; io_kind=";
      out += io_error_kind_name(error.io.kind);
      out += "; os_code=";
      out += error.io.os_code ? "Some(" + std::to_string(*error.io.os_code) + ")" : "None";
      break;
    case TransportErrorKind::tls_handshake:
      out += "; operation=" + error.stage;
      out += "; io_kind=";
      out += io_error_kind_name(error.io.kind);
      break;
    case TransportErrorKind::timeout: {
      // seconds * 1000 + nanos / 1e6 without overflow: saturate at the u64 maximum.
      const std::uint64_t secs = error.timeout.seconds;
      const std::uint64_t extra = error.timeout.nanos / 1'000'000u;
      std::uint64_t ms = UINT64_MAX;
      if (secs <= (UINT64_MAX - extra) / 1000u) ms = secs * 1000u + extra;
      out += "; operation=" + error.stage;
      out += "; timeout_ms=" + std::to_string(ms);
      break;
    }
    case TransportErrorKind::protocol:
      out += "; protocol_code=" + error.protocol_code;
      break;
    case TransportErrorKind::data_length:
      out += "; requested=" + std::to_string(error.requested);
      out += "; maximum=" + std::to_string(error.maximum);
      break;
    default:
      break;
  }
  return out;
}

std::string_view IdentityError::code() const {
  return kIdentityCodes[static_cast<std::size_t>(kind)];
}

std::string_view identity_error_code(const IdentityError& error) { return error.code(); }

}  // namespace tarnuvo::transport
