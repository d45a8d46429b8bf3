#include "tarnuvo/runtime/engine_startup.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "runtime_fixture.hpp"
#include "services_env.hpp"
#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/runtime/engine_thread.hpp"
#include "tarnuvo/runtime/graceful_shutdown.hpp"
#include "tarnuvo/runtime/listener_port.hpp"
#include "tarnuvo/runtime/startup_recovery.hpp"
#include "tarnuvo/identity/device_identity.hpp"
#include "tarnuvo/transport/tls_config.hpp"

namespace tarnuvo::runtime {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using SteadyClock = std::chrono::steady_clock;
using tarnuvo::testing::have_program;
using tarnuvo::testing::run_command;
using tarnuvo::testing::TempDir;
using tarnuvo::testing::write_file;

using tarnuvo::testing::thread_names;
using tarnuvo::testing::threads_of_this_process;

// Each test runs in a process of its own (one engine per process). A test
// that replaces services does so in `env`, which it hands to start-up.
class EngineStartupTest : public ::testing::Test {
 protected:
  // The engine a test started stops as the program stops it: its threads
  // end and are joined before the test program tears down its statics (a
  // thread still using the runtime or the TLS library then would make a
  // passing test crash at exit).
  void TearDown() override {
    if (!state::installed_engine_context()) return;
    EXPECT_TRUE(stop_dashboard_engine()) << "an engine thread did not end";
  }
  DashboardEngineConfig config() const {
    return {(dir / "support").string(), (dir / "received").string(), "Desk", true, false};
  }
  static std::vector<std::string> lines_with(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& line : state::dashboard_snapshot().diagnostic_lines) {
      const auto at = line.find(text);
      if (at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
  }
  EngineServices& services() { return *env->services; }
  TempDir dir;
  std::shared_ptr<state::EngineEnv> env = testing::services_env();
};

bool is_lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(EngineStartupTest, FullStartupListensAndRepeatsItsAnswer) {
  if (!have_program("ss")) GTEST_SKIP() << "ss (iproute2) not installed";
  auto first = initialize_dashboard_engine(config());
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_EQ(first->local_device_id.size(), 32u);
  EXPECT_TRUE(is_lower_hex(first->local_device_id));
  EXPECT_EQ(first->display_name, "Desk");
  EXPECT_NE(first->listener_port, 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "received"));
  EXPECT_EQ(load_listener_port(dir / "support"), first->listener_port);

  {
    auto listening = run_command("ss -ltnH 'sport = :" + std::to_string(first->listener_port) + "'");
    EXPECT_NE(listening.output.find("0.0.0.0:" + std::to_string(first->listener_port)), std::string::npos)
        << listening.output;
  }
  const auto snapshot = state::dashboard_snapshot();
  EXPECT_EQ(snapshot.local_device_id, first->local_device_id);
  EXPECT_EQ(lines_with("ENGINE ready"),
            (std::vector<std::string>{"ENGINE ready local_id=" + first->local_device_id +
                                      " listener_port=" + std::to_string(first->listener_port) +
                                      " port_reused=false"}));

  EXPECT_TRUE(thread_names().contains("tarnuvo-session"));

  // A later call ignores its configuration, even an invalid one.
  auto context = state::installed_engine_context();
  ASSERT_TRUE(context);
  // Given no environment, start-up made one of its own.
  ASSERT_TRUE(context->env && context->env->services);
  context->display_name.set("Renamed");
  auto again = initialize_dashboard_engine(DashboardEngineConfig{});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->local_device_id, first->local_device_id);
  EXPECT_EQ(again->display_name, "Renamed");
  EXPECT_EQ(again->listener_port, first->listener_port);
  context->listener_port.store(0);
  EXPECT_EQ(initialize_dashboard_engine(config()).error().code(), "dashboard.listener_unavailable");
}

