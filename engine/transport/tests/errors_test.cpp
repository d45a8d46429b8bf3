#include <cerrno>

#include "tarnuvo/transport/errors.hpp"

namespace tarnuvo::transport {
namespace {

TEST(TransportErrors, CodesReasonsAndDetails) {
  struct Case {
    TransportError error;
    std::string_view code;
    std::string reason;
    std::string detail;
  };
  const Case cases[] = {
      {TransportError::io_failure("tcp_connect", StreamIoError::from_errno(ECONNREFUSED)),
       "transport.io", "ConnectionRefused",
       "transport.io; operation=tcp_connect; io_kind=ConnectionRefused; os_code=Some(" +
           std::to_string(ECONNREFUSED) + ")"},
      {TransportError::io_failure("read_control_prefix", StreamIoError::of(IoErrorKind::UnexpectedEof, "eof")),
       "transport.io", "UnexpectedEof",
       "transport.io; operation=read_control_prefix; io_kind=UnexpectedEof; os_code=None"},
      {TransportError::handshake_failure("tls_server_handshake",
                                         StreamIoError::of(IoErrorKind::InvalidData, "alert")),
       "transport.tls_handshake", "tls",
       "transport.tls_handshake; operation=tls_server_handshake; io_kind=InvalidData"},
      {TransportError::timed_out("tls_client_handshake", Duration{10, 0}), "transport.timeout",
       "timeout", "transport.timeout; operation=tls_client_handshake; timeout_ms=10000"},
      {TransportError::timed_out("read_data", Duration{0, 1}), "transport.timeout", "timeout",
       "transport.timeout; operation=read_data; timeout_ms=0"},
      {TransportError::timed_out("close", Duration{UINT64_MAX, 999'999'999}), "transport.timeout",
       "timeout", "transport.timeout; operation=close; timeout_ms=18446744073709551615"},
      {TransportError::protocol_failure("protocol.frame_too_large", 1'048'577, 1'048'576),
       "transport.protocol", "transport.protocol",
       "transport.protocol; protocol_code=protocol.frame_too_large"},
      {TransportError::bad_data_length(16'777'217, 16'777'216), "transport.data_length",
       "transport.data_length", "transport.data_length; requested=16777217; maximum=16777216"},
      {TransportError::closed_connection(), "transport.closed", "transport.closed", "transport.closed"},
      {TransportError::invalid_timeout("ack_timeout"), "transport.invalid_timeout",
       "transport.invalid_timeout", "transport.invalid_timeout"},
      {TransportError::invalid_prefix(), "transport.invalid_prefix", "transport.invalid_prefix",
       "transport.invalid_prefix"},
      {TransportError::rendezvous_rejected(), "transport.relay_rendezvous_rejected",
       "transport.relay_rendezvous_rejected", "transport.relay_rendezvous_rejected"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transport_error_code(c.error), c.code);
    EXPECT_EQ(transport_failure_reason(c.error), c.reason);
    EXPECT_EQ(transport_error_detail(c.error), c.detail);
  }
}

TEST(TransportErrors, OsErrorsMapToTheirCategories) {
  const std::pair<int, std::string_view> cases[] = {
      {ECONNREFUSED, "ConnectionRefused"}, {ECONNRESET, "ConnectionReset"},
      {EPIPE, "BrokenPipe"},               {ENOTCONN, "NotConnected"},
      {EADDRINUSE, "AddrInUse"},           {ETIMEDOUT, "TimedOut"},
      {EAGAIN, "WouldBlock"},              {EPROTO, "Uncategorized"},
  };
  for (auto [os, name] : cases) EXPECT_EQ(io_error_kind_name(io_error_kind_from_errno(os)), name);
}

TEST(IdentityErrors, TlsKindCode) {
  EXPECT_EQ(identity_error_code(IdentityError{IdentityErrorKind::tls, "configure_client_identity"}),
            "identity.tls");
  EXPECT_EQ(identity_error_code(IdentityError{IdentityErrorKind::trust_store_full, ""}),
            "identity.trust_store_full");
}

}  // namespace
}  // namespace tarnuvo::transport
