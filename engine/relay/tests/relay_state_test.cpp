// Relay configuration: the stored row and memory agree after every command,
// the listener is asked to move only when needed, disabling ends the server
// side, and the configuration and saved relays come back after a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "relay_fixture.hpp"
#include "tarnuvo/async/channel.hpp"
#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/relay/relay_view.hpp"
#include "tarnuvo/runtime/engine_thread.hpp"
#include "tarnuvo/storage/relay.hpp"

namespace tarnuvo::relay::state_test {

using namespace std::chrono_literals;
using state::DashboardErrorCode;
using testing::device;

// Answers every listener port request with `port` and `conflict`.
class FakeListener {
 public:
  // The sender goes into the context before the thread starts, which is fine because the channel
  // holds up to 4 requests until the loop receives them. The loop ends when receive_blocking comes
  // back empty, so after 10 s without a request nothing answers any more.
  FakeListener(state::EngineContext& context, std::uint16_t port, bool conflict) : context_(context) {
    auto channel = async::make_channel<runtime::ListenerPortRequest>(4);
    context.listener_port_requests.set(
        std::make_shared<state::ListenerPortRequestSender>(state::ListenerPortRequestSender{channel.sender}));
    thread_ = std::thread([this, receiver = std::move(channel.receiver), port, conflict]() mutable {
      while (auto request = receiver.receive_blocking(10s)) {
        // A request without a port is recorded as 0. The commands refuse 0 as a fixed port, so the
        // two cannot be confused in requested().
        requested_.push_back(request->requested_port.value_or(0));
        request->reply.send(runtime::ListenerPortReply{true, port, conflict, {}});
      }
    });
  }
  ~FakeListener() {
    // The sender is withdrawn before the join, because the thread keeps receiving until its
    // channel yields nothing. The join itself cannot be left out: destroying a std::thread that is
    // still joinable ends the process.
    context_.listener_port_requests.set(nullptr);
    thread_.join();
  }
  // Read after the command returned: the reply was sent after the push.
  std::vector<std::uint16_t> requested() const { return requested_; }