TEST_F(EngineStartupTest, StartupMakesTheRunsCertificateAndServesWithIt) {
  if (!have_program("openssl")) GTEST_SKIP() << "openssl not installed";
  if (!have_program("b3sum")) GTEST_SKIP() << "b3sum not installed";
  const transport::TlsCredential* configured = nullptr;
  services().build_server_tls_config = [&](const transport::TlsCredential& credential) {
    configured = &credential;
    return default_build_server_tls_config(credential);
  };
  auto result = initialize_dashboard_engine(config(), env);
  ASSERT_TRUE(result) << result.error().describe();
  auto context = state::installed_engine_context();
  ASSERT_TRUE(context && context->tls_certificate && context->identity);
  const transport::TlsCredential& credential = *context->tls_certificate;
  EXPECT_EQ(configured, &credential);  // the listener serves the certificate the context keeps

  const auto cert = dir / "cert.der";
  const auto key = dir / "key.der";
  write_file(cert, std::string(credential.certificate_der.begin(), credential.certificate_der.end()));
  write_file(key, std::string(credential.private_key_pkcs8.begin(), credential.private_key_pkcs8.end()));
  const std::string cert_arg = tarnuvo::testing::shell_quote(cert.string());
  const std::string key_arg = tarnuvo::testing::shell_quote(key.string());

  const auto text = run_command("openssl x509 -inform DER -in " + cert_arg + " -noout -text");
  ASSERT_EQ(text.exit_code, 0);
  for (const char* expected : {"Signature Algorithm: ED25519", "Public Key Algorithm: ED25519", "DNS:tarnuvo.local",
                               "CA:FALSE"}) {
    EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
  }
  // The key is the certificate's own, and it signed the certificate.
  const auto from_cert = run_command("openssl x509 -inform DER -in " + cert_arg + " -noout -pubkey");
  const auto from_key = run_command("openssl pkey -inform DER -in " + key_arg + " -pubout");
  EXPECT_NE(from_cert.output.find("BEGIN PUBLIC KEY"), std::string::npos);
  EXPECT_EQ(from_cert.output, from_key.output);
  const auto pem = dir / "cert.pem";
  ASSERT_EQ(run_command("openssl x509 -inform DER -in " + cert_arg + " -out " + pem.string()).exit_code, 0);
  EXPECT_EQ(run_command("openssl verify -no-CAfile -no-CApath -partial_chain -check_ss_sig -trusted " + pem.string() + " " +
                        pem.string() + " >/dev/null 2>&1").exit_code, 0);

  // The digest peers check is BLAKE3 over exactly these DER bytes.
  EXPECT_EQ(run_command("b3sum --no-names " + cert_arg).output,
            to_hex(transport::certificate_digest(credential)) + "\n");
  // A per-run key: it is not the device identity's key, which stays on disk.
  const auto raw_key = run_command("openssl pkey -inform DER -in " + key_arg +
                                   " -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
  EXPECT_EQ(raw_key.output.size(), 64u);
  EXPECT_NE(raw_key.output, to_hex(context->identity->public_key()));
}

TEST_F(EngineStartupTest, TlsStepFailuresStopStartUpWithTheTlsCode) {
  const auto tls_failure = [](const char* operation) {
    return identity::IdentityError::with_operation(identity::IdentityErrorKind::tls, operation);
  };
  // The certificate fails before the database is opened.
  services().generate_tls_certificate =
      [&]() -> Result<std::shared_ptr<const transport::TlsCredential>, identity::IdentityError> {
    return fail(tls_failure("generate_ephemeral_tls_key"));
  };
  EXPECT_EQ(initialize_dashboard_engine(config(), env).error().code(), "identity.tls");
  EXPECT_FALSE(std::filesystem::exists(dir / "support" / "tarnuvo.sqlite3"));
  EXPECT_FALSE(state::installed_engine_context());

  // The server configuration fails after the listener was bound: its socket
  // is closed, so the port binds again.
  services() = EngineServices();
  services().build_server_tls_config =
      [&](const transport::TlsCredential&) -> Result<transport::TlsConfigPtr, identity::IdentityError> {
    return fail(tls_failure("configure_server_identity"));
  };
  EXPECT_EQ(initialize_dashboard_engine(config(), env).error().code(), "identity.tls");
  EXPECT_FALSE(state::installed_engine_context());
  const auto port = load_listener_port(dir / "support");
  ASSERT_TRUE(port);
  EXPECT_TRUE(bind_listening_socket(*port)) << "port " << *port << " still held";

  // Nothing is left behind that keeps the next attempt from starting.
  services() = EngineServices();
  auto good = initialize_dashboard_engine(config(), env);
  ASSERT_TRUE(good) << good.error().describe();
}

TEST_F(EngineStartupTest, SecondRunReusesTheRecordedPortAndIdentity) {
  // The previous run's files: its identity and port record.
  auto socket = bind_listening_socket(0);
  ASSERT_TRUE(socket);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&local), &length);
  const std::uint16_t port = ntohs(local.sin_port);
  socket->reset();
  std::filesystem::create_directories(dir / "support");
  ASSERT_TRUE(save_listener_port(dir / "support", port));
  auto result = initialize_dashboard_engine(config());
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(result->listener_port, port);
  EXPECT_EQ(lines_with("port_reused=").front().substr(lines_with("port_reused=").front().find("port_reused=")),
            "port_reused=true");
}

