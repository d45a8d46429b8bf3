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
inline constexpr std::chrono::milliseconds kMinTunnelAnswerWait{10000};
inline constexpr std::chrono::milliseconds kMaxTunnelAnswerWait{60000};
// The TLS server handshake over the tunnel and the I/O of its connection.
inline constexpr Duration kTunnelTlsHandshakeTimeout{10, 0};
inline constexpr Duration kTunnelIoTimeout{120, 0};

// How long an end of a tunnel waits for the relay's answer byte. The relay
// parks the first half until the tunnel expires (`expires_in_ms`), so a
// shorter wait would leave it splicing a socket nobody reads any more.
Duration tunnel_answer_wait(std::uint32_t expires_in_ms);

// One offer: `token` and `offered_peer` as the relay sent them (32 bytes
// expected; a token of another length ignores the offer, an offered peer of
// another length is shown as "unknown"), `relay_address` the address of the
// control connection over which the offer came.
asio::awaitable<void> accept_relay_tunnel_offer(protocol::Bytes token, protocol::Bytes offered_peer,
                                                std::string tunnel_id, identity::SocketAddress relay_address,
                                                std::shared_ptr<state::EngineContext> context,
                                                std::uint32_t expires_in_ms = 0);

// The session over an established tunnel: handshake, first message and the
// receiving session, with every line marked relayed. `permit` (a session
// permit) is held to the end. `tunnel_id` is already fit for a log line.
asio::awaitable<void> serve_relayed_session(transport::TlsConnection connection, std::string tunnel_id,
                                            async::Permit permit, std::shared_ptr<state::EngineContext> context);

// Starts `accept_relay_tunnel_offer` for `offer` on the engine runtime and
// returns at once; nothing happens while the context has no runtime.
void spawn_tunnel_responder(std::shared_ptr<state::EngineContext> context, identity::SocketAddress relay_address,
                            protocol::RelayTunnelOffer offer);

}  // namespace tarnuvo::relay
