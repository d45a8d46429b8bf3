#pragma once
// The one error value of the TCP, TLS and framing code.
//
// A `TransportError` is a kind plus the data that kind carries. The code texts
// ("transport." plus the kind) leave the engine and never change; the order of
// the kinds is fixed. An I/O failure keeps its cause, the operating-system
// error with the failed step as its operation word.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "tarnuvo/common/duration.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/common/stage_error.hpp"
#include "tarnuvo/protocol/error.hpp"

namespace tarnuvo::transport {

using tarnuvo::IoError;
using tarnuvo::IoErrorKind;

// Failures of the TCP, TLS and framing code, in fixed order.
enum class TransportErrorKind : std::uint8_t {
  io = 0,                         // IoError (operation = the failed step)
  tls_handshake = 1,              // IoError (the category only)
  timeout = 2,                    // TimedOut
  protocol = 3,                   // protocol::ProtocolError
  data_length = 4,                // DataLength
  closed = 5,
  invalid_timeout = 6,            // TimeoutName
  invalid_prefix = 7,
  relay_rendezvous_rejected = 8,
};

inline constexpr std::size_t kTransportErrorKindCount = 9;

std::string_view transport_error_kind_code(TransportErrorKind kind);

// Data of each kind.
struct TimedOut {
  std::string stage;  // the failed step ("tls_client_handshake", "read_data", ...)
  Duration limit;     // the limit that ran out
  bool operator==(const TimedOut&) const = default;
};
struct DataLength {
  std::uint64_t requested = 0;
  std::uint64_t maximum = 0;
  bool operator==(const DataLength&) const = default;
};
struct TimeoutName {
  std::string name;  // "connect_timeout", "io_timeout", ...
  bool operator==(const TimeoutName&) const = default;
};

using TransportErrorData =
    std::variant<std::monostate, IoError, TimedOut, protocol::ProtocolError, DataLength, TimeoutName>;

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::closed;
  TransportErrorData data;

  // Typed access to the data (nullptr when the kind carries other data).
  template <class T>
  const T* get() const { return std::get_if<T>(&data); }
  // The I/O cause of io and tls_handshake.
  const IoError* io() const { return get<IoError>(); }
  // The failed step of io, tls_handshake and timeout; empty for the others.
  std::string_view stage() const;

  // `io` is kept with `stage` as its operation word.
  static TransportError io_failure(std::string stage, const IoError& io);
  static TransportError io_errno(std::string stage, int os_error);
  static TransportError tls(std::string stage, const IoError& io);
  static TransportError timed_out(std::string stage, Duration limit);
  static TransportError protocol_error(protocol::ProtocolError error);
  static TransportError data_too_long(std::uint64_t requested, std::uint64_t maximum);
  static TransportError invalid_timeout_named(std::string name);
  static TransportError of(TransportErrorKind kind);

  std::string_view code() const { return transport_error_kind_code(kind); }
  bool operator==(const TransportError&) const = default;
};

// "transport." plus the kind; never depends on the data.
inline std::string_view transport_error_code(const TransportError& error) { return error.code(); }

// Short reason for logs: the I/O category name for io, "tls", "timeout",
// else the code.
std::string transport_failure_reason(const TransportError& error);

// One line for logs: the code and the kind's data as "; key=value".
std::string transport_error_detail(const TransportError& error);

// The failure under a session's own `stage` with this error's code; the
// transport step stays in the cause: the I/O failure of io and tls_handshake
// (its operation is the failed step).
StageError to_stage_error(StageWord stage, const TransportError& error);

}  // namespace tarnuvo::transport