TEST_F(EngineStartupTest, ConcurrentCallsStartOneEngine) {
  auto a = std::async(std::launch::async, [&] { return initialize_dashboard_engine(config()); });
  auto b = std::async(std::launch::async, [&] { return initialize_dashboard_engine(config()); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().describe();
  ASSERT_TRUE(rb) << rb.error().describe();
  EXPECT_EQ(*ra, *rb);
  EXPECT_EQ(lines_with("ENGINE ready").size(), 1u);
}

TEST_F(EngineStartupTest, InvalidConfigurationTable) {
  const std::string ok = (dir / "x").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ok}, {ok, ""}, {std::string(10241, 'a'), ok}, {ok, std::string(10241, 'a')},
      {ok + std::string(1, '\0'), ok}, {ok, std::string(1, '\0') + ok}};
  for (const auto& [support, receive] : cases) {
    DashboardEngineConfig c{support, receive, "", true, false};
    EXPECT_EQ(initialize_dashboard_engine(c).error().code(), "dashboard.invalid_configuration");
  }
  // 10240 bytes pass the check (and fail later, at the file system).
  DashboardEngineConfig longest{"/" + std::string(10239, 'a'), ok, "", true, false};
  auto result = initialize_dashboard_engine(longest);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().code(), "dashboard.invalid_configuration");
  EXPECT_FALSE(state::installed_engine_context());
}

TEST_F(EngineStartupTest, ReceiveFolderFailureLogsAndAllowsALaterStart) {
  write_file(dir / "blocker", "x");
  DashboardEngineConfig bad = config();
  bad.receive_directory = (dir / "blocker" / "inside").string();
  EXPECT_EQ(initialize_dashboard_engine(bad).error().code(), "dashboard.receive_directory");
  EXPECT_EQ(lines_with("STARTUP receive_directory_failed"),
            (std::vector<std::string>{
                "STARTUP receive_directory_failed code=dashboard.receive_directory "
                "operation=create_receive_directory kind=NotADirectory errno=20"}));
  EXPECT_FALSE(state::installed_engine_context());
  auto good = initialize_dashboard_engine(config());
  ASSERT_TRUE(good) << good.error().describe();
}

// The support folder cannot be made (its parent is a file): the first step
// that needs it stops start-up, and its line names the operation and the errno.
TEST_F(EngineStartupTest, UnusableSupportFolderNamesTheFailedOperationAndItsErrno) {
  write_file(dir / "blocker", "x");
  DashboardEngineConfig bad = config();
  bad.support_directory = (dir / "blocker" / "support").string();
  auto result = initialize_dashboard_engine(bad);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "identity.storage");
  EXPECT_EQ(lines_with("STARTUP identity_failed"),
            (std::vector<std::string>{
                "STARTUP identity_failed code=identity.storage operation=open_identity kind=NotADirectory errno=20"}));
  EXPECT_FALSE(state::installed_engine_context());
}

// The database cannot be opened (a folder stands at its name): start-up stops
// with the storage code, says so in one line and sets nothing aside.
TEST_F(EngineStartupTest, DatabaseThatCannotBeOpenedStopsStartUpWithOneLine) {
  std::filesystem::create_directories(dir / "support" / "tarnuvo.sqlite3");
  auto result = initialize_dashboard_engine(config());
  ASSERT_FALSE(result);
  const std::string code(result.error().code());
  EXPECT_TRUE(code.starts_with("storage.")) << code;
  EXPECT_NE(code, "storage.corrupt_database");
  EXPECT_EQ(lines_with("STARTUP database_failed"),
            (std::vector<std::string>{"STARTUP database_failed code=" + code}));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "support" / "tarnuvo.sqlite3"));
  for (const auto& entry : std::filesystem::directory_iterator(dir / "support")) {
    EXPECT_EQ(entry.path().filename().string().find(".backup-"), std::string::npos) << entry.path();
  }
  EXPECT_FALSE(state::installed_engine_context());
}

