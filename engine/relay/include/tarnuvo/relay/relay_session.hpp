#pragma once
// The relay server's session with one registered client: who may register
// (enabled server, trust, authorized clients, join code with back-off,
// capacity), the table of online clients, the control loop that answers
// tunnel requests and registration updates, and the writer that drains
// the client's outbound queue and sends heartbeats.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/channel.hpp"
#include "tarnuvo/common/locked.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/connections/listener.hpp"
#include "tarnuvo/relay/relay_state.hpp"
#include "tarnuvo/transport/connection.hpp"

namespace tarnuvo::relay {

inline constexpr std::size_t kMaxOnlineClients = 32;
inline constexpr std::size_t kOutboundCapacity = 32;
inline constexpr std::chrono::seconds kHeartbeatInterval{20};
inline constexpr std::chrono::seconds kClientSilenceLimit{60};

// The two back-off keys of a registering device: "ip:" with its address
// (an IPv6 address by its /64, a v4-mapped one as IPv4) and "id:" with its
// device id in hex.
std::vector<std::string> join_rate_keys(const asio::ip::address& address, const Bytes32& device_id);

// True when one of `keys` is blocked after `now`.
bool is_join_rate_limited(const std::vector<std::string>& keys, const std::map<std::string, JoinFailure>& failures,
                          Clock::SteadyTime now);

// Control, C1 and bidirectional formatting characters replaced by U+FFFD.
std::string clean_peer_text(std::string_view text);

// Sends every online client the list of the others, without waiting.
void broadcast_peer_sync(state::EngineContext& context);

// The envelope identity of one control connection, shared by the session
// and its writer.
using SharedSequence = std::shared_ptr<Locked<connections::MessageSequence>>;

// The writer of a control connection: drains `queue` unchanged, sends a
// heartbeat every 20 s (the first 20 s after the start), and stops when a
// write fails or the queue closes.
asio::awaitable<void> send_relay_heartbeats(transport::TlsWriteHalf half, async::Receiver<protocol::Envelope> queue,
                                            SharedSequence sequence, async::Timers timers);

// The listener's owner of connections whose first message is RelayRegister.
asio::awaitable<void> serve_relay_client_session(connections::RelayClientSession session);

}  // namespace tarnuvo::relay
