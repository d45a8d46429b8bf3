#pragma once
// Two engines for the outgoing connection and pairing tests: a listening
// engine (the peer) and a client engine with a context and a runtime of its
// own on the system timers, the route table and database of which the tests
// fill and read.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "listener_support.hpp"
#include "tarnuvo/async/async.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/route_table.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::connections::testing {

class TwoEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_test_clock()->advance(std::chrono::seconds(61));
    clear_diagnostic_lines();
    server.emplace(dir.path() / "server", std::nullopt, nullptr, env);
    client = std::make_shared<TestEngine>(TestEngine::open(dir.path() / "client"));
    auto started = async::Runtime::start();
    ASSERT_TRUE(started);
    client_runtime = std::move(*started);
    context = client_context(false);
  }
  void TearDown() override {
    client_runtime->shutdown();
    server.reset();
  }

  // The client engine's context, its runtime handed over.
  std::shared_ptr<state::EngineContext> client_context(bool relay_only) {
    state::EngineContextSetup setup;
    setup.local_device_id = encode_id_hex(client->identity.device_id());
    setup.initial_display_name = "Client";
    setup.support_directory = client->dir;
    setup.identity = std::make_shared<const identity::DeviceIdentity>(client->identity);
    setup.tls_certificate = std::make_shared<const transport::TlsCredential>(client->credential);
    setup.database = client->database;
    setup.trust_store = client->trust;
    setup.prefer_relay = relay_only;
    setup.env = env;
    auto made = std::make_shared<state::EngineContext>(std::move(setup));
    made->runtime_handle.set(std::make_shared<const async::RuntimeHandle>(client_runtime->handle()));
    return made;
  }

  identity::SocketAddress server_address() const {
    return identity::SocketAddress::v4({127, 0, 0, 1}, server->port());
  }
  Bytes32 server_id() const { return server->engine.identity.device_id(); }

  void put_route(const std::string& key, state::RouteEntry entry) {
    context->paired_devices.with([&](auto& routes) { routes.insert_or_assign(key, std::move(entry)); });
    state::notify_route_change(*context);
  }
  std::optional<state::RouteEntry> route_of(const std::string& key) {
    return context->paired_devices.with([&](auto& routes) -> std::optional<state::RouteEntry> {
      const auto it = routes.find(key);
      if (it == routes.end()) return std::nullopt;
      return it->second;
    });
  }

  // Output of the sqlite3 program over the client's database.
  std::string sql(const std::string& query) {
    auto run = tarnuvo::testing::run_command("sqlite3 " +
                                             tarnuvo::testing::shell_quote((client->dir / storage::kDatabaseFileName).string()) +
                                             " " + tarnuvo::testing::shell_quote(query));
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return run.output;
  }

  // The services of both engines' environment.
  runtime::EngineServices& services() { return *env->services; }

  tarnuvo::testing::TempDir dir;
  std::shared_ptr<state::EngineEnv> env = runtime::testing::services_env(shared_test_clock());
  std::optional<ListeningEngine> server;
  std::shared_ptr<TestEngine> client;
  std::unique_ptr<async::Runtime> client_runtime;
  std::shared_ptr<state::EngineContext> context;
};

}  // namespace tarnuvo::connections::testing
