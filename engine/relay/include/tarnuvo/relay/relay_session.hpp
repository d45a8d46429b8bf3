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
#include "tarnuvo/protocol/session_state.hpp"
#include "tarnuvo/relay/relay_state.hpp"
#include "tarnuvo/relay/relay_writer.hpp"
#include "tarnuvo/transport/connection.hpp"

namespace tarnuvo::relay {

inline constexpr std::size_t kMaxOnlineClients = 32;
inline constexpr std::size_t kOutboundCapacity = 32;
inline constexpr std::chrono::seconds kClientSilenceLimit{60};

// The two back-off keys of a registering device: "ip:" with its address
// (an IPv6 address by its /64, a v4-mapped one as IPv4) and "id:" with its
// device id in hex.
std::vector<std::string> join_rate_keys(const asio::ip::address& address, const Bytes32& device_id);

// True when one of `keys` is blocked after `now`.
bool is_join_rate_limited(const std::vector<std::string>& keys, const std::map<std::string, JoinFailure>& failures,
                          Clock::SteadyTime now);

// Sends every online client the list of the others, without waiting.
void broadcast_peer_sync(state::EngineContext& context);

// What the control loop of one registered client keeps between messages.
struct RelayClientLoop {
  std::shared_ptr<state::EngineContext> context;
  Bytes32 device{};
  std::uint64_t generation = 0;
  SharedSequence sequence;                  // the session's envelope identity
  std::shared_ptr<RelayOutbound> outbound;  // this client's queue
  protocol::SessionState state;             // relay_active after registering
  Clock::SteadyTime last_update = Clock::SteadyTime::min();  // of the last peer sync it caused
  bool sync_pending = false;  // a change the others have not heard of yet
};

enum class RelayClientStep : std::uint8_t { go_on, protocol_error };

// One message read from the client at `now`: tunnel requests are answered
// through the outbound queues, registration updates change the client's
// entry, everything else the session state admits only shows it is alive.
RelayClientStep handle_relay_client_message(RelayClientLoop& loop, const protocol::Envelope& message,
                                            Clock::SteadyTime now);

// The listener's owner of connections whose first message is RelayRegister.
asio::awaitable<void> serve_relay_client_session(connections::RelayClientSession session);

}  // namespace tarnuvo::relay
