#pragma once
// The engine context: the one reference-counted record through which the
// running engine reaches its long-lived resources. Engine start-up builds it
// and installs it in a process-wide slot that only the engine's stop empties;
// every command, session and engine thread takes its own counted reference.
//
// Each lock-protected field has a lock of its own, held only while a value is
// read, copied, taken or replaced, never across a wait and never together
// with another context lock or the engine-state lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/common/locked.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/common/thread_group.hpp"
#include "tarnuvo/state/engine_env.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/refused_routes.hpp"
#include "tarnuvo/state/route_table.hpp"
#include "tarnuvo/state/transfer_control.hpp"

namespace tarnuvo::identity {
class DeviceIdentity;
class SharedTrustStore;
}  // namespace tarnuvo::identity

namespace tarnuvo::storage {
class SharedConnection;
}  // namespace tarnuvo::storage

namespace tarnuvo::transport {
struct TlsCredential;
}  // namespace tarnuvo::transport

namespace tarnuvo::relay {
struct RelayState;  // relay server and client state
}  // namespace tarnuvo::relay

namespace tarnuvo::discovery {
struct SharedPeerTable;  // discovery peer table behind its lock
}  // namespace tarnuvo::discovery

namespace tarnuvo::async {
class RuntimeHandle;
class Semaphore;
class WakeSignal;
}  // namespace tarnuvo::async

namespace tarnuvo::state {

// Resources owned by other parts of the engine; start-up fills them.
struct ListenerPortRequestSender;    // sending end of the listener request channel
struct DiscoveryShutdownSender;      // sending end of the discovery shutdown channel
struct DiscoveryRemoval;             // pending removal of a discovery observation
struct RecoveredTransfer;            // result of start-up reconciliation
struct RetainedSendCommand;          // send command kept for retries
struct TaskControlEntry;             // per-task control bookkeeping
struct OfferDecisionSender;          // one-shot reply to a waiting offer
struct ConflictDecisionSender;       // one-shot reply to a waiting conflict

using SessionId = std::array<std::uint8_t, 16>;

// The route table's entry of one device key (route_table.hpp).
using PairedDevice = RouteEntry;

struct ListenerStatistics {
  // Handshake permits taken for an accept.
  std::atomic<std::uint64_t> admitted{0};
  std::atomic<std::int64_t> admitted_at_ms{0};
  std::atomic<std::uint64_t> accept_failures{0};
  std::atomic<std::int64_t> accept_failure_at_ms{0};
  std::atomic<std::int64_t> last_activity_ms{0};
  // Inbound connections whose TLS server handshake succeeded.
  std::atomic<std::uint64_t> accepted{0};
};

struct EngineContextSetup {
  std::string local_device_id;  // 32 lowercase hex characters
  std::string initial_display_name;
  std::uint16_t initial_listener_port = 0;
  std::filesystem::path support_directory;
  std::filesystem::path receive_directory;
  std::array<std::uint8_t, 16> local_discovery_id{};
  std::shared_ptr<const identity::DeviceIdentity> identity;
  std::shared_ptr<const transport::TlsCredential> tls_certificate;  // per-run certificate and key
  std::shared_ptr<storage::SharedConnection> database;
  std::shared_ptr<identity::SharedTrustStore> trust_store;
  std::shared_ptr<relay::RelayState> relay;
  std::shared_ptr<discovery::SharedPeerTable> peer_table;
  bool native_discovery = false;
  bool prefer_relay = false;
  // Null: the context reads the system clock and the default services.
  std::shared_ptr<const EngineEnv> env;
};

struct EngineContext {
  explicit EngineContext(EngineContextSetup setup);
  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;

  // Kept for repeated start-up calls.
  const std::string local_device_id;
  const std::string initial_display_name;
  const std::uint16_t initial_listener_port;

  const std::filesystem::path support_directory;
  const std::filesystem::path receive_directory;
  const std::shared_ptr<const identity::DeviceIdentity> identity;
  const std::shared_ptr<const transport::TlsCredential> tls_certificate;  // per-run certificate and key
  // Each behind its own lock: the storage lock and the trust-store lock.
  const std::shared_ptr<storage::SharedConnection> database;
  const std::shared_ptr<identity::SharedTrustStore> trust_store;
  Locked<std::string> display_name;
  // Raised after the display name changed and when the relay server was
  // switched or moved port: discovery then announces the device again.
  std::atomic<std::uint64_t> advertisement_revision{0};
  std::atomic<std::uint16_t> listener_port;

  // Absent until the engine thread hands over its runtime.
  Locked<std::shared_ptr<const async::RuntimeHandle>> runtime_handle;
  Locked<std::shared_ptr<ListenerPortRequestSender>> listener_port_requests;
  Locked<std::shared_ptr<DiscoveryShutdownSender>> discovery_shutdown;
  std::atomic<bool> listener_running{false};
  std::atomic<std::uint64_t> listener_status{~std::uint64_t{0}};
  ListenerStatistics listener_statistics;

