#pragma once
// The relay state every engine carries: the relay server part (configuration,
// join code, online clients, join back-off) and the relay client part (one
// session entry per saved relay), with the configuration commands, the relay
// section of the snapshot and the start of the relay services.
//
// Locks: `server`, `clients`, the database lock and the engine-state lock are
// each taken, used and released before the next; signals and wake-ups are
// fired after the lock that collected them is released. `commands`
// serialises configure and regenerate so the stored row and memory agree.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/common/locked.hpp"
#include "tarnuvo/identity/socket_address.hpp"
#include "tarnuvo/state/interface.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/storage/relay.hpp"

namespace tarnuvo::async {
class Semaphore;
class WakeSignal;
}  // namespace tarnuvo::async


namespace tarnuvo::connections {
struct ConnectionServices;
}  // namespace tarnuvo::connections

namespace tarnuvo::runtime {
struct EngineServices;
}  // namespace tarnuvo::runtime

namespace tarnuvo::relay {

inline constexpr std::size_t kTunnelPermits = 8;
inline constexpr std::uint64_t kTunnelTimeoutMs = 15000;
inline constexpr std::size_t kMaxJoinFailureKeys = 128;
inline constexpr std::size_t kMaxStartedRelays = 4;
inline constexpr std::size_t kMaxRelayAddresses = 8;
inline constexpr std::string_view kJoinCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Parts of the relay sessions kept here for them (their own modules fill them).
struct RelayOutbound;       // sender into a control connection's outbound queue
struct PendingTunnel;       // a tunnel waiting for its halves
struct LocalTunnelWaiter;   // a tunnel that ends at this device
struct TunnelToken;         // what a tunnel token opens
struct PendingTunnelRequest;

// A device a relay announced.
struct RelayPeer {
  Bytes32 device_id{};
  std::string display_name;
  std::string platform;
  std::vector<std::string> capabilities;
  bool operator==(const RelayPeer&) const = default;
};

struct JoinFailure {
  Clock::SteadyTime blocked_until{};
  Clock::SteadyTime last_failure{};
  std::uint32_t failures = 0;
};

// A client registered at this device's relay server.
struct OnlineRelayClient {
  Bytes32 device_id{};
  std::string display_name;
  std::string platform;
  std::vector<std::string> capabilities;
  std::uint64_t generation = 0;
  std::shared_ptr<async::WakeSignal> disconnect;  // ends that client's session; taken once
  std::shared_ptr<RelayOutbound> outbound;
};

struct RelayServerState {
  std::string join_code;  // empty: none yet
  std::map<Bytes32, OnlineRelayClient> online_clients;
  std::map<std::string, std::shared_ptr<PendingTunnel>> tunnels;
  std::map<std::string, std::shared_ptr<LocalTunnelWaiter>> local_waiters;
  std::map<Bytes32, std::shared_ptr<TunnelToken>> tokens;
  std::map<std::string, JoinFailure> join_failures;
  std::optional<std::uint16_t> fixed_port;
  bool enabled = false;
  bool port_conflict = false;
};

// The client session of one saved relay.
struct SavedRelaySession {
  std::string name;
  std::vector<identity::SocketAddress> addresses;  // at most 8
  std::string last_error;
  std::vector<RelayPeer> peers;
  std::optional<identity::SocketAddress> connected_address;
  std::shared_ptr<async::WakeSignal> wake;
  std::shared_ptr<async::WakeSignal> stop;
  std::shared_ptr<RelayOutbound> outbound;
  std::map<Bytes32, std::vector<std::shared_ptr<PendingTunnelRequest>>> pending_requests;
  std::uint64_t generation = 0;
  bool connected = false;  // registered with its relay now
};

struct RelayClientState {
  std::map<Bytes32, SavedRelaySession> sessions;
  std::set<std::string> relay_route_keys;  // route keys the device view made
  std::uint64_t session_generation = 0;
};

// What the relay section keeps between builds: the address texts of one
// listener port in one network generation, and the authorized clients as
// last read.
struct RelaySectionCache {
  std::optional<std::pair<std::uint16_t, std::uint64_t>> addresses_of;  // port, network generation
  std::vector<std::string> address_texts;
  std::optional<std::uint64_t> authorized_of;  // authorized-clients generation
  std::vector<storage::RelayAuthorizedClientRecord> authorized;
};

struct RelayState {
  RelayState();
  RelayState(const RelayState&) = delete;
  RelayState& operator=(const RelayState&) = delete;