TEST_F(EngineStartupTest, SupportFolderHeldByAnotherEngineIsRefused) {
  if (!have_program("flock")) GTEST_SKIP() << "flock not installed";
  std::filesystem::create_directories(dir / "support");
  const auto marker = dir / "held";
  auto holder = run_command("flock " + tarnuvo::testing::shell_quote((dir / "support" / "engine.lock").string()) +
                            " sh -c 'touch " + marker.string() + "; sleep 20' >/dev/null 2>&1 & echo $!");
  const auto deadline = SteadyClock::now() + 5s;
  while (!std::filesystem::exists(marker) && SteadyClock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(initialize_dashboard_engine(config()).error().code(), "dashboard.support_directory_in_use");
  run_command("pkill -P " + std::to_string(std::stoi(holder.output)) + "; kill " + holder.output);
  EXPECT_FALSE(std::filesystem::exists(dir / "support" / "device.identity"));
}

TEST_F(EngineStartupTest, GarbageDatabaseIsRecoveredAndReported) {
  std::filesystem::create_directories(dir / "support");
  write_file(dir / "support" / "tarnuvo.sqlite3", std::string(4096, 'g'));
  write_file(dir / "support" / "tarnuvo.sqlite3-wal", "w");
  write_file(dir / "support" / "tarnuvo.sqlite3-shm", "s");
  auto result = initialize_dashboard_engine(config());
  ASSERT_TRUE(result) << result.error().describe();
  const auto lines = state::dashboard_snapshot().diagnostic_lines;
  auto ready = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.find("ENGINE ready") != std::string::npos; });
  ASSERT_NE(ready, lines.end());
  ASSERT_NE(ready + 1, lines.end());
  EXPECT_NE((ready + 1)->find("STORAGE recovered reason=storage.corrupt_database "
                              "action=preserved_old_database_and_created_fresh"),
            std::string::npos);
  int aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "support")) {
    aside += entry.path().filename().string().find(".backup-") != std::string::npos;
  }
  EXPECT_EQ(aside, 3);
}

TEST_F(EngineStartupTest, RecoveredTransfersBecomeTasksAndRegistryEntries) {
  {
    auto connection = storage::open_database(dir / "support" / "tarnuvo.sqlite3");
    ASSERT_TRUE(connection);
    SeedTransfer send{new_transfer(1, storage::TransferDirection::send), {}};
    send.updated_at = 3000;
    seed(*connection, send);
    SeedTransfer failed{new_transfer(2, storage::TransferDirection::receive), {}};
    failed.state = storage::TransferState::failed;
    failed.updated_at = 2000;
    seed(*connection, failed);
  }
  auto result = initialize_dashboard_engine(config());
  ASSERT_TRUE(result) << result.error().describe();
  const auto tasks = state::dashboard_snapshot().transfer_tasks;
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].transfer_id, recovered_label(id16(1)));
  EXPECT_EQ(tasks[0].status, state::TransferTaskStatus::retrying);
  EXPECT_EQ(tasks[1].status, state::TransferTaskStatus::failed);
  EXPECT_EQ(tasks[1].error_code, "recovery.previously_failed");
  EXPECT_EQ(lines_with("RECOVERY task="),
            (std::vector<std::string>{"RECOVERY task=" + recovered_label(id16(2)) +
                                      " disposition=Failed code=recovery.previously_failed"}));
  auto context = state::installed_engine_context();
  EXPECT_EQ(context->pending_recovered_sends.get().size(), 1u);
  EXPECT_EQ(context->session_task_ids.get().size(), 2u);
}

