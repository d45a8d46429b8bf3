/*
 * Lets the transport sources reach private members of the connection classes through one struct. A
 * session is wrapped into a connection, which may later be split into two halves that share it,
 * and the framing code takes its session references from here. The two helpers turn the outcome of
 * a failed step into the error a caller returns.
 */
#pragma once
// What the connection and framing code share: access to a connection's
// session and closed flag, and the errors of failed steps.
#include <memory>
#include <utility>

#include "tarnuvo/transport/connection.hpp"
#include "tls_session.hpp"

namespace tarnuvo::transport {

struct ConnectionAccess {
  static TlsConnection make(std::shared_ptr<detail::TlsSession> s, Duration io, SocketAddress peer) {
    return TlsConnection(std::move(s), io, peer);
  }
  static detail::TlsSession& session(TlsConnection& c) { return *c.session_; }
  static std::weak_ptr<detail::TlsSession> watch(const TlsConnection& c) { return c.session_; }
  static bool& closed(TlsConnection& c) { return c.closed_; }
  // The read half gets neither the io timeout nor the closed flag, so reads on it bring their own
  // limit.
  static std::pair<TlsReadHalf, TlsWriteHalf> split(TlsConnection c) {
    auto session = std::move(c.session_);
    return {TlsReadHalf(session), TlsWriteHalf(session, c.io_timeout_, c.closed_)};
  }
  static detail::TlsSession& session(TlsReadHalf& h) { return *h.session_; }
  static detail::TlsSession& session(TlsWriteHalf& h) { return *h.session_; }
  static bool& closed(TlsWriteHalf& h) { return h.closed_; }
};

namespace detail {

inline TransportError step_failure(const char* stage, const IoError& error) {
  return TransportError::io_failure(stage, error);
}

// Callers test for ok first: an ok outcome would come out here as an I/O failure.
inline TransportError outcome_error(const char* stage, const SslOutcome& r, Duration limit) {
  if (r.status == SslStatus::timed_out) return TransportError::timed_out(stage, limit);
  if (r.status == SslStatus::eof) return TransportError::io_failure(stage, unexpected_eof());
  return TransportError::io_failure(stage, r.error);
}

}  // namespace detail

}  // namespace tarnuvo::transport
