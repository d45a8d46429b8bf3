#pragma once
// Helpers of the transport tests: running coroutines to completion with a
// bound, background programs (openssl, the peer program), credentials.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/transport/connection.hpp"
#include "tarnuvo/transport/timeouts.hpp"
#include "tarnuvo/transport/tls_config.hpp"

namespace tarnuvo::transport::testing {

using namespace std::chrono_literals;

inline Duration millis(std::uint64_t ms) { return Duration::from_millis(ms); }

// Runs every spawned task until all finish or `limit` passes.
inline void run_all(asio::io_context& io, std::chrono::milliseconds limit = 20s) {
  io.restart();
  io.run_for(limit);
}

// Spawns a task whose result lands in `out`.
template <class T>
void spawn_into(asio::io_context& io, asio::awaitable<T> task, std::optional<T>& out) {
  asio::co_spawn(
      io,
      [](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> {
        o.emplace(co_await std::move(t));
      }(std::move(task), out),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
}

template <class T>
std::optional<T> run_task(asio::io_context& io, asio::awaitable<T> task,
                          std::chrono::milliseconds limit = 20s) {
  std::optional<T> result;
  spawn_into(io, std::move(task), result);
  run_all(io, limit);
  return result;
}

// Runs every handler that is ready, until none is: on loopback, whatever a
// peer wrote has arrived by then, so what still waits, waits for time.
inline void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// Runs `task` to its end on manual timers: whenever nothing is ready, the
// clock moves by `step` (at most `steps` times). The time moved in total is
// left in `moved`.
template <class T>
std::optional<T> run_timed(asio::io_context& io, const async::ManualTimers& timers, asio::awaitable<T> task,
                           std::chrono::nanoseconds step, int steps = 4,
                           std::chrono::nanoseconds* moved = nullptr) {
  std::optional<T> result;
  spawn_into(io, std::move(task), result);
  std::chrono::nanoseconds total{0};
  settle(io);
  for (int i = 0; i < steps && !result; ++i) {
    timers.advance(step);
    total += step;
    settle(io);
  }
  if (moved) *moved = total;
  return result;
}

// Runs `task` until it waits under a limit of `limit`, checks that it still
// waits just before the limit, and returns how it ended at the limit.
template <class T>
std::optional<T> run_to_limit(asio::io_context& io, const async::ManualTimers& timers, asio::awaitable<T> task,
                              std::chrono::nanoseconds limit) {
  std::optional<T> result;
  spawn_into(io, std::move(task), result);
  settle(io);
  EXPECT_FALSE(result.has_value()) << "ended before any time passed";
  EXPECT_GT(timers.waiting(), 0u) << "waits under no limit";
  timers.advance(limit - std::chrono::nanoseconds(1));
  settle(io);
  EXPECT_FALSE(result.has_value()) << "ended before its limit";
  timers.advance(std::chrono::nanoseconds(1));
  settle(io);
  return result;
}

// A program run through /bin/sh in the background; stopped when dropped.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::string& command) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~BackgroundProcess() { stop(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Waits at most `limit` for the program to end; its exit code or -1.
  int wait(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(10ms);
    }
    return exit_code_;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

// A loopback port that was free a moment ago.
std::uint16_t free_loopback_port();
// Waits until something accepts TCP connections on the loopback port.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit = 10s);
// Waits until `path` exists and holds text; returns it.
std::optional<std::string> wait_for_file(const std::filesystem::path& path,
                                         std::chrono::milliseconds limit = 10s);

// One credential and its configurations for the whole test run (making
// them is cheap, but most tests need just one).
struct TestCredentials {
  TlsCredential credential;
  TlsConfigPtr client;
  TlsConfigPtr server;
};
TestCredentials make_credentials();

inline SocketAddress loopback(std::uint16_t port) {
  return SocketAddress(asio::ip::address_v4::loopback(), port);
}

}  // namespace tarnuvo::transport::testing