TEST_F(EngineStartupTest, LaterSubsystemsAreStartedWithTheirArguments) {
  auto held = bind_listening_socket(0);
  ASSERT_TRUE(held);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(held->get(), reinterpret_cast<sockaddr*>(&local), &length);
  const std::uint16_t taken = ntohs(local.sin_port);
  std::vector<std::string> calls;
  EngineServices& services = *env->services;
  services.load_relay_server_config = [&](storage::Connection&) { return std::optional<std::uint16_t>(taken); };
  services.start_relay_services = [&](const std::shared_ptr<state::EngineContext>&, std::uint16_t port, bool failed) {
    calls.push_back("relay " + std::to_string(port != taken) + " " + std::to_string(failed));
  };
  services.start_manual_probe_timer = [&](std::shared_ptr<state::EngineContext>) { calls.push_back("probe"); };
  services.start_discovery_thread = [&](std::shared_ptr<state::EngineContext>, std::array<std::uint8_t, 16>) {
    calls.push_back("discovery");
    return Result<void, StageError>{};
  };
  services.load_manual_device_list = [&](state::EngineContext&) {
    return std::vector<state::SavedManualDevice>{state::SavedManualDevice{"dev", "Laptop", "linux", {"127.0.0.1:1"}, {}, "added"}};
  };
  auto c = config();
  c.native_discovery = false;
  auto result = initialize_dashboard_engine(c, env);
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(calls, (std::vector<std::string>{"relay 1 1", "probe", "discovery"}));
  EXPECT_EQ(lines_with("PAIR restored"), (std::vector<std::string>{"PAIR restored count=1"}));
}

// Start-up runs over the environment it is given: the engine's services,
// clock and timers are that environment's, which the context carries, and
// another environment's services are not consulted.
TEST_F(EngineStartupTest, AnEnvironmentOfItsOwnIsCarriedByTheContext) {
  std::vector<std::string> other_calls;
  services().load_device_name = [&](const std::filesystem::path&, std::string_view,
                                    FileSystem&) -> Result<std::string, StageError> {
    other_calls.push_back("name");
    return std::string("Other name");
  };
  services().start_manual_probe_timer = [&](std::shared_ptr<state::EngineContext>) {
    other_calls.push_back("probe");
  };

  std::vector<std::string> env_calls;
  auto services = std::make_shared<EngineServices>();
  services->load_device_name = [&](const std::filesystem::path&, std::string_view,
                                   FileSystem&) -> Result<std::string, StageError> {
    env_calls.push_back("name");
    return std::string("Environment name");
  };
  services->start_manual_probe_timer = [&](std::shared_ptr<state::EngineContext>) { env_calls.push_back("probe"); };
  auto clock = std::make_shared<ManualClock>();
  auto own = std::make_shared<state::EngineEnv>();
  own->clock = clock;
  own->services = services;

  // Without an environment, or without services in it, nothing starts.
  EXPECT_EQ(initialize_dashboard_engine(config(), nullptr).error().code(), "dashboard.invalid_configuration");
  EXPECT_EQ(initialize_dashboard_engine(config(), std::make_shared<state::EngineEnv>()).error().code(),
            "dashboard.invalid_configuration");
  EXPECT_FALSE(state::installed_engine_context());

  auto result = initialize_dashboard_engine(config(), own);
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(result->display_name, "Environment name");
  EXPECT_EQ(env_calls, (std::vector<std::string>{"name", "probe"}));
  EXPECT_TRUE(other_calls.empty());

  const auto context = state::installed_engine_context();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->env, own);
  EXPECT_EQ(&services_of(*context), services.get());
  EXPECT_EQ(state::clock_of(*context), clock);
  // The engine's lines are stamped on that clock too (the manual clock's
  // wall time starts at 1700000000 s).
  EXPECT_EQ(lines_with("t=1700000000000 ENGINE ready").size(), 1u);
}

