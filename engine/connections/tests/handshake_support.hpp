#pragma once
// Test engines for the handshake: each one its own identity file, trust
// file, database and run certificate in one folder, as an engine keeps them
// in its support folder. The tests run one side in process and the other in
// the peer program (tarnuvo_handshake_peer), so each engine is a process.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnuvo/connections/handshake.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/transport/connection.hpp"
#include "tarnuvo/transport/tls_config.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::connections::testing {

struct TestEngine {
  std::filesystem::path dir;
  identity::DeviceIdentity identity;
  transport::TlsCredential credential;
  transport::TlsConfigPtr client_config;
  transport::TlsConfigPtr server_config;
  std::shared_ptr<identity::SharedTrustStore> trust;
  std::shared_ptr<storage::SharedConnection> database;
  std::string display_name = "Test engine";
  std::uint16_t listener_port = 0;
  std::shared_ptr<std::vector<std::string>> log_lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> log_mutex = std::make_shared<std::mutex>();

  // Loads (or creates) the identity, trust file and database in `dir`.
  static TestEngine open(const std::filesystem::path& dir);
  HandshakeContext context() const;
  transport::TransportConnector connector() const;
  std::vector<std::string> logged() const;
};

// Runs `task` on `io` and keeps its result.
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

inline void run_all(asio::io_context& io, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  io.restart();
  io.run_for(limit);
}

inline transport::SocketAddress loopback(std::uint16_t port) {
  return transport::SocketAddress(asio::ip::address_v4::loopback(), port);
}

// A TCP listener on loopback port 0 with the engine's server configuration,
// its limits on `timers` (the system's when empty).
transport::TransportListener listen_loopback(asio::io_context& io, const TestEngine& engine,
                                             async::Timers timers = {});

// Takes one connection and runs the TLS server handshake.
transport::TransportTask<transport::TlsConnection> accept_one(transport::TransportListener& listener);

// The peer program, started with arguments; reads its output lines through
// a pipe, each wait bounded.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& args);
  // Another program; with `with_stderr` its error output comes through too.
  PeerProcess(std::string program, const std::vector<std::string>& args, bool with_stderr);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The next output line, or nothing after `limit` or at the end.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  int pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

// A loopback port that was free a moment ago.
std::uint16_t free_port();

// Two test engines in one process joined by one TLS connection over
// loopback: `server` is the accepted side, `client` the dialing one.
class ConnectedEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    server_engine.emplace(TestEngine::open(dir / "server"));
    client_engine.emplace(TestEngine::open(dir / "client"));
    listener.emplace(listen_loopback(io, *server_engine));
    const auto port = transport::listener_local_addr(*listener)->port();
    std::optional<transport::TransportResult<transport::TlsConnection>> s, c;
    spawn_into(io, accept_one(*listener), s);
    spawn_into(io, transport::connect_tls(client_engine->connector(), loopback(port)), c);
    run_all(io);
    ASSERT_TRUE(s && s->has_value() && c && c->has_value());
    server.emplace(std::move(**s));
    client.emplace(std::move(**c));
  }

  tarnuvo::testing::TempDir dir;
  asio::io_context io;
  std::optional<TestEngine> server_engine;
  std::optional<TestEngine> client_engine;
  std::optional<transport::TransportListener> listener;
  std::optional<transport::TlsConnection> server;
  std::optional<transport::TlsConnection> client;
};

// A trust file with `count` verified entries of made-up keys.
void write_full_trust_file(const std::filesystem::path& path, std::size_t count);

}  // namespace tarnuvo::connections::testing
