#include "tarnuvo/identity/errors.hpp"

#include <array>
#include <cerrno>

namespace tarnuvo::identity {
namespace {

constexpr std::array<std::string_view, kIdentityErrorKindCount> kIdentityCodes = {
    "identity.storage",       "identity.invalid_file",        "identity.insecure_permissions",
    "identity.crypto",        "identity.tls",                 "identity.invalid_proof",
    "identity.key_changed",   "identity.blocked",             "identity.rejected",
    "identity.invalid_trust_store", "identity.trust_store_full",
};

}  // namespace

std::string_view identity_error_kind_code(IdentityErrorKind kind) {
  auto index = static_cast<std::size_t>(kind);
  return index < kIdentityCodes.size() ? kIdentityCodes[index] : "identity.storage";
}

namespace {

constexpr std::array<std::string_view, kTransportErrorKindCount> kTransportCodes = {
    "transport.io",           "transport.tls_handshake",  "transport.timeout",
    "transport.protocol",     "transport.data_length",    "transport.closed",
    "transport.invalid_timeout", "transport.invalid_prefix", "transport.relay_rendezvous_rejected",
};

// Decimal text of an unsigned 128-bit value.
std::string decimal(unsigned __int128 value) {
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

TransportError TransportError::io_failure(std::string stage, IoFailure io) {
  TransportError out;
  out.kind = TransportErrorKind::io;
  out.stage = std::move(stage);
  out.io = io;
  return out;
}

TransportError TransportError::tls(std::string stage, IoFailure io) {
  TransportError out;
  out.kind = TransportErrorKind::tls_handshake;
  out.stage = std::move(stage);
  out.io = io;
  return out;
}

TransportError TransportError::timed_out(std::string stage, Duration limit) {
  TransportError out;
  out.kind = TransportErrorKind::timeout;
  out.stage = std::move(stage);
  out.timeout = limit;
  return out;
}

TransportError TransportError::protocol_error(protocol::ProtocolError error) {
  TransportError out;
  out.kind = TransportErrorKind::protocol;
  out.protocol = std::move(error);
  return out;
}

TransportError TransportError::data_too_long(std::uint64_t requested, std::uint64_t maximum) {
  TransportError out;
  out.kind = TransportErrorKind::data_length;
  out.requested = requested;
  out.maximum = maximum;
  return out;
}

TransportError TransportError::invalid_timeout_named(std::string name) {
  TransportError out;
  out.kind = TransportErrorKind::invalid_timeout;
  out.timeout_name = std::move(name);
  return out;
}

TransportError TransportError::of(TransportErrorKind kind) {
  TransportError out;
  out.kind = kind;
  return out;
}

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
      out += error.io.os_error ? "Some(" + std::to_string(*error.io.os_error) + ")" : "None";
      break;
    case TransportErrorKind::tls_handshake:
      out += "; operation=" + error.stage;
      out += "; io_kind=";
      out += io_error_kind_name(error.io.kind);
      break;
    case TransportErrorKind::timeout: {
      const auto millis = static_cast<unsigned __int128>(error.timeout.seconds) * 1000u +
                          error.timeout.nanos / 1'000'000u;
      out += "; operation=" + error.stage;
      out += "; timeout_ms=" + decimal(millis);
      break;
    }
    case TransportErrorKind::protocol:
      out += "; protocol_code=";
      out += error.protocol.code();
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

}  // namespace tarnuvo::identity
