/*
 * Builds transport errors and turns them into codes, short reasons, detail text and stage errors.
 * The factories pair each kind with its payload: an I/O cause, a stage with its limit, two
 * lengths, a timeout name, a protocol error or nothing. The functions that produce text look for
 * that payload again, so a new kind needs a factory, a code and, if it carries data, a branch in
 * the detail text.
 */
#include "tarnuvo/transport/errors.hpp"

#include <array>

namespace tarnuvo::transport {

namespace {

// Indexed by the numeric value of TransportErrorKind, so the order must follow the enum. A missing
// entry would leave an empty code, while one too many does not compile.
constexpr std::array<std::string_view, kTransportErrorKindCount> kTransportCodes = {
    "transport.io",           "transport.tls_handshake",  "transport.timeout",
    "transport.protocol",     "transport.data_length",    "transport.closed",
    "transport.invalid_timeout", "transport.invalid_prefix", "transport.relay_rendezvous_rejected",
};

// Decimal text of an unsigned 128-bit value.
std::string decimal(unsigned __int128 value) {
  // The loop below runs zero times for 0 and would give an empty string.
  if (value == 0) return "0";
  std::string out;
  while (value > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return out;
}

}  // namespace

std::string_view transport_error_kind_code(TransportErrorKind kind) {
  auto index = static_cast<std::size_t>(kind);
  return index < kTransportCodes.size() ? kTransportCodes[index] : "transport.io";
}

// The view points into the error's own payload, so it must not outlive the error. Kinds without an
// I/O cause or a timeout have an empty stage.
std::string_view TransportError::stage() const {
  if (const auto* cause = io()) return cause->operation;
  if (const auto* timed = get<TimedOut>()) return timed->stage;
  return {};
}

TransportError TransportError::io_failure(std::string stage, const IoError& io) {
  return {TransportErrorKind::io, io.during(std::move(stage))};
}

TransportError TransportError::io_errno(std::string stage, int os_error) {
  return {TransportErrorKind::io, IoError::from_errno(std::move(stage), os_error)};
}

TransportError TransportError::tls(std::string stage, const IoError& io) {
  return {TransportErrorKind::tls_handshake, io.during(std::move(stage))};
}

TransportError TransportError::timed_out(std::string stage, Duration limit) {
  return {TransportErrorKind::timeout, TimedOut{std::move(stage), limit}};
}

TransportError TransportError::protocol_error(protocol::ProtocolError error) {
  return {TransportErrorKind::protocol, std::move(error)};
}

TransportError TransportError::data_too_long(std::uint64_t requested, std::uint64_t maximum) {
  return {TransportErrorKind::data_length, DataLength{requested, maximum}};
}

TransportError TransportError::invalid_timeout_named(std::string name) {
  return {TransportErrorKind::invalid_timeout, TimeoutName{std::move(name)}};
}

TransportError TransportError::of(TransportErrorKind kind) { return {kind, std::monostate{}}; }

std::string transport_failure_reason(const TransportError& error) {
  switch (error.kind) {
    case TransportErrorKind::io:
      return std::string(io_error_kind_name(error.io() ? error.io()->kind() : IoErrorKind::Other));
    case TransportErrorKind::tls_handshake: return "tls";
    case TransportErrorKind::timeout: return "timeout";
    default: return std::string(error.code());
  }
}

std::string transport_error_detail(const TransportError& error) {
  std::string out(error.code());
  if (error.kind == TransportErrorKind::io || error.kind == TransportErrorKind::tls_handshake) {
    // An error without a cause still gets its full line, filled from a default IoError.
    const IoError cause = error.io() ? *error.io() : IoError{};
    out += "; operation=" + cause.operation;
    out += "; io_kind=";
    out += io_error_kind_name(cause.kind());
    if (error.kind == TransportErrorKind::io) {
      out += "; os_code=";
      // An os_error of 0 stands for no system error: 104 prints as Some(104), 0 as None.
      out += cause.os_error != 0 ? "Some(" + std::to_string(cause.os_error) + ")" : "None";
    }
  } else if (const auto* timed = error.get<TimedOut>()) {
    // Computed in 128 bits so that a huge number of seconds times 1000 does not overflow. Parts of
    // a millisecond are cut off: 1 s and 500,999,999 ns give 1500.
    const auto millis = static_cast<unsigned __int128>(timed->limit.seconds) * 1000u +
                        timed->limit.nanos / 1'000'000u;
    out += "; operation=" + timed->stage;
    out += "; timeout_ms=" + decimal(millis);
  } else if (const auto* protocol = error.get<protocol::ProtocolError>()) {
    out += "; protocol_code=";
    out += protocol->code();
  } else if (const auto* length = error.get<DataLength>()) {
    out += "; requested=" + std::to_string(length->requested);
    out += "; maximum=" + std::to_string(length->maximum);
  }
  return out;
}

// Passes on the I/O cause if there is one; a timeout arrives as its code alone, without its stage
// and limit.
StageError to_stage_error(StageWord stage, const TransportError& error) {
  std::optional<IoError> cause;
  if (const IoError* io = error.io()) cause = *io;
  return StageError(stage, std::string(error.code()), std::move(cause));
}

}  // namespace tarnuvo::transport
