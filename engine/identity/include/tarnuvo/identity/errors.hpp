#pragma once
// Error values of the identity and transport layers and their stable codes.
//
// `IdentityError` is raised by the identity file, the trust store, the TLS
// credential and the authentication proof; `TransportError` by the TCP, TLS
// and framing code. The code texts ("identity." / "transport." plus the kind)
// leave the engine and never change; the order of the kinds is fixed.
// `IoFailure` is the operating-system error both carry: one of the fixed
// category names plus the OS error number when there is one.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarnuvo/common/duration.hpp"
#include "tarnuvo/common/io_kind.hpp"
#include "tarnuvo/protocol/error.hpp"

namespace tarnuvo::identity {

// The operating system's error categories are shared with the other modules.
using tarnuvo::IoErrorKind;
using tarnuvo::io_error_kind_from_errno;
using tarnuvo::io_error_kind_name;
using tarnuvo::kIoErrorKindCount;

// An operating-system I/O error: its category and, when it came from an OS
// error number, that number.
struct IoFailure {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<int> os_error;

  // An errno value; 0 (no number) gives Other without a number.
  static IoFailure from_errno(int os_error) {
    if (os_error == 0) return {IoErrorKind::Other, std::nullopt};
    return {io_error_kind_from_errno(os_error), os_error};
  }
  static IoFailure of_kind(IoErrorKind kind) { return {kind, std::nullopt}; }

  bool operator==(const IoFailure&) const = default;
};

enum class IdentityErrorKind : std::uint8_t {
  storage = 0,               // operation word + I/O failure
  invalid_file = 1,          // reason text
  insecure_permissions = 2,  // reason text
  crypto = 3,                // operation word
  tls = 4,                   // operation word
  invalid_proof = 5,         // reason text
  key_changed = 6,
  blocked = 7,
  rejected = 8,
  invalid_trust_store = 9,   // reason text
  trust_store_full = 10,
};

inline constexpr std::size_t kIdentityErrorKindCount = 11;

std::string_view identity_error_kind_code(IdentityErrorKind kind);

struct IdentityError {
  IdentityErrorKind kind = IdentityErrorKind::storage;
  // The failed step, for storage, crypto and tls ("open_identity", "write_trust").
  std::string operation;
  // The fixed reason, for invalid_file, insecure_permissions, invalid_proof
  // and invalid_trust_store.
  std::string reason;
  // The operating-system error, for storage.
  std::optional<IoFailure> io;

  static IdentityError storage(std::string operation, IoFailure io) {
    return {IdentityErrorKind::storage, std::move(operation), {}, io};
  }
  static IdentityError storage_errno(std::string operation, int os_error) {
    return storage(std::move(operation), IoFailure::from_errno(os_error));
  }
  static IdentityError with_reason(IdentityErrorKind kind, std::string reason) {
    return {kind, {}, std::move(reason), std::nullopt};
  }
  static IdentityError with_operation(IdentityErrorKind kind, std::string operation) {
    return {kind, std::move(operation), {}, std::nullopt};
  }
  static IdentityError of(IdentityErrorKind kind) { return {kind, {}, {}, std::nullopt}; }

  std::string_view code() const { return identity_error_kind_code(kind); }
  bool operator==(const IdentityError&) const = default;
};

// The stable code text of an identity error; it depends on the kind only.
inline std::string_view identity_error_code(const IdentityError& error) { return error.code(); }

// Told when the identity or trust file already stands under its final name
// but the flush of its folder failed afterwards (kind storage, operation
// "sync_identity_directory" or "sync_trust_directory"). The save counts as
// done; whoever started it logs this.
using FolderFlushNotice = std::function<void(const IdentityError&)>;

// --- transport errors --------------------------------------------------------

// Failures of the TCP, TLS and framing code, in fixed order.
enum class TransportErrorKind : std::uint8_t {
  io = 0,                         // stage word + I/O failure
  tls_handshake = 1,              // stage word + I/O failure (category)
  timeout = 2,                    // stage word + the duration that ran out
  protocol = 3,                   // a protocol error
  data_length = 4,                // requested + maximum
  closed = 5,
  invalid_timeout = 6,            // the name of the zero timeout
  invalid_prefix = 7,
  relay_rendezvous_rejected = 8,
};

inline constexpr std::size_t kTransportErrorKindCount = 9;

std::string_view transport_error_kind_code(TransportErrorKind kind);

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::closed;
  // The failed step ("tcp_connect", "read_control", ...), for io,
  // tls_handshake and timeout.
  std::string stage;
  // io and tls_handshake.
  IoFailure io;
  // timeout: the limit that ran out.
  Duration timeout;
  // protocol.
  protocol::ProtocolError protocol;
  // data_length.
  std::uint64_t requested = 0;
  std::uint64_t maximum = 0;
  // invalid_timeout: "connect_timeout", "io_timeout", ...
  std::string timeout_name;

  static TransportError io_failure(std::string stage, IoFailure io);
  static TransportError io_errno(std::string stage, int os_error) {
    return io_failure(std::move(stage), IoFailure::from_errno(os_error));
  }
  static TransportError tls(std::string stage, IoFailure io);
  static TransportError timed_out(std::string stage, Duration limit);
  static TransportError protocol_error(protocol::ProtocolError error);
  static TransportError data_too_long(std::uint64_t requested, std::uint64_t maximum);
  static TransportError invalid_timeout_named(std::string name);
  static TransportError of(TransportErrorKind kind);

  std::string_view code() const { return transport_error_kind_code(kind); }
  bool operator==(const TransportError&) const = default;
};

// "transport." plus the kind; never depends on the fields.
inline std::string_view transport_error_code(const TransportError& error) { return error.code(); }

// Short reason for logs: the I/O category name for io, "tls", "timeout",
// else the code.
std::string transport_failure_reason(const TransportError& error);

// One line for logs: the code and the kind's fields as "; key=value".
std::string transport_error_detail(const TransportError& error);

}  // namespace tarnuvo::identity
