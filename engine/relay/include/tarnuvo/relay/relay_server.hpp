#pragma once
// The relay server's tunnels: the records that hold a tunnel between its
// creation and the arrival of both halves, the listener's handling of a
// rendezvous record (park, pair, hand over or refuse), the expiry of tunnels
// whose halves did not both arrive, and the splice of a paired tunnel.
//
// `tunnels`, `tokens` and `local_waiters` of RelayServerState change only
// under the `server` lock, which is never held across a wait: answer
// writes, copying and logging happen after it is released. Whichever task
// first removes a tunnel from `tunnels` owns it (pairing or expiry).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/channel.hpp"
#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/connections/listener.hpp"
#include "tarnuvo/protocol/messages.hpp"
#include "tarnuvo/relay/relay_state.hpp"
#include "tarnuvo/transport/relay.hpp"

namespace tarnuvo::relay {

inline constexpr std::size_t kMaxPendingTunnels = 16;
inline constexpr std::size_t kMaxTunnelsPerInitiator = 4;
inline constexpr std::uint32_t kMaxTunnelExpiryMs = 60000;
inline constexpr std::chrono::milliseconds kMinTunnelExpiry{50};
inline constexpr std::chrono::seconds kRelayAnswerTimeout{120};
inline constexpr std::chrono::seconds kSpliceIdleTimeout{960};
inline constexpr std::chrono::seconds kSpliceHalfCloseGrace{10};
// Attempts at a tunnel id not in use before a request is refused as busy.
inline constexpr int kTunnelIdAttempts = 16;

// Sender into a control connection's outbound queue (32 envelopes).
struct RelayOutbound {
  async::Sender<protocol::Envelope> sender;
};

enum class TunnelRole : std::uint8_t { initiator, responder, local };

// What one token opens: a half of a client tunnel, or a local waiter.
struct TunnelToken {
  std::string tunnel_id;
  TunnelRole role = TunnelRole::initiator;
};

struct PendingTunnel {
  std::optional<transport::TcpStream> initiator_half;
  std::optional<transport::TcpStream> responder_half;
  std::string tunnel_id;
  Clock::SteadyTime created_at{};
  Bytes32 initiator_device_id{};
  transport::TunnelToken initiator_token{};
  transport::TunnelToken responder_token{};
};

// A tunnel that ends at this device: the arriving stream is handed over.
struct LocalTunnelWaiter {
  async::OneshotSender<transport::TcpStream> hand_over;
};

// What the arrival of one tunnel half led to.
enum class RendezvousKind : std::uint8_t { disabled, token_not_found, local, local_without_waiter, parked, pair };

struct RendezvousOutcome {
  RendezvousKind kind = RendezvousKind::token_not_found;
  std::string tunnel_id;
  Clock::SteadyTime created_at{};
  std::shared_ptr<LocalTunnelWaiter> waiter;            // local
  std::optional<transport::TcpStream> initiator, responder;  // pair
};

// Decides under the server lock what `token` opens. The stream is moved
// into the tunnel when it is parked or paired, and left with the caller
// otherwise. A token is removed by its first use, except while disabled.
RendezvousOutcome take_rendezvous(RelayState& relay, const transport::TunnelToken& token,
                                  transport::TcpStream& stream);

// Why a tunnel request was refused.
enum class TunnelRefusal : std::uint8_t { busy, off, offline, per_peer, too_many };

struct TunnelGrant {
  std::string tunnel_id;
  std::shared_ptr<RelayOutbound> target_outbound;
};

// Enters a new tunnel with both tokens under the server lock, after the
// checks of a request (enabled, target online, per-initiator and overall
// limits). Its id is drawn by `draw_id` again while it is in use.
Result<TunnelGrant, TunnelRefusal> enter_relay_tunnel(RelayState& relay, const Bytes32& initiator,
                                                      const Bytes32& target,
                                                      const transport::TunnelToken& initiator_token,
                                                      const transport::TunnelToken& responder_token,
                                                      Clock::SteadyTime now,
                                                      const std::function<std::string()>& draw_id);

// max(setting, 50 ms) for the expiry task.
std::chrono::milliseconds tunnel_expiry(std::uint64_t setting_ms);
// The wire value: the expiry when it fits 32 bits (else 15000), at most
// 60000 and at least 1.
std::uint32_t tunnel_expires_in_ms(std::chrono::milliseconds expiry);

// "none", "initiator_only", "responder_only" or "both".
std::string_view arrived_word(bool initiator, bool responder);

// Sleeps `expiry` on the runtime's timers, then ends the tunnel when it is
// still waiting: tokens removed, parked halves answered 0 and closed.
asio::awaitable<void> expire_relay_tunnel(std::string tunnel_id, std::chrono::milliseconds expiry,
                                          std::shared_ptr<state::EngineContext> context);

// The listener's owner of rendezvous connections.
asio::awaitable<void> handle_relay_rendezvous(connections::RelayTunnelHalf half);

// Copies between the halves of a paired tunnel until both directions end;
// logs the closing line and releases the permit.
asio::awaitable<void> splice_relay_tunnel(async::TaskScope scope, transport::TcpStream initiator,
                                          transport::TcpStream responder, std::string tunnel_id,
                                          async::Permit permit);

// Makes the listener hand rendezvous connections and relay registrations
// to this module.
void install_relay_server_services(connections::ConnectionServices& services);

}  // namespace tarnuvo::relay
