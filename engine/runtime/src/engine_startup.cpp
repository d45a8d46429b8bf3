/*
 * Starts and stops the process's single engine. A start locks the support folder, opens the log,
 * loads identity and trust, opens the database, binds the listener, runs the session thread on a
 * new context, installs that context and then publishes the state and starts the device services.
 * The first failing step ends the start. Start and stop share one mutex, the folder lock and a
 * slot for an engine whose threads outlasted its stop; a stop lets the folder go only after those
 * threads are joined.
 */
#include "tarnuvo/runtime/engine_startup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/common/atomic_write.hpp"
#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/runtime/engine_database.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/runtime/engine_thread.hpp"
#include "tarnuvo/runtime/graceful_shutdown.hpp"
#include "tarnuvo/runtime/listener_port.hpp"
#include "tarnuvo/state/offers_devices.hpp"
#include "tarnuvo/runtime/startup_recovery.hpp"
#include "tarnuvo/identity/device_identity.hpp"
#include "tarnuvo/identity/errors.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/storage/devices.hpp"

namespace tarnuvo::runtime {
namespace {

// Makes start and stop exclude each other; both hold it for their whole run, so the helpers below
// use support_lock() and stopping_engine() without locking. It is allocated once and not
// destroyed, which keeps it usable while static objects are torn down at exit.
std::mutex& startup_mutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// The lock on the support folder that keeps a second live engine out. Held
// from a successful start-up to the engine's stop.
UniqueFd& support_lock() {
  static UniqueFd* fd = new UniqueFd();
  return *fd;
}

// An engine whose stop gave up on a thread: it keeps the support folder
// until a later stop or start-up finds its threads ended.
std::shared_ptr<state::EngineContext>& stopping_engine() {
  static auto* engine = new std::shared_ptr<state::EngineContext>();
  return *engine;
}

void release_support_lock();

// Waits at most `limit` for the threads of a stop that gave up; true when
// none is left (the folder is then let go).
bool finish_stopping(std::chrono::nanoseconds limit) {
  std::shared_ptr<state::EngineContext>& stopping = stopping_engine();
  if (!stopping) return true;
  // With a limit of zero this only checks whether the threads have ended, which is how start-up
  // uses it. On false the context and the folder lock both stay, so the next call can try again.
  if (!stopping->threads->stop_and_join(limit)) return false;
  // The context goes before the lock, so this reference to its database is dropped while the
  // folder is still ours.
  stopping.reset();
  release_support_lock();
  return true;
}

// The size is counted in bytes, not characters, and a text of exactly kMaxConfigPathBytes passes.
// Zero bytes inside the text are checked separately by the caller.
bool valid_config_text(const std::string& text) {
  return !text.empty() && text.size() <= kMaxConfigPathBytes;
}

// One line for an identity or trust file that is in place although the
// flush of its folder failed after the rename.
void log_folder_flush_failure(std::string_view tag, const identity::IdentityError& error) {
  // An error without a system cause gets one built from its operation and errno 0, so that the log
  // line has the same fields either way.
  const IoError cause = error.io ? *error.io : IoError::from_errno(error.operation, 0);
  state::log_engine_event(std::string(tag) + " folder_flush_failed code=" + std::string(error.code()) + " " +
                          cause.log_fields());
}

Result<void, EngineError> take_support_lock(const std::filesystem::path& support) {
  if (support_lock()) return {};
  std::error_code ec;
  std::filesystem::create_directories(support, ec);
  // The mode is set on a folder that already existed as well, leaving access to its owner alone.
  // The result is not looked at; a folder that cannot be used shows up in the steps that follow.
  if (!ec) ::chmod(support.c_str(), 0700);
  const std::filesystem::path path = support / kEngineLockFileName;
  // O_NOFOLLOW makes the open fail when the lock's name is a symbolic link. O_CLOEXEC keeps the
  // descriptor out of programs this process executes; an inherited copy would keep the flock alive
  // after the engine has closed its own.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return {};  // an unusable folder fails the identity step with its own code
  // LOCK_NB answers at once instead of waiting for the other engine to stop. The lock belongs to
  // the open descriptor and not to the file's existence, so a lock file left by an earlier run
  // does not block a start.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(EngineError::of(EngineErrorKind::support_directory_in_use));
  support_lock() = std::move(fd);
  return {};
}

void release_support_lock() {
  // Closing the descriptor is what drops the flock; the file itself stays in the folder.
  support_lock().reset();
}

// Answers a start while an engine is installed, from that engine's context: the name and port are
// the ones it holds now, not those of the new configuration. Port 0 means that there is no
// listener to report, and gives an error instead of an initialization with an unusable port.
Result<DashboardEngineInitialization, EngineError> repeated_call(const state::EngineContext& context) {
  const std::uint16_t port = context.listener_port.load();
  if (port == 0) return fail(EngineError::of(EngineErrorKind::listener_unavailable));
  return DashboardEngineInitialization{context.local_device_id, context.display_name.get(), port};
}

// One line for a failed start-up step: its code and, where a system call
// failed underneath, the operation, its kind and the errno. Gives back the
// error.
EngineError step_failed(std::string_view step, EngineError error) {
  state::log_engine_event("STARTUP " + std::string(step) + "_failed " + error.describe());
  return error;
}

// The diagnostics log, with the previous run's lines kept in the state.
void open_diagnostics(const std::filesystem::path& support) {
  std::vector<std::string> previous = state::start_diagnostics_log(support);
  // The old lines and the raised revision go in under one lock, so a reader holding the lock sees
  // both or neither.
  auto state = state::lock_engine_state();
  state::restore_previous_run_lines(*state, std::move(previous));
  state::raise_revision(*state);
}

// What proves this device to peers: its identity, its name, this run's
// certificate and the peers it trusts.
struct DeviceCredentials {
  std::shared_ptr<const identity::DeviceIdentity> identity;
  std::string display_name;
  std::array<std::uint8_t, 16> discovery_id{};
  std::shared_ptr<const transport::TlsCredential> certificate;
  identity::TrustStore trust;
};

// A write of the identity or trust file that a crash interrupted leaves its
// temporary file behind; the support lock is held, so no other engine is
// writing one now.
Result<DeviceCredentials, EngineError> load_device_credentials(const std::filesystem::path& support,
                                                               const DashboardEngineConfig& config,
                                                               EngineServices& services, FileSystem& fs) {
  remove_atomic_write_leftovers(support / kIdentityFile, fs);
  remove_atomic_write_leftovers(support / kTrustFile, fs);
  auto loaded_identity = identity::load_or_create_identity(
      support / kIdentityFile,
      [](const identity::IdentityError& error) { log_folder_flush_failure("STARTUP", error); }, fs);
  if (!loaded_identity) {
    return fail(step_failed("identity", EngineError::from_identity(std::move(loaded_identity.error()))));
  }
  // Shared, because the context keeps the identity after these credentials are gone.
  auto device_identity = std::make_shared<const identity::DeviceIdentity>(std::move(*loaded_identity));
  std::string display_name = config.default_display_name;
  // A slot in the services may be empty. Here that leaves the configured default name; for the
  // certificate below it selects the default generator.
  if (services.load_device_name) {
    auto name = services.load_device_name(support, config.default_display_name, fs);
    if (!name) return fail(EngineError::from_subsystem(std::move(name.error())));
    display_name = std::move(*name);
  }
  std::array<std::uint8_t, 16> discovery_id{};
  // The discovery id is the first 16 bytes of the device id, so the device id must have at least
  // that many. The local device id given to the dashboard is the hex text of these 16 bytes, 32
  // digits long, and not of the whole device id.
  std::copy_n(device_identity->device_id().begin(), discovery_id.size(), discovery_id.begin());
  auto made_certificate = services.generate_tls_certificate ? services.generate_tls_certificate()
                                                             : default_generate_tls_certificate();
  if (!made_certificate) return fail(EngineError::from_identity(std::move(made_certificate.error())));
  auto trust = identity::read_trust_store(support / kTrustFile, fs);
  if (!trust) return fail(step_failed("trust", EngineError::from_identity(std::move(trust.error()))));
  // Set after the read, so that later writes of the trust file report a failed folder flush under
  // TRUST, while the identity file above reports under STARTUP.
  trust->folder_flush_notice = [](const identity::IdentityError& error) { log_folder_flush_failure("TRUST", error); };
  return DeviceCredentials{std::move(device_identity), std::move(display_name), discovery_id,
                           std::move(*made_certificate), std::move(*trust)};
}

// The database with the transfers recovered from it, the staging sweep and
// the stored automatic-receive rules.
struct StoredEngineState {
  OpenedEngineDatabase opened;
  std::vector<state::DashboardAutoReceiveRule> rules;
};

Result<StoredEngineState, EngineError> open_stored_state(const std::filesystem::path& support,
                                                         EngineServices& services, FileSystem& fs) {
  auto opened = open_engine_database(support / kEngineDatabaseFileName);
  if (!opened) return fail(step_failed("database", std::move(opened.error())));
  // The sweep gets the open connection, so it runs after the database is opened and before
  // build_context moves the connection away.
  if (services.clean_package_staging) services.clean_package_staging(support, opened->connection, fs);
  auto rule_rows = storage::list_auto_receive_rules(opened->connection);
  if (!rule_rows) return fail(step_failed("database", EngineError::from_storage(std::move(rule_rows.error()))));
  std::vector<state::DashboardAutoReceiveRule> rules;
  for (const auto& row : *rule_rows) {
    rules.push_back(state::DashboardAutoReceiveRule{to_hex(row.device_id), row.display_name, row.enabled,
                                                    row.max_total_bytes, row.max_entry_count});
  }
  return StoredEngineState{std::move(*opened), std::move(rules)};
}

Result<void, EngineError> prepare_receive_folder(const std::filesystem::path& receive) {
  std::error_code folder_error;
  std::filesystem::create_directories(receive, folder_error);
  // The error code decides, not the return value: create_directories returns false without an
  // error when the folder is already there.
  if (!folder_error) return {};
  return fail(step_failed("receive_directory",
                          EngineError::io(EngineErrorKind::receive_directory,
                                          IoError::from_errno("create_receive_directory", folder_error.value()))));
}

// The session listener's socket and the server's TLS configuration.
struct ListenerSetup {
  ListenerBinding binding;
  transport::TlsConfigPtr server_tls;
  bool fixed_port_failed = false;
};

Result<ListenerSetup, EngineError> bind_listener(const std::filesystem::path& support, storage::Connection& connection,
                                                 const transport::TlsCredential& certificate,
                                                 EngineServices& services) {
  std::optional<std::uint16_t> fixed_port;
  // Without this slot there is no fixed port, and bind_session_listener gets an empty value.
  if (services.load_relay_server_config) fixed_port = services.load_relay_server_config(connection);
  auto binding = bind_session_listener(support, fixed_port);
  if (!binding) return fail(step_failed("listener", std::move(binding.error())));
  auto built_server_tls = services.build_server_tls_config ? services.build_server_tls_config(certificate)
                                                           : default_build_server_tls_config(certificate);
  // The socket closes here.
  if (!built_server_tls) return fail(EngineError::from_identity(std::move(built_server_tls.error())));
  // Missing the fixed port does not end the start; the flag is passed on to the relay services.
  // With 7000 asked for and 7001 bound it is true; with 7000 bound, or no fixed port at all, it is
  // false.
  const bool fixed_port_failed = fixed_port && *fixed_port != binding->port;
  return ListenerSetup{std::move(*binding), std::move(*built_server_tls), fixed_port_failed};
}

// Moves the database connection and the trust store out of its arguments, so the caller must not
// use those two afterwards. The discovery id, name, certificate, rules, recovered transfers and
// recovery line are left in place, because start_engine and publish_engine_state still read them.
std::shared_ptr<state::EngineContext> build_context(const DashboardEngineConfig& config, DeviceCredentials& credentials,
                                                    StoredEngineState& stored, std::uint16_t port,
                                                    std::shared_ptr<const state::EngineEnv> env) {
  RecoveryRegistries registries;
  register_recovered_transfers(registries, stored.opened.recovered);
  state::EngineContextSetup setup;
  setup.local_device_id = to_hex(credentials.discovery_id);
  setup.initial_display_name = credentials.display_name;
  setup.initial_listener_port = port;
  setup.support_directory = config.support_directory;
  setup.receive_directory = config.receive_directory;
  setup.local_discovery_id = credentials.discovery_id;
  setup.identity = credentials.identity;
  setup.tls_certificate = credentials.certificate;
  setup.database = std::make_shared<storage::SharedConnection>(std::move(stored.opened.connection));
  setup.trust_store = std::make_shared<identity::SharedTrustStore>(std::move(credentials.trust));
  // Taken before env is moved into the setup below; the services stay alive because the context
  // then holds the environment.
  EngineServices& services = *env->services;
  if (services.make_relay_state) setup.relay = services.make_relay_state();
  if (services.make_peer_table) setup.peer_table = services.make_peer_table(credentials.discovery_id);
  setup.native_discovery = config.native_discovery;
  setup.prefer_relay = config.prefer_relay;
  setup.env = std::move(env);
  auto context = std::make_shared<state::EngineContext>(std::move(setup));
  // The recovered registries are filled before the session thread exists. Its maintenance loop
  // resumes pending recovered sends on its first pass, so they have to be in the context by then.
  context->session_task_ids.set(std::move(registries.session_task_ids));
  context->transfer_controls.set(std::move(registries.transfer_controls));
  context->pending_recovered_sends.set(std::move(registries.pending_recovered_sends));
  return context;
}

// The engine state the dashboard reads: the device, the port, the rules, the
// recovered transfers and the ready line.
void publish_engine_state(const DashboardEngineConfig& config, const DashboardEngineInitialization& ready,
                          bool port_reused, StoredEngineState& stored) {
  // The tasks are built before the state is locked, so the lock is held only for the assignments.
  std::vector<state::TransferTask> tasks;
  tasks.reserve(stored.opened.recovered.size());
  for (const state::RecoveredTransfer& item : stored.opened.recovered) tasks.push_back(recovered_transfer_task(item));
  auto state = state::lock_engine_state();
  state->receive_directory = config.receive_directory;
  state->local_display_name = ready.display_name;
  state->local_device_id = ready.local_device_id;
  state->listener_port = ready.listener_port;
  state->auto_receive_rules = std::move(stored.rules);
  state->transfer_tasks = std::move(tasks);
  state::append_diagnostic_line(*state, "ENGINE ready local_id=" + ready.local_device_id + " listener_port=" +
                                            std::to_string(ready.listener_port) +
                                            " port_reused=" + (port_reused ? "true" : "false"));
  if (stored.opened.recovery_line) state::append_diagnostic_line(*state, *stored.opened.recovery_line);
  // Raised last and under the same lock, so that the new revision covers every field set above.
  state::raise_revision(*state);
}

// Blocked and paired devices, relay services, manual probes and discovery.
Result<void, EngineError> start_device_services(const DashboardEngineConfig& config,
                                                const std::shared_ptr<state::EngineContext>& context,
                                                const std::array<std::uint8_t, 16>& discovery_id, std::uint16_t port,
                                                bool fixed_port_failed, EngineServices& services) {
  if (auto reloaded = state::reload_blocked_devices(*context); !reloaded) {
    return fail(EngineError::from_storage(std::move(reloaded.error())));
  }
  // Stays empty without the slot; the paired devices are restored either way.
  std::vector<state::SavedManualDevice> saved;
  if (services.load_manual_device_list) saved = services.load_manual_device_list(*context);
  state::restore_paired_devices(*context, saved);
  if (services.start_relay_services) services.start_relay_services(context, port, fixed_port_failed);
  if (services.start_manual_probe_timer) services.start_manual_probe_timer(context);
  // With native_discovery the engine starts no discovery thread, even when the slot is filled. An
  // empty slot is no error either.
  if (!config.native_discovery && services.start_discovery_thread) {
    auto started = services.start_discovery_thread(context, discovery_id);
    if (!started) return fail(EngineError::from_subsystem(std::move(started.error())));
  }
  return {};
}

Result<DashboardEngineInitialization, EngineError> start_engine(DashboardEngineConfig config,
                                                               std::shared_ptr<const state::EngineEnv> env) {
  // This reference stays good after env is moved into build_context, since the context keeps the
  // environment and outlives the last use below.
  EngineServices& services = *env->services;
  // The engine state times transfers and stamps lines on this engine's clock.
  state::lock_engine_state()->clock = env->clock ? env->clock : Clock::system();
  const std::filesystem::path support(config.support_directory);
  open_diagnostics(support);
  FileSystem& fs = state::file_system_of(*env);
  auto credentials = load_device_credentials(support, config, services, fs);
  if (!credentials) return fail(std::move(credentials.error()));
  auto stored = open_stored_state(support, services, fs);
  if (!stored) return fail(std::move(stored.error()));
  if (auto prepared = prepare_receive_folder(config.receive_directory); !prepared) {
    return fail(std::move(prepared.error()));
  }
  // Reads the relay configuration through the connection, so it has to come before build_context,
  // which moves the connection into the context.
  auto listener = bind_listener(support, stored->opened.connection, *credentials->certificate, services);
  if (!listener) return fail(std::move(listener.error()));
  const std::uint16_t port = listener->binding.port;
  auto context = build_context(config, *credentials, *stored, port, std::move(env));
  if (auto started = start_engine_thread(context, std::move(listener->binding.socket), listener->server_tls);
      !started) {
    return fail(std::move(started.error()));
  }
  // The context is installed only after the session thread has reported its runtime, so whoever
  // finds it installed also finds the runtime handle and the port request channel set.
  if (!state::install_engine_context(context)) return fail(EngineError::of(EngineErrorKind::already_initialized));
  const DashboardEngineInitialization ready{to_hex(credentials->discovery_id), credentials->display_name, port};
  publish_engine_state(config, ready, listener->binding.port_reused, *stored);
  if (auto started = start_device_services(config, context, credentials->discovery_id, port,
                                           listener->fixed_port_failed, services);
      !started) {
    return fail(std::move(started.error()));
  }
  return ready;
}

}  // namespace

// The environment made here carries its own table of services, so slots set through
// engine_services() do not reach an engine started this way.
Result<DashboardEngineInitialization, EngineError> initialize_dashboard_engine(DashboardEngineConfig config) {
  // Services with every default, the common file system (which the engine
  // does not own) and the system clock.
  auto env = std::make_shared<state::EngineEnv>();
  env->file_system = std::shared_ptr<FileSystem>(std::shared_ptr<FileSystem>(), &file_system());
  env->clock = Clock::system();
  env->services = std::make_shared<EngineServices>();
  return initialize_dashboard_engine(std::move(config), std::move(env));
}

Result<DashboardEngineInitialization, EngineError> initialize_dashboard_engine(
    DashboardEngineConfig config, std::shared_ptr<const state::EngineEnv> env) {
  // start_engine dereferences both without a further check. A missing clock is allowed and becomes
  // the system clock.
  if (!env || !env->services) return fail(EngineError::of(EngineErrorKind::invalid_configuration));
  std::lock_guard<std::mutex> one_at_a_time(startup_mutex());
  // Comes before the configuration is checked: while an engine is installed, even an invalid
  // configuration gets that engine's answer.
  if (auto context = state::installed_engine_context()) return repeated_call(*context);
  // A stopped engine whose thread still runs may still use the folder.
  if (!finish_stopping(std::chrono::nanoseconds(0))) return fail(EngineError::of(EngineErrorKind::support_directory_in_use));

  // A zero byte would end the path early once it is passed as a C string: "a\0b" would open "a".
  // Such a text is refused before any folder is touched.
  if (!valid_config_text(config.support_directory) || !valid_config_text(config.receive_directory) ||
      config.support_directory.find('\0') != std::string::npos ||
      config.receive_directory.find('\0') != std::string::npos) {
    return fail(EngineError::of(EngineErrorKind::invalid_configuration));
  }
  if (auto locked = take_support_lock(config.support_directory); !locked) return fail(std::move(locked.error()));
  auto result = start_engine(std::move(config), std::move(env));
  // The installed context decides, not the result: a start that fails in start_device_services has
  // already installed its context, and the folder stays locked for it.
  if (!state::installed_engine_context()) release_support_lock();
  return result;
}

// Returns true when nothing was left running, also when no engine was installed. Each wait gets
// the whole limit, so with 2 seconds the earlier engine, this one and the log may take about 6
// seconds together, besides the graceful shutdown.
bool stop_dashboard_engine(std::chrono::nanoseconds limit) {
  std::lock_guard<std::mutex> one_at_a_time(startup_mutex());
  const std::shared_ptr<state::EngineContext> context = state::installed_engine_context();
  bool stopped = finish_stopping(limit);
  if (context) {
    (void)request_graceful_shutdown();
    (void)state::uninstall_engine_context(*context);
    context->threads->request_stop();
    // The session thread without a supervisor serves the request channel
    // until its sender is gone; the discovery thread ends on its stop.
    context->listener_port_requests.set(nullptr);
    context->discovery_shutdown.set(nullptr);
    const bool joined = context->threads->stop_and_join(limit);
    state::log_engine_event(joined ? "ENGINE stopped"
                                   : "ENGINE stop_incomplete threads=" + std::to_string(context->threads->live()));
    // A thread still running may still use the database: the folder stays
    // taken until a later stop or start-up finds it ended.
    if (joined) {
      release_support_lock();
    } else {
      // The slot is free at this point, because start-up refuses to install a new engine while an
      // earlier one is still in it. Holding the context here also keeps its database open for the
      // thread that still runs.
      stopping_engine() = context;
    }
    stopped = joined && stopped;
  }
  // The log is stopped last, after the lines above are written, and stands first in the expression
  // so that it is stopped even when a thread was left running.
  return state::stop_diagnostics_log(limit) && stopped;
}

}  // namespace tarnuvo::runtime
