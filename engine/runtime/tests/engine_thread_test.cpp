#include "tarnuvo/runtime/engine_thread.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "services_env.hpp"
#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/runtime/listener_port.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/transport/tls_config.hpp"

namespace tarnuvo::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using tarnuvo::testing::thread_names;

template <class F>
bool wait_until(F&& condition, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool has_line(std::string_view text) {
  for (const auto& line : state::dashboard_snapshot().diagnostic_lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::uint16_t local_port(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

// True when a loopback TCP connection to `port` is taken (into the backlog).
bool accepts_connections(std::uint16_t port) {
  files::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// One server configuration for every test: made as start-up makes it.
transport::TlsConfigPtr server_config() {
  static const transport::TlsConfigPtr config = [] {
    auto credential = transport::generate_tls_certificate();
    return credential ? transport::build_server_tls_config(*credential).value_or(nullptr) : nullptr;
  }();
  return config;
}

class EngineThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto socket = bind_listening_socket(0);
    ASSERT_TRUE(socket);
    this->socket = std::move(*socket);
    ASSERT_TRUE(server_config());
    state::EngineContextSetup setup;
    setup.env = env;
    context = std::make_shared<state::EngineContext>(std::move(setup));
  }
  void TearDown() override {
    // Closing the request channel ends a session thread still serving it;
    // the test waits until it and its runtime are gone, so that no runtime
    // is still stopping while the process exits.
    if (context) context->listener_port_requests.set(nullptr);
    EXPECT_TRUE(wait_until([] {
      const auto names = thread_names();
      return !names.contains("tarnuvo-session") && !names.contains("tarnuvo-w0") && !names.contains("tarnuvo-w1");
    }, 10000ms));
    install_session_thread_body(nullptr);
  }
  Result<void, EngineError> start() {
    return start_engine_thread(context, std::move(socket), server_config());
  }
  EngineServices& services() { return *env->services; }
  files::UniqueFd socket;
  std::shared_ptr<state::EngineEnv> env = testing::services_env();
  std::shared_ptr<state::EngineContext> context;
};

TEST_F(EngineThreadTest, ThreadThatEndsWithoutReportingTimesOutAtOnce) {
  install_session_thread_body([](SessionThreadStart) {});
  const auto begin = Clock::now();
  EXPECT_EQ(start().error().code(), "session.runtime_timeout");
  EXPECT_LT(Clock::now() - begin, 3s);
  EXPECT_FALSE(context->runtime_handle.get());
  EXPECT_FALSE(context->listener_port_requests.get());
}

TEST_F(EngineThreadTest, ThreadCodeIsPassedOnAndTheSocketReleased) {
  int fd = socket.get();
  install_session_thread_body([&](SessionThreadStart start) {
    (void)start.bootstrap.send(fail(EngineError::of(EngineErrorKind::session_runtime_start)));
  });
  EXPECT_EQ(start().error().code(), "session.runtime_start");
  // The socket went with the package: its descriptor is closed by now.
  EXPECT_TRUE(wait_until([&] { return ::fcntl(fd, F_GETFD) == -1; }));
}

TEST_F(EngineThreadTest, SlowThreadTimesOutAndFindsTheChannelClosed) {
  // The thread reports only once start-up has given up on it, however long
  // that took; the promises outlive the test with the detached thread.
  auto gave_up = std::make_shared<std::promise<void>>();
  auto delivered = std::make_shared<std::promise<bool>>();
  install_session_thread_body([gave_up = gave_up->get_future().share(), delivered](SessionThreadStart start) {
    gave_up.wait();
    auto runtime = async::Runtime::start({});
    delivered->set_value(static_cast<bool>(start.bootstrap.send(EngineBootstrap((*runtime)->handle()))));
  });
  // The limit runs on the session timers: start-up gives up exactly when
  // they pass 5 s, however slowly the machine runs.
  auto timers = std::make_shared<async::ManualTimers>();
  services().session_timers = timers;
  const auto limit_at = timers->clock().steady_now() + kSessionStartLimit;
  auto starting = std::async(std::launch::async, [&] { return start(); });
  ASSERT_TRUE(wait_until([&] { return timers->waiting_until(limit_at) == 1; }, 30000ms));
  timers->advance(kSessionStartLimit - 1ns);
  EXPECT_EQ(timers->waiting_until(limit_at), 1u);  // not a moment early
  timers->advance(1ns);
  ASSERT_EQ(starting.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(starting.get().error().code(), "session.runtime_timeout");
  gave_up->set_value();
  auto future = delivered->get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(future.get());
}

TEST_F(EngineThreadTest, DefaultThreadRunsTheRuntimeAndTheMaintenanceLoop) {
  std::atomic<int> passes{0};
  services().expire_discovery_leases = [&](std::shared_ptr<state::EngineContext>) { ++passes; };
  // The runtime's timers move only when the test says, so every pass below
  // has exactly one cause.
  auto timers = std::make_shared<async::ManualTimers>();
  services().session_timers = timers;
  const std::uint16_t port = local_port(socket.get());
  ASSERT_NE(port, 0);
  ASSERT_TRUE(start());
  ASSERT_TRUE(context->runtime_handle.get());
  ASSERT_TRUE(context->listener_port_requests.get());
  // The first pass runs at once; the loop then waits for a wake or a second.
  // Other parts of the session may wait on these timers too: the loop's wait
  // is the one that ends exactly a second from now.
  const auto second_at = timers->clock().steady_now() + 1s;
  ASSERT_TRUE(wait_until([&] { return passes.load() == 1 && timers->waiting_until(second_at) == 1; }, 30000ms));
  timers->advance(999ms);
  EXPECT_EQ(timers->waiting_until(second_at), 1u);  // not a moment early
  EXPECT_EQ(passes.load(), 1);
  timers->advance(1ms);
  EXPECT_TRUE(wait_until([&] { return passes.load() == 2; }));
  EXPECT_TRUE(context->listener_running.load());
  EXPECT_TRUE(has_line("LISTENER accept_loop_started transport=tls listener_port=" + std::to_string(port)));
  // The session thread keeps the adopted listener open while it serves.
  EXPECT_TRUE(accepts_connections(port));
  // Workers name themselves as they start.
  EXPECT_TRUE(wait_until([] {
    const auto names = thread_names();
    return names.contains("tarnuvo-session") && names.contains("tarnuvo-w0") && names.contains("tarnuvo-w1");
  }));

  // A wake runs the next pass while the clock stands still.
  context->wake_signal->notify_all();
  EXPECT_TRUE(wait_until([&] { return passes.load() == 3; }));

  // The default listener answers no port request.
  EXPECT_FALSE(request_listener_port(*context, 4000));

  auto work = []() -> asio::awaitable<int> { co_return 7; };
  EXPECT_EQ(block_on_engine_runtime(*context, work(), 2s), 7);

  // Closing the request channel ends the session thread and its runtime.
  context->listener_port_requests.set(nullptr);
  EXPECT_TRUE(wait_until([&] { return has_line("LISTENER accept_loop_exited reason=runtime_stopped"); }));
  EXPECT_TRUE(wait_until([&] { return !engine_runtime(*context)->running(); }));
  EXPECT_FALSE(accepts_connections(port));  // the listener went with the thread
  const auto begin = Clock::now();
  EXPECT_EQ(block_on_engine_runtime(*context, work(), 5s).error().code(), "session.not_running");
  EXPECT_LT(Clock::now() - begin, 1s);
  EXPECT_FALSE(context->listener_running.load());
}

TEST_F(EngineThreadTest, AdoptionFailureReportsTheTransportCodeAndReleasesSocketAndRuntime) {
  // A descriptor the runtime's I/O driver refuses to watch.
  tarnuvo::testing::TempDir dir;
  socket.reset(::open(dir.path().c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(socket);
  const int fd = socket.get();
  const auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code(), "transport.io");
  // The transport's failure travels whole, with the call that failed.
  ASSERT_NE(started.error().io_cause(), nullptr) << started.error().describe();
  EXPECT_NE(started.error().io_cause()->os_error, 0) << started.error().describe();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed before the report
  EXPECT_FALSE(context->runtime_handle.get());
  EXPECT_FALSE(context->listener_running.load());
  EXPECT_FALSE(has_line("LISTENER accept_loop_started"));
  // TearDown sees the session thread and the runtime's workers gone.
}

TEST_F(EngineThreadTest, ListenerPortRequests) {
  auto no_sender = std::make_shared<state::EngineContext>(state::EngineContextSetup{});
  EXPECT_FALSE(request_listener_port(*no_sender, 1));

  // A supervisor that answers by the requested port: even ports succeed with
  // a conflict flag, odd ones fail; 9 holds its request until the test lets
  // it go, 11 answers only after its caller gave up. The steps are shared
  // with the detached session thread, so they outlive the test.
  struct Steps {
    std::promise<void> holding;   // 9 is being served
    std::promise<void> queued;    // and the next request waits in the channel
    std::promise<void> release;   // 9 may be answered
    std::promise<void> gave_up;   // the caller of 11 returned
    std::promise<void> finished;  // the channel closed
    std::mutex mutex;
    std::vector<std::uint16_t> received;
  };
  auto steps = std::make_shared<Steps>();
  install_session_thread_body([steps](SessionThreadStart start) {
    auto runtime = async::Runtime::start({});
    if (!start.bootstrap.send(EngineBootstrap((*runtime)->handle()))) return;
    auto release = steps->release.get_future();
    auto gave_up = steps->gave_up.get_future();
    for (;;) {
      auto request = start.requests.receive_blocking(std::nullopt);
      if (!request) break;
      const std::uint16_t port = *request->requested_port;
      {
        std::lock_guard lock(steps->mutex);
        steps->received.push_back(port);
      }
      if (port == 9) {
        steps->holding.set_value();
        for (int i = 0; i < 30000 && start.requests.size() == 0; ++i) std::this_thread::sleep_for(1ms);
        steps->queued.set_value();
        release.wait();
      }
      if (port == 11) gave_up.wait();
      ListenerPortReply reply;
      reply.ok = port % 2 == 0 || port == 9 || port == 11;
      reply.port = static_cast<std::uint16_t>(port + 1);
      reply.conflict = port == 4;
      reply.error = "transport.io";
      (void)request->reply.send(std::move(reply));
    }
    steps->finished.set_value();
  });
  // Every answer's limit runs on the session timers, so only the test ends
  // a wait by its limit.
  auto timers = std::make_shared<async::ManualTimers>();
  services().session_timers = timers;
  ASSERT_TRUE(start());
  EXPECT_EQ(request_listener_port(*context, 4), std::make_pair(std::uint16_t{5}, true));
  EXPECT_EQ(request_listener_port(*context, 6), std::make_pair(std::uint16_t{7}, false));
  EXPECT_FALSE(request_listener_port(*context, 3));

  // An answer that comes after the limit is not taken; the limit ends the
  // wait exactly when it passes.
  const auto limit_at = timers->clock().steady_now() + kListenerRequestLimit;
  auto late = std::async(std::launch::async, [&] { return request_listener_port(*context, 11); });
  ASSERT_TRUE(wait_until([&] { return timers->waiting_until(limit_at) == 1; }, 30000ms));
  timers->advance(kListenerRequestLimit - 1ns);
  EXPECT_EQ(timers->waiting_until(limit_at), 1u);  // not a moment early
  timers->advance(1ns);
  ASSERT_EQ(late.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(late.get());
  steps->gave_up.set_value();

  // While one request is being served and another waits in the channel, a
  // third caller gets none at once, and its request never reaches the
  // supervisor.
  auto first = std::async(std::launch::async, [&] { return request_listener_port(*context, 9); });
  ASSERT_EQ(steps->holding.get_future().wait_for(30s), std::future_status::ready);
  auto second = std::async(std::launch::async, [&] { return request_listener_port(*context, 8); });
  ASSERT_EQ(steps->queued.get_future().wait_for(30s), std::future_status::ready);
  // The session timers stand still, so the third caller's answer cannot
  // come from its limit.
  const auto third_begin = Clock::now();
  EXPECT_FALSE(request_listener_port(*context, 10));
  EXPECT_LT(Clock::now() - third_begin, kListenerRequestLimit);
  steps->release.set_value();
  EXPECT_EQ(first.get(), std::make_pair(std::uint16_t{10}, false));
  EXPECT_EQ(second.get(), std::make_pair(std::uint16_t{9}, false));

  context->listener_port_requests.set(nullptr);
  ASSERT_EQ(steps->finished.get_future().wait_for(30s), std::future_status::ready);
  std::lock_guard lock(steps->mutex);
  EXPECT_EQ(steps->received, (std::vector<std::uint16_t>{4, 6, 3, 11, 9, 8}));
}

}  // namespace
}  // namespace tarnuvo::runtime