// The graceful shutdown against a discovery thread that answers as told.
TEST_F(EngineStartupTest, GracefulShutdown) {
  EXPECT_TRUE(request_graceful_shutdown());  // before start-up
  auto c = config();
  c.native_discovery = false;
  ASSERT_TRUE(initialize_dashboard_engine(c, env));
  auto context = state::installed_engine_context();

  // A discovery thread that answers `answer` at once, or only once the
  // request has returned (late), or never (none: it drops the request).
  enum class When { at_once, late };
  auto install = [&](std::optional<bool> answer, When when) {
    auto channel = async::make_channel<DiscoveryShutdownRequest>(1);
    context->discovery_shutdown.set(std::make_shared<state::DiscoveryShutdownSender>(state::DiscoveryShutdownSender{channel.sender}));
    auto returned = std::make_shared<std::promise<void>>();
    std::thread([receiver = std::move(channel.receiver), answer, when, returned = returned->get_future()]() mutable {
      auto request = receiver.receive_blocking(30s);
      if (!request) return;
      if (when == When::late) returned.wait();
      if (answer) (void)request->send(*answer);
    }).detach();
    return returned;
  };
  struct Case {
    std::optional<bool> answer;
    When when;
    bool expected;
  };
  // The limit runs on the session timers, which move only when the test
  // says; the engine read them at start-up, so it keeps its own.
  auto timers = std::make_shared<async::ManualTimers>();
  services().session_timers = timers;
  for (const Case& k : std::vector<Case>{{true, When::at_once, true}, {false, When::at_once, false},
                                         {std::nullopt, When::at_once, false}, {true, When::late, false}}) {
    auto returned = install(k.answer, k.when);
    const auto limit_at = timers->clock().steady_now() + kGracefulShutdownLimit;
    auto asking = std::async(std::launch::async, [] { return request_graceful_shutdown(); });
    if (k.when == When::late) {
      // A late answer is waited for exactly the limit.
      const auto armed = SteadyClock::now() + 30s;
      while (timers->waiting_until(limit_at) == 0 && SteadyClock::now() < armed) std::this_thread::sleep_for(1ms);
      ASSERT_EQ(timers->waiting_until(limit_at), 1u) << "the shutdown request never waited for its limit";
      timers->advance(kGracefulShutdownLimit - 1ns);
      EXPECT_EQ(timers->waiting_until(limit_at), 1u);  // not a moment early
      timers->advance(1ns);
    }
    // Any other answer ends the wait while the clock stands still.
    ASSERT_EQ(asking.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(asking.get(), k.expected);
    returned->set_value();
    // The sender was taken: a second call is done at once.
    EXPECT_TRUE(request_graceful_shutdown());
  }
  // A discovery thread that is gone.
  {
    auto channel = async::make_channel<DiscoveryShutdownRequest>(1);
    context->discovery_shutdown.set(std::make_shared<state::DiscoveryShutdownSender>(state::DiscoveryShutdownSender{channel.sender}));
    channel.receiver = {};
    EXPECT_FALSE(request_graceful_shutdown());
  }
}

// The engine's stop ends the session thread, its runtime, the maintenance
// loop and the diagnostics writer, lets the support folder go and empties
// the slot, so that the next start-up starts a new engine.
TEST_F(EngineStartupTest, StopEndsEveryEngineThreadAndANewEngineStartsAfterIt) {
  EXPECT_TRUE(stop_dashboard_engine());  // nothing to stop
  const std::size_t before = threads_of_this_process();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(initialize_dashboard_engine(config(), env)) << round;
    auto context = state::installed_engine_context();
    ASSERT_NE(context, nullptr);
    // Each thread names itself once it runs, which may come a moment after
    // the start-up returns.
    const auto named = [] {
      const auto names = thread_names();
      return names.contains("tarnuvo-session") && names.contains("tarnuvo-w0");
    };
    const auto give_up = SteadyClock::now() + 30s;
    while (!named() && SteadyClock::now() < give_up) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(named()) << round;
    EXPECT_TRUE(stop_dashboard_engine()) << round;
    EXPECT_EQ(threads_of_this_process(), before) << round;
    EXPECT_EQ(state::installed_engine_context(), nullptr);
    EXPECT_FALSE(context->listener_running.load());
    EXPECT_EQ(context.use_count(), 1) << "a thread kept the stopped engine";
    // The writer wrote the stop's own line before it ended.
    EXPECT_TRUE(tarnuvo::testing::read_file(dir / "support" / state::kDiagnosticsFileName).ends_with(" ENGINE stopped\n"))
        << round;
  }
  EXPECT_TRUE(stop_dashboard_engine());
}

// A thread that does not end in time: the stop says so after its bound and
// keeps the support folder taken; once the thread ended a second stop joins
// it.
TEST_F(EngineStartupTest, StopGivesUpOnAThreadAfterItsBound) {
  auto release = std::make_shared<std::promise<void>>();
  install_session_thread_body([held = release->get_future().share()](SessionThreadStart start) {
    (void)start.bootstrap.send(EngineBootstrap(async::RuntimeHandle{}));
    held.wait();
  });
  ASSERT_TRUE(initialize_dashboard_engine(config(), env));
  const auto begun = SteadyClock::now();
  EXPECT_FALSE(stop_dashboard_engine(200ms));
  EXPECT_LT(SteadyClock::now() - begun, 20s);
  EXPECT_EQ(lines_with("ENGINE stop_incomplete threads=1").size(), 1u);
  // The folder is still taken by the engine whose thread runs on.
  EXPECT_EQ(initialize_dashboard_engine(config(), env).error().code(), "dashboard.support_directory_in_use");
  release->set_value();
  install_session_thread_body(nullptr);
  EXPECT_TRUE(stop_dashboard_engine());
}

