/*
 * Pins the text that transport errors turn into, and what is kept when one is wrapped in a
 * session's stage error. Both tests are tables: each row builds an error through a
 * `TransportError` factory and lists the expected results, and a loop runs the same checks on each
 * row. The first covers the code, the reason and the detail line, the second the conversion by
 * `to_stage_error`. The strings are compared whole, so a change in wording, field order or
 * separator fails here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>

#include "tarnuvo/transport/errors.hpp"

namespace tarnuvo::transport {
namespace {

TEST(TransportErrors, CodesReasonsAndDetailLines) {
  // The duration rows fix how seconds and nanoseconds become `timeout_ms`: whole milliseconds,
  // rounded down. 10 s gives 10000 and 1 ns gives 0. The largest duration gives
  // 18446744073709551615 * 1000 + 999 = 18446744073709551615999, which does not fit in 64 bits, so
  // a plain 64-bit product would wrap and fail that row.
  const struct {
    const char* name;
    TransportError error;
    const char* code;
    // I/O rows expect the I/O kind here, TLS and timeout rows a short word, and the remaining rows
    // the code itself.
    const char* reason;
    // Owns its text because the first row appends the value of `ECONNREFUSED`, which differs
    // between platforms.
    std::string detail;
  } cases[] = {
      {"refused connect", TransportError::io_errno("tcp_connect", ECONNREFUSED), "transport.io", "ConnectionRefused",
       "transport.io; operation=tcp_connect; io_kind=ConnectionRefused; os_code=Some(" + std::to_string(ECONNREFUSED) + ")"},
      {"early end of stream", TransportError::io_failure("read_control_body", IoError::of_kind({}, IoErrorKind::UnexpectedEof)),
       "transport.io", "UnexpectedEof", "transport.io; operation=read_control_body; io_kind=UnexpectedEof; os_code=None"},
      {"refused certificate", TransportError::tls("tls_client_handshake", IoError::of_kind({}, IoErrorKind::InvalidData)),
       "transport.tls_handshake", "tls", "transport.tls_handshake; operation=tls_client_handshake; io_kind=InvalidData"},
      {"10 s handshake", TransportError::timed_out("tls_client_handshake", Duration{10, 0}), "transport.timeout", "timeout",
       "transport.timeout; operation=tls_client_handshake; timeout_ms=10000"},
      {"1 ns", TransportError::timed_out("read_data", Duration{0, 1}), "transport.timeout", "timeout",
       "transport.timeout; operation=read_data; timeout_ms=0"},
      {"largest duration", TransportError::timed_out("read_data", Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999}),
       "transport.timeout", "timeout", "transport.timeout; operation=read_data; timeout_ms=18446744073709551615999"},
      {"protocol", TransportError::protocol_error(protocol::ProtocolError::frame_too_large(1048577, 1048576)), "transport.protocol", "transport.protocol",
       "transport.protocol; protocol_code=protocol.frame_too_large"},
      {"data length", TransportError::data_too_long(16777217, 16777216), "transport.data_length", "transport.data_length",
       "transport.data_length; requested=16777217; maximum=16777216"},
      {"closed", TransportError::of(TransportErrorKind::closed), "transport.closed", "transport.closed", "transport.closed"},
      {"zero ack timeout", TransportError::invalid_timeout_named("ack_timeout"), "transport.invalid_timeout",
       "transport.invalid_timeout", "transport.invalid_timeout"},
      {"invalid prefix", TransportError::of(TransportErrorKind::invalid_prefix), "transport.invalid_prefix",
       "transport.invalid_prefix", "transport.invalid_prefix"},
      {"rendezvous rejected", TransportError::of(TransportErrorKind::relay_rendezvous_rejected),
       "transport.relay_rendezvous_rejected", "transport.relay_rendezvous_rejected", "transport.relay_rendezvous_rejected"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; the `EXPECT` checks do not stop the loop, so later rows
    // still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transport_error_code(c.error), c.code);
    EXPECT_EQ(transport_failure_reason(c.error), c.reason);
    EXPECT_EQ(transport_error_detail(c.error), c.detail);
  }
  // Ties the count to the last kind: adding a kind at the end and raising the count fails this
  // check until the expected code is updated.
  EXPECT_EQ(transport_error_kind_code(static_cast<TransportErrorKind>(kTransportErrorKindCount - 1)),
            "transport.relay_rendezvous_rejected");
}

// Under a session's stage the code stays the transport's; the transport step
// and the system error stay in the cause.
TEST(TransportErrors, UnderASessionStageTheStepBecomesTheCause) {
  const struct {
    const char* name;
    TransportError error;
    // A `std::string` so that the expected message below can be joined with `+`.
    std::string code;
    // Two rows build their `IoError` with an empty operation, yet expect a cause that carries the
    // transport step's name. Timeout, protocol and closed errors expect no cause, so the timeout's
    // `read_control` step does not show up there.
    std::optional<IoError> cause;
  } cases[] = {
      {"refused connect", TransportError::io_errno("tcp_connect", ECONNREFUSED), "transport.io",
       IoError::from_errno("tcp_connect", ECONNREFUSED)},
      {"early end of stream", TransportError::io_failure("read_control_body", IoError::of_kind({}, IoErrorKind::UnexpectedEof)),
       "transport.io", IoError::of_kind("read_control_body", IoErrorKind::UnexpectedEof)},
      {"refused certificate", TransportError::tls("tls_client_handshake", IoError::of_kind({}, IoErrorKind::InvalidData)),
       "transport.tls_handshake", IoError::of_kind("tls_client_handshake", IoErrorKind::InvalidData)},
      {"timeout", TransportError::timed_out("read_control", Duration{10, 0}), "transport.timeout", std::nullopt},
      {"protocol", TransportError::protocol_error(protocol::ProtocolError::frame_too_large(1048577, 1048576)),
       "transport.protocol", std::nullopt},
      {"closed", TransportError::of(TransportErrorKind::closed), "transport.closed", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StageError stage = to_stage_error("connection", c.error);
    EXPECT_EQ(stage.stage(), "connection");
    EXPECT_EQ(stage.code(), c.code);
    // The message holds just the stage and the code; the step and the system error are checked
    // through the cause.
    EXPECT_EQ(stage.message(), "Operation failed during connection. Stable engine code: " + c.code + ".");
    // Compares optionals: two empty ones are equal, while an unexpected or absent cause fails.
    EXPECT_EQ(stage.cause(), c.cause);
  }
}

}  // namespace
}  // namespace tarnuvo::transport
