#pragma once
// Dialing a peer: one TCP and TLS attempt per address candidate, raced in
// staggered groups, the first TLS connection kept.
//
// Candidates of one address scope class start together; before a candidate
// of another class the dial waits 250 ms, cut short by any attempt that ends
// first. The first attempt whose TLS handshake completes wins and every other
// attempt is aborted (its socket closed). When all fail, one `DialFailure`
// names each attempt's reason and tells whether the peer refused or never
// answered. The dial has no limit of its own: callers bound it and drop it
// to cancel every attempt.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/common/stage_error.hpp"
#include "tarnuvo/identity/socket_address.hpp"
#include "tarnuvo/transport/connection.hpp"

namespace tarnuvo::connections {

inline constexpr std::size_t kMaxDialCandidates = 8;
inline constexpr std::chrono::milliseconds kDialStagger{250};

// Why a dial found no connection.
struct DialFailure {
  // "transport.tls_handshake" (stage "tls_handshake") when some attempt failed
  // in the TLS handshake, else "connection.peer_unreachable" (stage
  // "connection").
  std::string code;
  StageWord stage = "connection";
  // "All <n> connection candidate(s) failed." and one line per failed
  // attempt ("Candidate <i> (IPv4|IPv6): <detail>"), or "No connection
  // candidates were available for this peer."
  std::string message;
  // "c<i>=<reason>" per failed attempt joined with ","; "none" without one.
  std::string attempt_codes;
  // No TLS failure, and some attempt was refused or all timed out.
  bool refused = false;
  // Some candidate was dialed and every dialed one ran out of time in its
  // TCP connect.
  bool all_timed_out = false;

  StageError to_stage_error() const { return StageError(stage, code); }
};

// The system's address of a candidate (flow information and scope id kept).
transport::SocketAddress to_endpoint(const identity::SocketAddress& address);
identity::SocketAddress from_endpoint(const transport::SocketAddress& address);

// The end of one attempt with the dialer's tag.
struct DialAttempt {
  std::size_t tag = 0;
  transport::TransportResult<transport::TlsConnection> outcome;
};

// One attempt: TCP connect to `address` under the connector's connect limit
// (timeout or I/O failure at "tcp_connect"), then the TLS client handshake
// under a fresh one. Exactly one try; nothing logged. Dropping it abandons
// the attempt and closes its socket.
asio::awaitable<DialAttempt> dial_candidate_task(std::size_t tag, identity::SocketAddress address,
                                                 transport::TransportConnector connector);

// Races the first 8 `candidates` in the caller's order, each attempt a task
// of `scope` (aborted with it). The stagger runs on the connector's timers
// (the runtime's when it has none).
asio::awaitable<Result<transport::TlsConnection, DialFailure>> dial_candidates(
    async::TaskScope scope, std::vector<identity::SocketAddress> candidates,
    transport::TransportConnector connector);

}  // namespace tarnuvo::connections
