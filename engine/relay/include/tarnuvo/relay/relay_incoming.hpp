#pragma once
// The answering end of a relay tunnel. When a relay offers a tunnel over a
// control session, this device dials the relay with the offered token (the
// rendezvous record), waits for the relay's answer that the tunnel can go
// ahead, and then serves the tunnel as it serves a connection its own
// listener accepted: TLS server handshake, hello and authentication, and the
// receiving session, marked as relayed.
//
// Each offer runs as a task of its own on the engine runtime, nobody waits
// for it, and it ends by itself. It holds one permit of the engine's session
// semaphore (the one direct sessions use) from start to end, taken without
// waiting: with none free the offer is ignored and the tunnel expires on the
// relay.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/common/duration.hpp"
#include "tarnuvo/identity/socket_address.hpp"
#include "tarnuvo/protocol/messages.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/transport/connection.hpp"

namespace tarnuvo::relay {

// TCP connect and the write of the rendezvous record.
inline constexpr Duration kRendezvousConnectTimeout{10, 0};
// The relay's answer byte: at least 10 s, else the tunnel's expiry and one
// second more, at most 60 s.
// The TLS server handshake over the tunnel and the I/O of its connection.
inline constexpr Duration kTunnelTlsHandshakeTimeout{10, 0};
inline constexpr Duration kTunnelIoTimeout{120, 0};


// One offer: `token` and `offered_peer` as the relay sent them (32 bytes
// expected; a token of another length ignores the offer, an offered peer of
// another length is shown as "unknown"), `relay_address` the address of the
// control connection over which the offer came. The relay's answer byte is
// waited for as long as `rendezvous_answer_limit(expires_in_ms)` says.
// Started for each offer by the client session's `spawn_tunnel_responder`.
asio::awaitable<void> accept_relay_tunnel_offer(protocol::Bytes token, protocol::Bytes offered_peer,
                                                std::string tunnel_id, identity::SocketAddress relay_address,
                                                std::shared_ptr<state::EngineContext> context,
                                                std::uint32_t expires_in_ms = 0);

// The session over an established tunnel: handshake, first message and the
// receiving session, with every line marked relayed. `permit` (a session
// permit) is held to the end. `tunnel_id` is already fit for a log line.
asio::awaitable<void> serve_relayed_session(transport::TlsConnection connection, std::string tunnel_id,
                                            async::Permit permit, std::shared_ptr<state::EngineContext> context);


}  // namespace tarnuvo::relay