  const std::shared_ptr<async::Semaphore> tunnel_permits;
  std::atomic<std::uint64_t> next_session_generation{1};
  const std::uint64_t tunnel_timeout_ms = kTunnelTimeoutMs;
  Locked<RelayServerState> server;
  Locked<RelayClientState> clients;
  // Held by configure and regenerate from first read to last write.
  std::mutex commands;
  // The device view runs alone; a call during a run asks for one more run.
  std::atomic<bool> view_running{false};
  std::atomic<bool> view_dirty{false};
  // Raised by every writer of the authorized clients, so the relay section
  // reads them again.
  std::atomic<std::uint64_t> authorized_clients_generation{0};
  Locked<RelaySectionCache> section_cache;
};

// Call after adding, touching or removing an authorized client.
void note_authorized_clients_changed(RelayState& relay);

std::shared_ptr<RelayState> relay_state_new();

// Join codes: "XXXX-XXXX" from 8 random bytes, each byte's low 5 bits
// choosing from the alphabet.
std::string join_code_from_bytes(const std::array<std::uint8_t, 8>& bytes);
std::string generate_join_code();
// ASCII letters (upper-cased) and digits only; everything else dropped.
std::string normalize_join_code(std::string_view text);
// Equal normalised forms of at least 4 characters (compared by digest).
bool join_code_matches(std::string_view stored, std::string_view presented);
// Blocks `key` for 1, 2, 4, ... 32, then 60 seconds per failure; a new key in
// a full map first evicts the one with the oldest last failure.
void record_join_failure(std::map<std::string, JoinFailure>& failures, const std::string& key,
                         Clock::SteadyTime now);
// 8 lowercase hex characters of the digest of 16 random bytes.
std::string relay_random_id();

// "iPhone / iPad", "macOS", "Linux", "Android", "Windows", else the text
// lower-cased.
std::string relay_platform_label(std::string_view platform);
// The decimal port, or "none".
std::string port_setting_text(std::optional<std::uint16_t> port);
// What a client announces: "tls", "blake3", "files-v1", "resume-v1",
// "platform-linux", and "relay-v1" while this engine's relay server is on.
std::vector<std::string> relay_capabilities(state::EngineContext& context);

// Under the server lock removes the client only when it still carries
// `generation`; true when removed.
bool remove_online_client_if_current(state::EngineContext& context, const Bytes32& device_id,
                                     std::uint64_t generation);

// The relay section of the snapshot, built from the current state.
state::DashboardRelaySnapshot build_relay_snapshot(state::EngineContext& context);
// Replaces the section in the engine state and publishes when it differs.
void publish_relay_snapshot(state::EngineContext& context);
// Wakes every saved relay's session.
void wake_relay_clients(state::EngineContext& context);

// The current snapshot with `code`, published to the watchers.
state::DashboardCommandResult command_result_with_error(state::DashboardErrorCode code);

// Switches the relay server and its port (none: automatic). Stores the row
// first; memory changes only after the row is stored.
state::DashboardCommandResult configure_relay(state::EngineContext& context, bool enabled,
                                              std::optional<std::uint16_t> requested_port);
// A new join code, stored first and in force only once stored.
state::DashboardCommandResult regenerate_join_code(state::EngineContext& context);

// Engine start: the stored fixed port (also while disabled), none without a
// row or on a storage error.
std::optional<std::uint16_t> load_relay_server_config(storage::Connection& database);
// Engine start, after the listener is bound: the stored configuration and
// the entries of the first four saved relays.
void start_relay_services(const std::shared_ptr<state::EngineContext>& context, std::uint16_t port,
                          bool port_conflict);

// Puts the relay's makers and start-up steps into the engine services, and
// the relay server's handlers into the listener's services.
void install_relay_services(runtime::EngineServices& services, connections::ConnectionServices& connection_services);

}  // namespace tarnuvo::relay