  // Null when start-up was given no way to make it (the relay module is
  // not part of the program); every relay operation then does nothing.
  const std::shared_ptr<relay::RelayState> relay;
  // 8 permits, shared with the code that runs sessions.
  const std::shared_ptr<async::Semaphore> task_permits;

  // Notified when routes or the device list change and by retry and control;
  // awaited by sends waiting for their peer, connection attempts and the
  // maintenance loop.
  const std::shared_ptr<async::WakeSignal> wake_signal;
  std::atomic<std::uint64_t> device_generation{0};
  // Notified by retry and control and whenever `background_blocked` changes;
  // awaited by transfers that wait to become runnable.
  const std::shared_ptr<async::WakeSignal> transfer_control_signal;
  std::atomic<bool> background_blocked{false};
  // Numbers incoming offers ("incoming-<n>") and conflict requests
  // ("conflict-<n>") alike, so the two never share a number.
  std::atomic<std::uint64_t> offer_counter{1};

  const std::array<std::uint8_t, 16> local_discovery_id;
  // Null when discovery is not part of the program.
  const std::shared_ptr<discovery::SharedPeerTable> peer_table;
  // Peers (32-hex id) whose removal or lease probe runs; the value is unused.
  Locked<std::map<std::string, std::shared_ptr<DiscoveryRemoval>>> discovery_removals;
  // Refused discovered routes by 32-hex peer id, at most 64; taken after the
  // peer table's lock when both are held.
  Locked<std::map<std::string, RefusedRoute>> refused_routes;
  // The route table: device key to route entry, in bytewise key order.
  // Writers call `notify_route_change` after releasing its lock.
  Locked<std::map<std::string, RouteEntry>> paired_devices;
  Locked<std::map<SessionId, std::string>> session_task_ids;
  Locked<std::set<SessionId>> active_sessions;
  Locked<std::map<std::string, TransferControlState>> transfer_controls;
  Locked<std::map<std::string, std::shared_ptr<TaskControlEntry>>> task_control_entries;
  Locked<std::map<SessionId, std::shared_ptr<RecoveredTransfer>>> pending_recovered_sends;
  Locked<std::map<std::string, std::shared_ptr<RetainedSendCommand>>> retained_sources;
  Locked<std::map<std::string, std::shared_ptr<OfferDecisionSender>>> pending_offer_decisions;
  Locked<std::map<std::string, std::shared_ptr<ConflictDecisionSender>>> pending_conflict_decisions;
  // Bytes held by each receiving session from its free-space check to its end.
  Locked<std::map<SessionId, std::uint64_t>> receive_reservations;
  std::atomic<std::uint64_t> refresh_generation{0};
  std::atomic<std::uint8_t> discovery_access{0};
  // A pass of the probe of saved manual devices is running (one at a time).
  std::atomic<bool> manual_probe_running{false};
  const bool native_discovery;
  const bool prefer_relay;
  // What this engine runs against (engine_env.hpp); null only in a context
  // a test made without one.
  const std::shared_ptr<const EngineEnv> env;
  // Every thread started for this engine (the session thread, discovery,
  // probes, the manual probe timer). Their bodies watch its stop token; the
  // engine's stop requests it and joins them, bounded on the context's
  // clock.
  const std::shared_ptr<ThreadGroup> threads;
};

// Installs the context once per process. False (and the slot unchanged) when
// a context was installed first; the caller then keeps and releases its own.
bool install_engine_context(std::shared_ptr<EngineContext> context);

// A counted reference to the installed context, or null before start-up
// and after the engine's stop.
std::shared_ptr<EngineContext> installed_engine_context();

// Empties the slot when it holds `context` (the engine's stop), so that a
// later start-up may install a new one. False when it held another or none.
bool uninstall_engine_context(const EngineContext& context);

// The clock of the context's environment (the system clock when it has
// none).
std::shared_ptr<const Clock> clock_of(const EngineContext& context);
// The file system of the context's environment (the common one when it has
// none).
FileSystem& file_system_of(const EngineContext& context);
// The file system of an environment, for start-up before the context is
// built; the same fallback.
FileSystem& file_system_of(const EngineEnv& env);
// The timers of the context's environment; empty: the system timers.
async::Timers timers_of(const EngineContext& context);
// The open-file budget of the context's environment; null: no bound.
std::shared_ptr<OpenFileBudget> open_files_of(const EngineContext& context);

// "conflict-" followed by the next value of the context's offer counter.
std::string next_conflict_request_id(EngineContext& context);

}  // namespace tarnuvo::state