// Runs the start-up on a thread of its own and waits a bounded time for it;
// a start-up that hangs on a FIFO is released by opening the FIFO's other end.
Result<DashboardEngineInitialization, EngineError> start_watching(const DashboardEngineConfig& config,
                                                                 const std::filesystem::path& fifo) {
  auto running = std::async(std::launch::async, [config] { return initialize_dashboard_engine(config); });
  if (running.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "start-up waits on the FIFO " << fifo;
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader >= 0) ::close(reader);
  }
  return running.get();
}

TEST_F(EngineStartupTest, FifoAtTheIdentityPathStopsStartUpWithItsCode) {
  std::filesystem::create_directories(dir / "support");
  const auto fifo = dir / "support" / "device.identity";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto started = SteadyClock::now();
  auto result = start_watching(config(), fifo);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "identity.invalid_file");
  EXPECT_LT(SteadyClock::now() - started, 30s);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));  // refused, never replaced
}

TEST_F(EngineStartupTest, FifoAsARecordedSendSourceFailsThatTransferAndStartUpFinishes) {
  std::filesystem::create_directories(dir / "support");
  const auto fifo = dir / "fifo-source";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    auto connection = storage::open_database(dir / "support" / "tarnuvo.sqlite3");
    ASSERT_TRUE(connection);
    SeedTransfer send{new_transfer(1, storage::TransferDirection::send), {}};
    auto file = file_record(1, "f1", 0);  // what a FIFO reports as its size
    file.source_locator = bytes_of(fifo.string());
    file.mtime_ms = mtime_ms_of(fifo);
    send.files.push_back({file, {}});
    seed(*connection, send);
  }
  auto result = start_watching(config(), fifo);
  ASSERT_TRUE(result) << result.error().describe();
  const auto tasks = state::dashboard_snapshot().transfer_tasks;
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].status, state::TransferTaskStatus::failed);
  EXPECT_EQ(tasks[0].error_code, "file.source_changed");
}

TEST_F(EngineStartupTest, LeftoverTemporaryKeyFilesAreRemoved) {
  std::filesystem::create_directories(dir / "support");
  const auto identity_leftover = dir / "support" / ".device.identity.00112233445566ff.tmp";
  const auto trust_leftover = dir / "support" / ".peer.trust.ffeeddccbbaa9988.tmp";
  const auto foreign = dir / "support" / ".device.identity.backup";
  write_file(identity_leftover, "half a key");
  write_file(trust_leftover, "TRANSFER-TRUST-V1\n");
  write_file(foreign, "kept");
  auto result = initialize_dashboard_engine(config());
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_FALSE(std::filesystem::exists(identity_leftover));
  EXPECT_FALSE(std::filesystem::exists(trust_leftover));
  EXPECT_TRUE(std::filesystem::exists(foreign));
}

// Fails the flush of folders; files are flushed as usual.
class FolderFlushFails : public tarnuvo::FileSystem {
 public:
  int fsync(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = EIO;
      return -1;
    }
    return tarnuvo::FileSystem::fsync(fd);
  }
};

// The first start writes the identity; only the folder flush after its
// rename fails. The start-up goes on with that identity and says so once.
TEST_F(EngineStartupTest, IdentityInPlaceDespiteAFailedFolderFlushStartsAndLogsOneLine) {
  env->file_system = std::make_shared<FolderFlushFails>();
  const auto result = initialize_dashboard_engine(config(), env);
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "support" / "device.identity"));
  EXPECT_EQ(lines_with("folder_flush_failed"),
            (std::vector<std::string>{"folder_flush_failed code=identity.storage operation=sync_identity_directory "
                                      "kind=Uncategorized errno=5"}));
  EXPECT_EQ(lines_with("STARTUP folder_flush_failed").size(), 1u);
}

}  // namespace
}  // namespace tarnuvo::runtime
