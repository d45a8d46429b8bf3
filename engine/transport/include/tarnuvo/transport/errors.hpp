#pragma once
// Error values of the transport layer and of the TLS credential code.
//
// Every failure carries a stable code text ("transport.<kind>",
// "identity.<kind>"); the other fields are for logs only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnuvo/common/duration.hpp"

namespace tarnuvo::transport {

// Categories of an operating-system or stream I/O failure, written into logs
// by name.
enum class IoErrorKind : std::uint8_t {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable,
  NetworkUnreachable, ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable,
  NetworkDown, BrokenPipe, AlreadyExists, WouldBlock, NotADirectory, IsADirectory,
  DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop, StaleNetworkFileHandle,
  InvalidInput, InvalidData, TimedOut, WriteZero, StorageFull, NotSeekable,
  QuotaExceeded, FileTooLarge, ResourceBusy, ExecutableFileBusy, Deadlock,
  CrossesDevices, TooManyLinks, InvalidFilename, ArgumentListTooLong, Interrupted,
  Unsupported, UnexpectedEof, OutOfMemory, InProgress, TooManyOpenFiles, Other,
  Uncategorized,
};

std::string_view io_error_kind_name(IoErrorKind kind);
IoErrorKind io_error_kind_from_errno(int os_error);

struct StreamIoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<int> os_code;  // the errno value, when there is one
  std::string message;         // diagnostics only

  static StreamIoError from_errno(int os_error);
  static StreamIoError of(IoErrorKind kind, std::string message);
};

enum class TransportErrorKind : std::uint8_t {
  io,
  tls_handshake,
  timeout,
  protocol,
  data_length,
  closed,
  invalid_timeout,
  invalid_prefix,
  relay_rendezvous_rejected,
};

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::io;
  // The step that failed; for `invalid_timeout` the name of the zero timeout.
  std::string stage;
  StreamIoError io;           // io, tls_handshake
  Duration timeout;           // timeout
  std::string protocol_code;  // protocol: the wire protocol's own code text
  std::uint64_t requested = 0;  // data_length
  std::uint64_t maximum = 0;    // data_length, and the frame limit of protocol
  std::uint64_t length = 0;     // protocol: the refused frame length, if any

  static TransportError io_failure(std::string_view stage, StreamIoError error);
  static TransportError handshake_failure(std::string_view stage, StreamIoError error);
  static TransportError timed_out(std::string_view stage, Duration limit);
  static TransportError protocol_failure(std::string code, std::uint64_t length = 0,
                                         std::uint64_t maximum = 0);
  static TransportError bad_data_length(std::uint64_t requested, std::uint64_t maximum);
  static TransportError closed_connection();
  static TransportError invalid_timeout(std::string_view name);
  static TransportError invalid_prefix();
  static TransportError rendezvous_rejected();

  std::string_view code() const;
};

std::string_view transport_error_code(const TransportError& error);
std::string transport_failure_reason(const TransportError& error);
std::string transport_error_detail(const TransportError& error);

enum class IdentityErrorKind : std::uint8_t {
  storage,
  invalid_file,
  crypto,
  tls,
  invalid_proof,
  key_changed,
  blocked,
  rejected,
  invalid_trust_store,
  trust_store_full,
};

struct IdentityError {
  IdentityErrorKind kind = IdentityErrorKind::tls;
  std::string operation;  // operation word or reason text

  std::string_view code() const;
};

std::string_view identity_error_code(const IdentityError& error);

}  // namespace tarnuvo::transport
