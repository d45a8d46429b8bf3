#pragma once
// What start-up, recovery and history removal need from the engine's later
// subsystems (sending, discovery, relay, connections, leases), each behind a
// replaceable operation whose default does nothing until that subsystem
// exists (the lease release is already the real one), so those subsystems
// plug in without reshaping start-up. Also the shared records the runtime code
// keeps in the engine context.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/common/stage_error.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/route_table.hpp"
#include "tarnuvo/files/system.hpp"
#include "tarnuvo/identity/errors.hpp"
#include "tarnuvo/state/retained_send.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"
#include "tarnuvo/storage/transfers.hpp"
#include "tarnuvo/transport/connection.hpp"
#include "tarnuvo/transport/progress.hpp"
#include "tarnuvo/transport/tls_config.hpp"


namespace tarnuvo::storage {
class Connection;
}

namespace tarnuvo::connections {
struct ConnectionServices;  // owners of the listener's dispatched connections (connections/listener.hpp)
}  // namespace tarnuvo::connections

namespace tarnuvo::relay {
struct RelayClientServices;  // what the relay client sessions start (relay/relay_client.hpp)
}  // namespace tarnuvo::relay

namespace tarnuvo::discovery {
struct ProbeEnvironment;            // how reachability probes run (discovery/probes.hpp)
struct DiscoveryThreadEnvironment;  // how the discovery thread runs (discovery/discovery_thread.hpp)
}  // namespace tarnuvo::discovery

namespace tarnuvo::commands {
struct SendWorkerSettings;  // how the send commands run their tasks (commands/transfer_commands.hpp)
}  // namespace tarnuvo::commands

namespace tarnuvo::runtime {

struct StartupResume;
struct ListenerSupervisorStart;

using state::RetainedSelectionEntry;

}  // namespace tarnuvo::runtime

