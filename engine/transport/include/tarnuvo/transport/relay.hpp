#pragma once
// Relay tunnels: the 36-byte rendezvous record ("TNR1" and a 32-byte tunnel
// token) that each side sends as its first bytes to the relay, the relay's
// one-byte answer, the relay listener's first-byte classification, and the
// splice that copies a tunnel's bytes without looking at them.
#include <array>
#include <cstdint>

#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/transport/connection.hpp"

namespace tarnuvo::transport {

using TunnelToken = std::array<std::uint8_t, 32>;

inline constexpr std::array<std::uint8_t, 4> kRendezvousMagic = {'T', 'N', 'R', '1'};
inline constexpr std::size_t kRendezvousRecordSize = 36;
inline constexpr std::uint8_t kRendezvousAccepted = 1;
inline constexpr std::uint8_t kRendezvousRefused = 0;
inline constexpr std::uint8_t kTlsHandshakeRecord = 0x16;

using RendezvousRecord = std::array<std::uint8_t, kRendezvousRecordSize>;

RendezvousRecord encode_relay_rendezvous(const TunnelToken& token);

// Dials the relay, sends the record and waits for the answer; on answer 1
// the plain TCP stream is ready for the end-to-end TLS handshake. Any other
// answer is "transport.relay_rendezvous_rejected".
TransportTask<TcpStream> connect_relay_rendezvous(SocketAddress relay, TunnelToken token,
                                                  Duration connect_timeout, Duration ack_timeout,
                                                  async::Timers timers = {});

// Writes the whole record under `limit` (stage "relay_write_rendezvous").
TransportTask<void> write_relay_rendezvous(TcpStream& stream, RendezvousRecord record,
                                           Duration limit, async::Timers timers = {});

enum class InboundKind : std::uint8_t { tls, rendezvous };

struct InboundConnection {
  InboundKind kind = InboundKind::tls;
  TunnelToken token{};  // rendezvous only
};

// Looks at the first byte of a freshly accepted stream (without consuming
// it) under `handshake_timeout`: 0x16 is a TLS handshake, 'T' a rendezvous
// record, which is then read under a fresh `handshake_timeout`.
TransportTask<InboundConnection> classify_inbound(TcpStream& stream, Duration handshake_timeout,
                                                  async::Timers timers = {});

// Reads the record and returns its token; a wrong magic is
// "transport.invalid_prefix" and the token is not read.
TransportTask<TunnelToken> read_relay_rendezvous(TcpStream& stream, Duration limit,
                                                 async::Timers timers = {});

// Writes the one answer byte under `io_timeout`.
TransportTask<void> write_relay_ack(TcpStream& stream, Duration io_timeout, std::uint8_t answer,
                                    async::Timers timers = {});

struct SpliceTotals {
  std::uint64_t a_to_c = 0;
  std::uint64_t c_to_a = 0;
};

// Copies A to C and C to A until both directions end. A direction that waits
// stays alive while the other moved data within `idle_timeout`; once one
// direction ended, the other has `half_close_grace` to end too. The two
// directions run as tasks of `scope` (the calling task's), so they are
// aborted with it and an exception that escapes one reaches the runtime's
// failure sink; the limits run on the runtime's timers. Both connections are
// closed when it returns.
TransportTask<SpliceTotals> relay_splice(async::TaskScope scope, TcpStream a, TcpStream c,
                                         Duration idle_timeout, Duration half_close_grace);

}  // namespace tarnuvo::transport