 private:
  state::EngineContext& context_;
  // Written by thread_ and read by the test thread without a lock. The reply orders the two, so
  // requested() must not be called while a command is still running.
  std::vector<std::uint16_t> requested_;
  std::thread thread_;
};

// Lets a test compare three views of one command: the row read back through SQL, the relay state
// in memory and the lines that were written.
class RelayConfiguration : public testing::RelayContextTest {
 protected:
  // Gives the columns joined by "|", such as "1|40111|" followed by the code, or "" while no row
  // exists. ifnull turns an automatic port into the word null, so it cannot be mistaken for an
  // empty column.
  std::string stored_row() {
    return sqlite_readback("SELECT enabled, ifnull(fixed_port, 'null'), join_code FROM relay_server_config");
  }
  // Both triggers are needed: the row may be written by an insert or by an update, and either must
  // fail. Reading is not affected, so stored_row() still shows what was there before.
  void refuse_config_writes() {
    sqlite_readback(
        "CREATE TRIGGER refuse_insert BEFORE INSERT ON relay_server_config BEGIN SELECT RAISE(ABORT, 'refused'); END;"
        "CREATE TRIGGER refuse_update BEFORE UPDATE ON relay_server_config BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  // Matches any part of a single line, so a test can name just the fields it cares about. Text
  // spread over two lines is not found.
  bool lines_mention(const std::string& text) {
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(RelayConfiguration, PortZeroAndMissingRelayStateChangeNothing) {
  // Port 0 has to be refused before anything is generated or stored, which is why both the row and
  // the join code are expected to be empty afterwards.
  auto refused = configure_relay(*context_, true, std::uint16_t{0});
  EXPECT_EQ(refused.error, DashboardErrorCode::relay_invalid_port);
  EXPECT_EQ(stored_row(), "");
  EXPECT_EQ(join_code(), "");

  // A context built without relay state must make both commands return an error instead of
  // reaching through the null pointer.
  auto bare = make_context(nullptr);
  EXPECT_EQ(configure_relay(*bare, true, std::nullopt).error, DashboardErrorCode::relay_unavailable);
  EXPECT_EQ(regenerate_join_code(*bare).error, DashboardErrorCode::relay_unavailable);
  EXPECT_EQ(stored_row(), "");
}

TEST_F(RelayConfiguration, DisablingWithoutACodeStoresANewOne) {
  // The relay starts out disabled and without a code, so this command changes no setting. It still
  // has to create a code and store the row.
  auto result = configure_relay(*context_, false, std::nullopt);
  EXPECT_FALSE(result.error);
  const std::string code = join_code();
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(stored_row(), "0|null|" + code);
  EXPECT_TRUE(lines_mention("RELAY_SRV state=disabled fixed_port=none actual_port=40123 conflict=false "
                            "addrs=lan:0,hotspot:0,vpn:0"));
  EXPECT_FALSE(lines_mention(code)) << "the join code never reaches a line";
  EXPECT_FALSE(result.snapshot.relay.enabled);
  EXPECT_EQ(context_->advertisement_revision.load(), 0u) << "still disabled, same port";
}

TEST_F(RelayConfiguration, FixedPortHeldElsewhereReportsConflictAndActualPort) {
  // The listener is asked for 40111 but answers 40200 with a conflict, so the wanted port and the
  // actual port differ for the rest of the test.
  FakeListener listener(*context_, 40200, true);
  auto result = configure_relay(*context_, true, std::uint16_t{40111});
  EXPECT_FALSE(result.error);
  EXPECT_EQ(listener.requested(), std::vector<std::uint16_t>{40111});
  EXPECT_TRUE(context_->relay->server.with([](const RelayServerState& s) { return s.port_conflict; }));
  EXPECT_TRUE(lines_mention("RELAY_SRV state=enabled fixed_port=40111 actual_port=40200 conflict=true"));
  // Enabling the relay and moving from 40123 to 40200 happen in one command and raise the revision
  // once, not twice.
  EXPECT_EQ(context_->advertisement_revision.load(), 1u);
  // The row keeps the port that was asked for, 40111, and not the 40200 the listener ended up on.
  EXPECT_EQ(stored_row(), "1|40111|" + join_code());
  EXPECT_EQ(relay_capabilities(*context_).back(), "relay-v1");

  // Switching to automatic clears the conflict and never moves the listener.
  configure_relay(*context_, true, std::nullopt);
  EXPECT_EQ(listener.requested().size(), 1u);
  EXPECT_FALSE(context_->relay->server.with([](const RelayServerState& s) { return s.port_conflict; }));
}

TEST_F(RelayConfiguration, SameFixedPortAsTheListenerSendsNoRequest) {
  FakeListener listener(*context_, 40123, false);
  configure_relay(*context_, true, std::uint16_t{40123});  // was automatic: asks once
  EXPECT_EQ(listener.requested().size(), 1u);
  // The first command's reply left the flag false, so it is set by hand here. The next command
  // repeats the same setting, sends no request and gets no reply, and so has nothing to overwrite
  // the flag with.
  context_->relay->server.with([](RelayServerState& s) { s.port_conflict = true; });
  configure_relay(*context_, true, std::uint16_t{40123});
  EXPECT_EQ(listener.requested().size(), 1u);
  EXPECT_TRUE(context_->relay->server.with([](const RelayServerState& s) { return s.port_conflict; }))
      << "left as it was";
}

TEST_F(RelayConfiguration, NoListenerAnswerKeepsThePort) {
  // No FakeListener is installed, so nobody can answer. The command still succeeds: 40555 is
  // stored as the wish, while the actual port stays 40123 and no conflict is reported.
  auto result = configure_relay(*context_, true, std::uint16_t{40555});
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(lines_mention("fixed_port=40555 actual_port=40123 conflict=false"));
  EXPECT_EQ(stored_row(), "1|40555|" + join_code());
}

TEST_F(RelayConfiguration, DisablingDropsTunnelsAndSignalsClients) {
  configure_relay(*context_, true, std::nullopt);
  auto disconnect = std::make_shared<async::WakeSignal>();
  // The ticket is taken before the relay is disabled, so the signal raised by that command comes
  // after it and shows up in raised().
  const auto ticket = disconnect->listen();
  context_->relay->server.with([&](RelayServerState& s) {
    s.online_clients[device(5)] = OnlineRelayClient{device(5), "Client", "linux", {}, 3, disconnect, nullptr};
    // Null entries are enough here, since the test looks at whether the maps are emptied.
    // Disabling must therefore cope with null pointers in all three.
    s.tunnels["0badcafe"] = nullptr;
    s.local_waiters["0badcafe"] = nullptr;
    s.tokens[device(6)] = nullptr;
  });
  EXPECT_FALSE(relay_capabilities(*context_).empty());
  configure_relay(*context_, false, std::nullopt);
  EXPECT_TRUE(ticket.raised());
  context_->relay->server.with([&](const RelayServerState& s) {
    EXPECT_TRUE(s.tunnels.empty() && s.local_waiters.empty() && s.tokens.empty());
    ASSERT_EQ(s.online_clients.size(), 1u) << "the entry stays until its session ends";
    // The entry has given up its signal, so a later disable finds nothing left to raise for this
    // client.
    EXPECT_EQ(s.online_clients.begin()->second.disconnect, nullptr);
  });
  EXPECT_NE(relay_capabilities(*context_).back(), "relay-v1");
  // One step for enabling and one for disabling.
  EXPECT_EQ(context_->advertisement_revision.load(), 2u);
}

TEST_F(RelayConfiguration, StorageFailureKeepsRowAndMemoryEqual) {
  configure_relay(*context_, true, std::nullopt);
  const std::string code = join_code();
  const std::string row = stored_row();
  // Refusal starts only now, because the first command had to store the row and the code that the
  // checks below compare with.
  refuse_config_writes();
  EXPECT_EQ(regenerate_join_code(*context_).error, DashboardErrorCode::relay_unavailable);
  EXPECT_EQ(join_code(), code) << "a code that was not stored is not in force";
  // The refused command changes both the enabled setting and the port, so a change applied to
  // memory before the write failed would show in either field.
  EXPECT_EQ(configure_relay(*context_, false, std::uint16_t{40999}).error, DashboardErrorCode::relay_unavailable);
  EXPECT_TRUE(context_->relay->server.with([](const RelayServerState& s) { return s.enabled && !s.fixed_port; }));
  EXPECT_EQ(stored_row(), row);
}

TEST_F(RelayConfiguration, RegenerateReplacesTheStoredCode) {
  configure_relay(*context_, true, std::nullopt);
  const std::string first = join_code();
  auto result = regenerate_join_code(*context_);
  EXPECT_FALSE(result.error);
  EXPECT_NE(join_code(), first);
  // Only the code is replaced; the enabled setting and the automatic port stay as the earlier
  // command stored them.
  EXPECT_EQ(stored_row(), "1|null|" + join_code());
  EXPECT_TRUE(lines_mention("RELAY_SRV join_code_regenerated"));
  EXPECT_FALSE(lines_mention(join_code()));
}

TEST_F(RelayConfiguration, ConfigurationAndSavedRelaysSurviveARestart) {
  configure_relay(*context_, true, std::uint16_t{40321});
  const std::string code = join_code();
  database_->with([&](storage::Connection& connection) {
    const storage::SavedRelayRecord rows[] = {
        {device(1), "Office", {"192.168.1.10:40000", "nonsense"}, 400},
        {device(2), "Broken", {"host:1", "also bad"}, 300},  // no usable address: no session
        {device(3), "Cellar", {"[fd00::3]:40000"}, 200},
        {device(4), "Attic", {"10.0.0.4:40000"}, 100},
    };
    // A failing ASSERT leaves just this lambda, not the test. The row count below catches a record
    // that was not stored.
    for (const auto& row : rows) ASSERT_TRUE(storage::upsert_saved_relay(connection, row));
  });
  EXPECT_EQ(sqlite_readback("SELECT count(*) FROM saved_relays"), "4");

  // The new context starts with fresh relay state, so the setting, the code and the sessions
  // checked below can only have come from the database.
  auto restarted = make_context(relay_state_new());
  const auto fixed = database_->with([](storage::Connection& c) { return load_relay_server_config(c); });
  EXPECT_EQ(fixed, std::optional<std::uint16_t>(40321));
  // The stored wish is 40321, but the start is told that the listener is on 40400 with a conflict.
  // Both facts must end up side by side, in fixed_port and port_conflict.
  start_relay_services(restarted, 40400, true);
  restarted->relay->server.with([&](const RelayServerState& s) {
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.fixed_port, std::optional<std::uint16_t>(40321));
    EXPECT_TRUE(s.port_conflict);
    EXPECT_EQ(s.join_code, code);
  });
  restarted->relay->clients.with([&](const RelayClientState& c) {
    ASSERT_EQ(c.sessions.size(), 3u);
    EXPECT_FALSE(c.sessions.contains(device(2)));
    const SavedRelaySession& office = c.sessions.at(device(1));
    // The unusable text "nonsense" is dropped without costing the relay its good address.
    EXPECT_EQ(office.addresses, std::vector{testing::address("192.168.1.10:40000")});
    EXPECT_EQ(office.name, "Office");
    EXPECT_FALSE(office.connected);
    EXPECT_TRUE(office.wake && office.stop);
    // One generation for each session created: four rows are stored, and the one without a usable
    // address takes no number.
    EXPECT_EQ(c.session_generation, 3u);
  });
  // The line written at start goes straight from actual_port to addrs; the conflict field seen
  // after a configure command is absent here.
  EXPECT_TRUE(lines_mention("RELAY_SRV state=enabled fixed_port=40321 actual_port=40400 addrs="));
  const auto section = build_relay_snapshot(*restarted);
  ASSERT_EQ(section.saved_relays.size(), 3u);
  EXPECT_EQ(section.saved_relays[0].relay_id, to_hex(device(1)));
  EXPECT_FALSE(section.saved_relays[0].connected);
}

// Configure and regenerate from several threads: afterwards the stored row
// and memory hold the same code and setting.
TEST_F(RelayConfiguration, ConcurrentCommandsLeaveRowAndMemoryEqual) {
  // Creates the row and a first code before the threads start, so every later command works on an
  // existing configuration.
  configure_relay(*context_, false, std::nullopt);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 15; ++i) {
        // Neighbouring threads do opposite things for the same i. Thread 0 regenerates on even i
        // and configures on odd i, disabling at 3 and 9 and enabling at 1, 5, 7, 11 and 13.
        if ((i + t) % 2 == 0) {
          regenerate_join_code(*context_);
        } else {
          configure_relay(*context_, (i % 3) != 0, std::nullopt);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Both values are taken in one call, so they belong to the same moment. If storing and updating
  // memory could interleave between two commands, the row could end up with one command's result
  // and memory with the other's.
  const auto [enabled, code] =
      context_->relay->server.with([](const RelayServerState& s) { return std::pair(s.enabled, s.join_code); });
  EXPECT_EQ(stored_row(), std::string(enabled ? "1" : "0") + "|null|" + code);
}

}  // namespace tarnuvo::relay::state_test

namespace tarnuvo::relay::state_test {

TEST_F(RelayConfiguration, AuthorizedClientsAreReadAgainOnlyAfterAChange) {
  context_->relay->server.with([&](RelayServerState& s) {
    s.online_clients[device(8)] = OnlineRelayClient{device(8), "Online", "android", {}, 1, nullptr, nullptr};
  });
  // More than a check: this snapshot reads the still empty table and keeps the result, which is
  // why the rows stored next stay unseen at first.
  EXPECT_TRUE(build_relay_snapshot(*context_).authorized_clients.empty());
  database_->with([&](storage::Connection& connection) {
    ASSERT_TRUE(storage::upsert_relay_authorized_client(connection, {device(8), "Online", "android", 10, 20}));
    ASSERT_TRUE(storage::upsert_relay_authorized_client(connection, {device(9), "Away", "IOS", 10, 30}));
  });
  EXPECT_TRUE(build_relay_snapshot(*context_).authorized_clients.empty()) << "kept until a change is noted";
  note_authorized_clients_changed(*context_->relay);
  const auto section = build_relay_snapshot(*context_);
  ASSERT_EQ(section.authorized_clients.size(), 2u);
  EXPECT_EQ(section.authorized_clients[0].device_id, to_hex(device(9)));  // most recently seen first
  EXPECT_FALSE(section.authorized_clients[0].online);
  EXPECT_EQ(section.authorized_clients[0].platform, "iPhone / iPad");
  // The flag comes from matching the stored row with online_clients by device id: device(8) is in
  // that map, device(9) is not.
  EXPECT_TRUE(section.authorized_clients[1].online);
  ASSERT_EQ(section.online_clients.size(), 1u);
  EXPECT_EQ(section.online_clients[0].platform, "Android");
}

}  // namespace tarnuvo::relay::state_test