namespace tarnuvo::runtime {

// A session connection that a relay dial reached through a relay tunnel,
// with the label of the relay route used ("local" for this device's own
// relay service, else the short id of the relay device).
struct RelayConnection {
  transport::TlsConnection connection;
  std::string relay_label;
};

// A device that a pairing just saved, as the device list is to show it:
// under its "qr" key, in place of the entry of `given_key` (when that key
// differs), without the entries of the evicted devices' keys.
struct PairedDeviceShown {
  std::string given_key;
  std::string device_key;
  std::vector<std::string> evicted_keys;
  Bytes32 device_id{};
  std::string display_name;
  std::string platform;
  state::RouteEntry route;
};

// Gives back what a send kept for a retry (transfer_leases.hpp).
void release_transfer_leases(state::EngineContext& context, std::string_view transfer_id);

// The transport layer's per-run certificate, shared read-only.
Result<std::shared_ptr<const transport::TlsCredential>, identity::IdentityError> default_generate_tls_certificate();
// The transport layer's server configuration for `credential`.
Result<transport::TlsConfigPtr, identity::IdentityError> default_build_server_tls_config(
    const transport::TlsCredential& credential);

// One file of a resume map as the detail tracker takes it.
struct DetailRestoreFile {
  transport::FileId file_id{};
  std::uint64_t done = 0;
  bool finished = false;
};

// One transfer's detail tracker as the send task, the receive session and
// start-up recovery drive it; the engine commands implement it.
class TransferDetailsSession : public transport::DetailProgressTracker {
 public:
  // Fills the header from the authenticated peer and publishes.
  virtual void set_peer(std::string_view platform_label, const Bytes32& device_id,
                        const identity::SocketAddress& remote, Time now) = 0;
  // The files the receiver's plan skips.
  virtual void skip_files(const std::vector<transport::FileId>& file_ids, Time now) = 0;
  // Completes every item; the hook hands the final snapshot on.
  virtual state::CompletionHook final_publication(Time now) = 0;
  // A file received whole, or skipped; published when a watcher waits and
  // the last publication is old enough.
  virtual void complete_file(const transport::FileId& file_id, bool skip, Time now) = 0;
  // A file committed under another relative path.
  virtual void rename_file(const transport::FileId& file_id, std::string_view relative_path) = 0;
  // What the peer already holds of each listed file (a resume).
  virtual void restore_progress(const std::vector<DetailRestoreFile>& files) = 0;
  // The count of detail watchers over all transfers.
  virtual const transport::DetailWatcherCount& detail_watchers() const = 0;
};

struct DetailSourceFile {
  std::string relative_path;
  std::uint64_t size = 0;
  bool is_directory = false;
  transport::FileId file_id{};
  // What the receiving side already holds of the file.
  std::uint64_t done = 0;
  bool finished = false;
};

// Everything engine start-up and recovery reach in other subsystems. Each
// member has a default; one record belongs to one engine environment
// (state/engine_env.hpp), whose maker fills it before start-up. The
// subsystems above the runtime fill theirs with one call each on the services
// they are handed (the sending side's `install_send_services(services)`,
// `connections::install_connection_services(services)`); the bridge makes all
// of those calls on the program's record (`ffi::install_engine_services`,
// `ffi::program_engine_env`), tests on a record of their own.
struct EngineServices {
  // Sending: removes the staged packages no stored transfer refers to
  // (start-up sweep), through the engine's file system.
  std::function<void(const std::filesystem::path& support, storage::Connection& database, FileSystem& fs)>
      clean_package_staging;
  // Sending: releases the staged-package folder of a send's retained record
  // (lease release, before the leases).
  std::function<void(state::EngineContext&, std::string_view transfer_id, const state::RetainedSendCommand& record)>
      release_staged_package;
  // Sending: removes the staged-package folders a stored transfer's files lie
  // in (history removal, before the record goes).
  std::function<void(state::EngineContext&, const storage::TransferId& transfer_id)> remove_transfer_packages;
  // Leases: releases the retained sources and native selection leases of a task.
  std::function<void(state::EngineContext&, std::string_view task_id)> release_transfer_leases =
      &runtime::release_transfer_leases;
  // Transport: the per-run certificate, and the server configuration made
  // from it. The defaults are the transport layer's own; an empty member
  // means the default too.
  std::function<Result<std::shared_ptr<const transport::TlsCredential>, identity::IdentityError>()>
      generate_tls_certificate = default_generate_tls_certificate;
  std::function<Result<transport::TlsConfigPtr, identity::IdentityError>(const transport::TlsCredential&)>
      build_server_tls_config = default_build_server_tls_config;
  // Engine commands: the stored display name, or the default after storing it
  // through the given file system.
  std::function<Result<std::string, StageError>(const std::filesystem::path& support, std::string_view fallback,
                                                FileSystem& fs)>
      load_device_name;
  // Relay and discovery: the state records start-up puts into the engine
  // context. Empty: the context holds none.
  std::function<std::shared_ptr<relay::RelayState>()> make_relay_state;
  std::function<std::shared_ptr<discovery::SharedPeerTable>(const std::array<std::uint8_t, 16>& local_discovery_id)>
      make_peer_table;
  // Relay: lays the relay-derived routes and entries over the device list
  // (after every discovery merge).
  std::function<void(state::EngineContext&)> refresh_relay_device_view;
  // Relay: wakes the waiting client sessions of relays that now have a route
  // with a direct address (after a merge changed the routes).
  std::function<void(state::EngineContext&)> wake_routed_relay_clients;
  // Relay: wakes every relay client session so that it reconnects at once,
  // then publishes the relay section of the snapshot when it changed (after
  // a network change and a refresh).
  std::function<void(state::EngineContext&)> wake_relay_clients;
  // Relay: whether the relay server is switched on (discovery then
  // advertises "relay-v1").
  std::function<bool(state::EngineContext&)> relay_server_enabled;
  // Relay: the stored fixed relay server port.
  std::function<std::optional<std::uint16_t>(storage::Connection& database)> load_relay_server_config;
  // Discovery: saved manual devices.
  std::function<std::vector<state::SavedManualDevice>(state::EngineContext&)> load_manual_device_list;
  std::function<void(const std::shared_ptr<state::EngineContext>&, std::uint16_t port, bool fixed_port_failed)>
      start_relay_services;
  std::function<void(std::shared_ptr<state::EngineContext>)> start_manual_probe_timer;
  // Fills `discovery_shutdown`; "discovery.thread_start" when the thread
  // cannot be created.
  std::function<Result<void, StageError>(std::shared_ptr<state::EngineContext>, std::array<std::uint8_t, 16>)>
      start_discovery_thread;
  // Discovery: the lease expiry pass of the maintenance loop (its lease
  // probes hold a reference to the context).
  std::function<void(std::shared_ptr<state::EngineContext>)> expire_discovery_leases;
  // Manual devices: probe the saved manual devices again now (after a
  // network change); a pass already running is left to finish.
  std::function<void(const std::shared_ptr<state::EngineContext>&)> request_manual_probe_now;
  // Connections: the target id under which a device is currently known.
  std::function<std::optional<std::string>(state::EngineContext&, const Bytes32& device_id)> find_device_target;
  // Connections: the settings of an outgoing session (client TLS
  // configuration of the local identity and trust store, server name, time
  // limits), or the failure.
  std::function<Result<transport::TransportConnector, StageError>(state::EngineContext&)> session_client_tls_settings;
  // Sending: resumes one recovered send and ends when that resume ends; the
  // failure otherwise (code "transfer.cancelled" when it was cancelled). The
  // start-up resume around it runs as a task of its own on the engine runtime.
  std::function<asio::awaitable<Result<void, StageError>>(StartupResume)> resume_outgoing_transfer;
  // The timers of the session thread's runtime, its maintenance loop among
  // their users, and of the blocking waits for the session thread's report,
  // a listener port answer and discovery's shutdown acknowledgement; empty
  // means the system timers. Tests give it manual timers.
  async::Timers session_timers;
  // Connections: the listener supervisor that the session thread awaits once
  // its runtime is reported (engine_thread.hpp); it accepts, hands each
  // connection to its task and serves the port requests until their channel
  // closes. Empty: the session thread keeps the listener and serves the
  // request channel without answering.
  std::function<asio::awaitable<void>(ListenerSupervisorStart)> run_listener;
  // Relay: an outgoing session connection through one of the route's relay
  // routes, or the failure under a "relay." or "transport." code. Empty:
  // "relay.unavailable".
  std::function<asio::awaitable<Result<RelayConnection, StageError>>(
      std::shared_ptr<state::EngineContext>, transport::TransportConnector, state::RouteEntry)>
      connect_via_relay;
  // Discovery: takes back the route of `target_key` whose direct addresses
  // all refused or timed out; `reason` names the caller ("send").
  std::function<void(state::EngineContext&, std::string_view target_key,
                     const std::vector<identity::SocketAddress>& addresses, std::string_view reason)>
      withdraw_refused_route;
  // Engine commands: a detail tracker for a transfer's manifest files,
  // published at once, its times on the context's clock. Empty: the transfer
  // keeps no details.
  std::function<std::unique_ptr<TransferDetailsSession>(const state::EngineContext&, std::string transfer_id,
                                                         std::vector<DetailSourceFile> files, bool unmeasured)>
      make_transfer_details;
  // Device list: shows a device that a pairing saved.
  std::function<void(state::EngineContext&, const PairedDeviceShown&)> show_paired_device;
  // Connections: the owners of the connections the listener dispatches
  // (the receiving session, the relay server's handlers); the connections
  // module makes and reads it (`connections::connection_services_in`,
  // `connections::connection_services_of`). Null: every owner is absent.
  std::shared_ptr<connections::ConnectionServices> connections;
  // The settings of the later subsystems, each made and read by its own
  // module the same way (`<name>_in` on the record, `<name>_of` through a
  // context), so that two engines in one process never share them. Null: that
  // module's defaults.
  // Relay: the tunnel responder the client sessions start for an offer.
  std::shared_ptr<relay::RelayClientServices> relay_client;
  // Discovery: the clock, thread starter and connection pass of the
  // reachability probes.
  std::shared_ptr<discovery::ProbeEnvironment> probes;
  // Discovery: the providers, timers and thread starter of the discovery
  // thread.
  std::shared_ptr<discovery::DiscoveryThreadEnvironment> discovery_thread;
  // Engine commands: the options of the send tasks the commands start.
  std::shared_ptr<commands::SendWorkerSettings> send_worker;
};

// The services of the context's environment (state/engine_env.hpp); a
// context made without one reads one fixed record of defaults that nobody
// can change.
const EngineServices& services_of(const state::EngineContext& context);

// The timers of the context's environment, else its services'
// `session_timers`; empty: the system timers.
async::Timers session_timers_of(const state::EngineContext& context);

}  // namespace tarnuvo::runtime
