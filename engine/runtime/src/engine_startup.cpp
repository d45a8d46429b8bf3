#include "tarnuvo/runtime/engine_startup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "tarnuvo/common/atomic_write.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/runtime/engine_database.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/runtime/engine_thread.hpp"
#include "tarnuvo/runtime/listener_port.hpp"
#include "tarnuvo/state/offers_devices.hpp"
#include "tarnuvo/runtime/startup_recovery.hpp"
#include "tarnuvo/identity/device_identity.hpp"
#include "tarnuvo/identity/errors.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/storage/devices.hpp"

namespace tarnuvo::runtime {
namespace {

std::mutex& startup_mutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// The lock on the support folder that keeps a second live engine out. Held
// for the life of the process once start-up succeeded.
int& support_lock_fd() {
  static int fd = -1;
  return fd;
}

bool valid_config_text(const std::string& text) {
  return !text.empty() && text.size() <= kMaxConfigPathBytes;
}

// The identity file and the trust store report storage, permission and
// unusable-file failures; the certificate and the server configuration report
// TLS failures under their own code.
std::string identity_code(const identity::IdentityError& error) {
  switch (error.kind) {
    case identity::IdentityErrorKind::storage:
    case identity::IdentityErrorKind::insecure_permissions:
    case identity::IdentityErrorKind::tls: return std::string(identity::identity_error_code(error));
    default: return "identity.invalid_file";
  }
}

// One line for an identity or trust file that is in place although the
// flush of its folder failed after the rename.
void log_folder_flush_failure(std::string_view tag, const identity::IdentityError& error) {
  const int os_error = error.io ? error.io->os_error : 0;
  state::log_engine_event(std::string(tag) + " folder_flush_failed code=" + std::string(error.code()) +
                          " operation=" + error.operation + " kind=" +
                          std::string(io_error_kind_name(error.io ? error.io->kind() : IoErrorKind::Other)) +
                          " errno=" + std::to_string(os_error));
}

Result<void, std::string> take_support_lock(const std::filesystem::path& support) {
  if (support_lock_fd() >= 0) return {};
  std::error_code ec;
  std::filesystem::create_directories(support, ec);
  if (!ec) ::chmod(support.c_str(), 0700);
  const std::filesystem::path path = support / kEngineLockFileName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {};  // an unusable folder fails the identity step with its own code
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return fail(std::string("dashboard.support_directory_in_use"));
  }
  support_lock_fd() = fd;
  return {};
}

void release_support_lock() {
  if (support_lock_fd() >= 0) {
    ::close(support_lock_fd());
    support_lock_fd() = -1;
  }
}

Result<DashboardEngineInitialization, std::string> repeated_call(const state::EngineContext& context) {
  const std::uint16_t port = context.listener_port.load();
  if (port == 0) return fail(std::string("dashboard.listener_unavailable"));
  return DashboardEngineInitialization{context.local_device_id, context.display_name.get(), port};
}

Result<DashboardEngineInitialization, std::string> start_engine(DashboardEngineConfig config) {
  EngineServices& services = engine_services();
  const std::filesystem::path support(config.support_directory);
  const std::filesystem::path receive(config.receive_directory);

  // 2-3. Diagnostics log and the previous run's lines.
  std::vector<std::string> previous = state::start_diagnostics_log(support);
  {
    auto state = state::lock_engine_state();
    state::restore_previous_run_lines(*state, std::move(previous));
    state::raise_revision(*state);
  }

  // 4-8. Identity, display name, certificate, trust store. A write of either
  // file that a crash interrupted leaves its temporary file behind; the
  // support lock is held, so no other engine is writing one now.
  remove_atomic_write_leftovers(support / kIdentityFile);
  remove_atomic_write_leftovers(support / kTrustFile);
  auto loaded_identity = identity::load_or_create_identity(
      support / kIdentityFile,
      [](const identity::IdentityError& error) { log_folder_flush_failure("STARTUP", error); });
  if (!loaded_identity) return fail(identity_code(loaded_identity.error()));
  auto device_identity = std::make_shared<const identity::DeviceIdentity>(std::move(*loaded_identity));
  std::string display_name = config.default_display_name;
  if (services.load_device_name) {
    auto name = services.load_device_name(support, config.default_display_name);
    if (!name) return fail(std::move(name.error()));
    display_name = std::move(*name);
  }
  std::array<std::uint8_t, 16> discovery_id{};
  std::copy_n(device_identity->device_id().begin(), discovery_id.size(), discovery_id.begin());
  auto made_certificate = services.generate_tls_certificate ? services.generate_tls_certificate()
                                                             : default_generate_tls_certificate();
  if (!made_certificate) return fail(identity_code(made_certificate.error()));
  std::shared_ptr<const transport::TlsCredential> certificate = std::move(*made_certificate);
  auto trust = identity::read_trust_store(support / kTrustFile);
  if (!trust) return fail(identity_code(trust.error()));
  trust->folder_flush_notice = [](const identity::IdentityError& error) { log_folder_flush_failure("TRUST", error); };

  // 9-11. Database, staging sweep, rules.
  auto opened = open_engine_database(support / kEngineDatabaseFileName);
  if (!opened) return fail(std::move(opened.error()));
  if (services.clean_package_staging) services.clean_package_staging(support, opened->connection);
  auto rule_rows = storage::list_auto_receive_rules(opened->connection);
  if (!rule_rows) return fail(std::string(rule_rows.error().code()));
  std::vector<state::DashboardAutoReceiveRule> rules;
  for (const auto& row : *rule_rows) {
    rules.push_back(state::DashboardAutoReceiveRule{to_hex(row.device_id), row.display_name, row.enabled,
                                             row.max_total_bytes, row.max_entry_count});
  }

  // 12. Receive folder.
  std::error_code folder_error;
  std::filesystem::create_directories(receive, folder_error);
  if (folder_error) {
    const int os_error = folder_error.value();
    state::log_engine_event("STARTUP receive_directory_failed code=dashboard.receive_directory kind=" +
                     std::string(identity::io_error_kind_name(identity::io_error_kind_from_errno(os_error))) +
                     " errno=" + std::to_string(os_error));
    return fail(std::string("dashboard.receive_directory"));
  }

  // 13. Registration of the recovered transfers.
  RecoveryRegistries registries;
  register_recovered_transfers(registries, opened->recovered);

  // 14-17. Listener and server configuration.
  std::optional<std::uint16_t> fixed_port;
  if (services.load_relay_server_config) fixed_port = services.load_relay_server_config(opened->connection);
  auto binding = bind_session_listener(support, fixed_port);
  if (!binding) return fail(std::move(binding.error()));
  const std::string local_device_id = to_hex(discovery_id);
  auto built_server_tls = services.build_server_tls_config ? services.build_server_tls_config(*certificate)
                                                           : default_build_server_tls_config(*certificate);
  if (!built_server_tls) return fail(identity_code(built_server_tls.error()));  // the socket closes here
  transport::TlsConfigPtr server_tls = std::move(*built_server_tls);
  const bool fixed_port_failed = fixed_port && *fixed_port != binding->port;

  // 18. The context.
  state::EngineContextSetup setup;
  setup.local_device_id = local_device_id;
  setup.initial_display_name = display_name;
  setup.initial_listener_port = binding->port;
  setup.support_directory = support;
  setup.receive_directory = receive;
  setup.local_discovery_id = discovery_id;
  setup.identity = device_identity;
  setup.tls_certificate = certificate;
  setup.database = std::make_shared<storage::SharedConnection>(std::move(opened->connection));
  setup.trust_store = std::make_shared<identity::SharedTrustStore>(std::move(*trust));
  setup.relay = std::make_shared<state::RelayState>();
  setup.peer_table = std::make_shared<state::PeerTable>(state::PeerTable{discovery_id});
  setup.native_discovery = config.native_discovery;
  setup.prefer_relay = config.prefer_relay;
  auto context = std::make_shared<state::EngineContext>(std::move(setup));
  context->session_task_ids.set(std::move(registries.session_task_ids));
  context->transfer_controls.set(std::move(registries.transfer_controls));
  context->pending_recovered_sends.set(std::move(registries.pending_recovered_sends));

  // 19-20. Session thread, then install.
  const std::uint16_t port = binding->port;
  const bool port_reused = binding->port_reused;
  if (auto started = start_engine_thread(context, std::move(binding->socket), server_tls); !started) {
    return fail(std::move(started.error()));
  }
  if (!state::install_engine_context(context)) return fail(std::string("dashboard.already_initialized"));

  // 21. The engine state.
  std::vector<state::TransferTask> tasks;
  tasks.reserve(opened->recovered.size());
  for (const state::RecoveredTransfer& item : opened->recovered) tasks.push_back(recovered_transfer_task(item));
  {
    auto state = state::lock_engine_state();
    state->receive_directory = config.receive_directory;
    state->local_display_name = display_name;
    state->local_device_id = local_device_id;
    state->listener_port = port;
    state->auto_receive_rules = std::move(rules);
    state->transfer_tasks = std::move(tasks);
    state::append_diagnostic_line(*state, "ENGINE ready local_id=" + local_device_id + " listener_port=" +
                                       std::to_string(port) + " port_reused=" + (port_reused ? "true" : "false"));
    if (opened->recovery_line) state::append_diagnostic_line(*state, *opened->recovery_line);
    state::raise_revision(*state);
  }

  DashboardEngineInitialization initialization{local_device_id, display_name, port};
  // 22-26. Devices, relay, probes and discovery.
  if (auto reloaded = state::reload_blocked_devices(*context); !reloaded) return fail(std::move(reloaded.error()));
  std::vector<state::SavedManualDevice> saved;
  if (services.load_manual_device_list) saved = services.load_manual_device_list(*context);
  state::restore_paired_devices(*context, saved);
  if (services.start_relay_services) services.start_relay_services(context, port, fixed_port_failed);
  if (services.start_manual_probe_timer) services.start_manual_probe_timer(context);
  if (!config.native_discovery && services.start_discovery_thread) {
    auto started = services.start_discovery_thread(context, discovery_id);
    if (!started) return fail(std::move(started.error()));
  }
  return initialization;
}

}  // namespace

Result<DashboardEngineInitialization, std::string> initialize_dashboard_engine(DashboardEngineConfig config) {
  std::lock_guard<std::mutex> one_at_a_time(startup_mutex());
  if (auto context = state::installed_engine_context()) return repeated_call(*context);

  // 1. Configuration.
  if (!valid_config_text(config.support_directory) || !valid_config_text(config.receive_directory) ||
      config.support_directory.find('\0') != std::string::npos ||
      config.receive_directory.find('\0') != std::string::npos) {
    return fail(std::string("dashboard.invalid_configuration"));
  }
  if (auto locked = take_support_lock(config.support_directory); !locked) return fail(std::move(locked.error()));
  auto result = start_engine(std::move(config));
  if (!state::installed_engine_context()) release_support_lock();
  return result;
}

}  // namespace tarnuvo::runtime
