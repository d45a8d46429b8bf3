/*
 * Gives relay tests ready-made ids, addresses and an engine context, plus ways to look at results
 * from outside. SetUp opens the database and trust store first, because make_context hands both to
 * the context it builds; calling it again gives a second context over the same two stores with its
 * own relay state. The process-wide engine state is reached under its lock, and revision and lines
 * return copies that outlive it. SetUp leaves the revision alone, so compare it with a value read
 * earlier in the test.
 */
#pragma once
// An engine context with a real database in a temporary folder, an empty
// trust store and a relay state; the process-wide engine state is emptied
// of devices, relay section and lines before every test.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/relay/relay_state.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::relay::testing {

// Ids with the same fill differ in their first byte alone: device(0x01) is 01 followed by
// thirty-one bytes of 20.
inline Bytes32 device(std::uint8_t first, std::uint8_t fill = 0x20) {
  Bytes32 id{};
  id.fill(fill);
  id[0] = first;
  return id;
}

// A text that does not parse marks the test failed but lets it run on with a default address.
inline identity::SocketAddress address(const std::string& text) {
  auto parsed = identity::SocketAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(identity::SocketAddress{});
}

class RelayContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connection = storage::open_database(database_path());
    ASSERT_TRUE(connection) << connection.error().describe();
    database_ = std::make_shared<storage::SharedConnection>(std::move(*connection));
    trust_ = std::make_shared<identity::SharedTrustStore>(identity::TrustStore{dir_ / "peer.trust", {}});
    context_ = make_context(relay_state_new());
    {
      // The inner block gives the lock back before the test body runs.
      auto state = state::lock_engine_state();
      state->devices.clear();
      state->relay_device_keys.clear();
      state->fallback_device_texts.clear();
      state->auto_receive_rules.clear();
      state->diagnostic_lines.clear();
      state->relay = {};
    }
  }

  std::shared_ptr<state::EngineContext> make_context(std::shared_ptr<RelayState> relay, bool prefer_relay = false) {
    state::EngineContextSetup setup;
    setup.initial_display_name = "This PC";
    setup.initial_listener_port = 40123;
    setup.local_discovery_id = local_discovery_id();
    setup.database = database_;
    setup.trust_store = trust_;
    setup.relay = std::move(relay);
    setup.prefer_relay = prefer_relay;
    return std::make_shared<state::EngineContext>(std::move(setup));
  }

  static std::array<std::uint8_t, 16> local_discovery_id() {
    std::array<std::uint8_t, 16> id{};
    id.fill(0xee);
    return id;
  }
  static Bytes32 local_device() {
    Bytes32 id{};
    id.fill(0xee);
    return id;
  }

  std::filesystem::path database_path() const { return dir_ / "tarnuvo.sqlite3"; }

  // One query through the sqlite3 program, as a reader outside the engine.
  std::string sqlite_readback(const std::string& query) const {
    // The shell sees the query inside double quotes, so it may hold single quotes but no double
    // quote, dollar sign or backtick.
    const std::string command = "sqlite3 -separator '|' '" + database_path().string() + "' \"" + query + "\"";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "<no sqlite3>";
    std::string out;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::uint64_t revision() { return state::lock_engine_state()->revision; }
  std::vector<std::string> lines() { return state::lock_engine_state()->diagnostic_lines; }
  std::string join_code() {
    return context_->relay->server.with([](const RelayServerState& s) { return s.join_code; });
  }

  // Declared first and so destroyed last, after the members that use files in the folder.
  tarnuvo::testing::TempDir dir_;
  std::shared_ptr<storage::SharedConnection> database_;
  std::shared_ptr<identity::SharedTrustStore> trust_;
  std::shared_ptr<state::EngineContext> context_;
};

}  // namespace tarnuvo::relay::testing
