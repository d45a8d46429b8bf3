/*
 * Runs the whole outgoing connection from the client engine, from route lookup through direct or
 * relayed dial to authentication, and checks its result against the lines it logs. A test fills
 * the route table, shortens the timings, and where it needs a certain delay or failure passes its
 * own dials in the options. A fake dial that is to succeed still makes a real TLS connection to
 * the listening engine, so authentication sees a real peer. Probes count the dials, and the
 * diagnostic lines serve as the trace of attempts, stages and codes. Dials run on the client's
 * runtime while the test thread reads, so what they share is atomic or locked.
 */
#include "tarnuvo/connections/routes.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "outgoing_support.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/storage/devices.hpp"

namespace tarnuvo::connections {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using identity::SocketAddress;
using state::RouteEntry;
using state::RouteIdentity;
using state::RelayRoute;

using Connected = Result<AuthenticatedConnection, StageError>;

// What a fake dial saw.
struct DialProbe {
  std::atomic<int> direct_calls{0};
  std::atomic<int> relay_calls{0};
  std::atomic<bool> direct_abandoned{false};
};

// Marks the probe when the dial's frame goes before it finished.
struct AbandonMark {
  // A plain pointer, so the probe has to outlive the dial's frame; the shared pointers held by the
  // test and by the dial function see to that.
  DialProbe* probe;
  bool finished = false;
  // Runs too when the frame is destroyed while suspended in its wait, and that is how a cancelled
  // dial is noticed without any code of its own after the wait.
  ~AbandonMark() {
    if (!finished) probe->direct_abandoned = true;
  }
};

// A direct dial that waits `delay`, then either dials for real or fails.
DirectDial delayed_direct(std::shared_ptr<DialProbe> probe, std::chrono::milliseconds delay, bool succeed) {
  return [probe, delay, succeed](async::TaskScope scope, std::vector<SocketAddress> candidates,
                                 transport::TransportConnector settings)
             -> asio::awaitable<Result<transport::TlsConnection, DialFailure>> {
    // Counted before the wait, so a dial that is abandoned later still counts as one call.
    ++probe->direct_calls;
    AbandonMark mark{probe.get()};
    auto pause = async::sleep_for(scope.runtime().timers(), delay);
    co_await std::move(pause);
    // Set before the outcome is chosen, so a planned failure does not look abandoned. The real
    // dial below is no longer watched by the mark.
    mark.finished = true;
    if (!succeed) {
      DialFailure failure;
      failure.code = "connection.peer_unreachable";
      // The attempt codes reappear after "causes=" in the retry line, where the tests look for
      // them.
      failure.attempt_codes = "c1=refused";
      failure.refused = true;
      co_return fail(std::move(failure));
    }
    auto dial = dial_candidates(scope, std::move(candidates), std::move(settings));
    co_return co_await std::move(dial);
  };
}

// A relay dial that waits `delay`, then reaches the listening engine over
// loopback (this device's own relay service, "local") or fails with `code`.
RelayDial delayed_relay(std::shared_ptr<DialProbe> probe, std::shared_ptr<TestEngine> client, std::uint16_t port,
                        std::chrono::milliseconds delay, std::optional<std::string> code) {
  return [=](std::shared_ptr<state::EngineContext> context, transport::TransportConnector,
             RouteEntry) -> asio::awaitable<Result<runtime::RelayConnection, StageError>> {
    ++probe->relay_calls;
    // A relay dial gets no task scope, so the timers come from the context, whose runtime handle
    // must be set before the connection starts.
    const async::Timers timers = (*context->runtime_handle.get()).timers();
    auto pause = async::sleep_for(timers, delay);
    co_await std::move(pause);
    // The failure comes after the delay, with stage "relay", just as a relay that was tried and
    // refused would end.
    if (code) co_return fail(stage_error_with_code("relay", *code));
    // The route entry passed in is ignored: the listening engine answers whatever device the route
    // names. The test of the wrong device relies on this.
    auto dial = tls_from("127.0.0.1", port, client->connector());
    auto reached = co_await std::move(dial);
    if (!reached) co_return fail(stage_error_with_code("relay", std::string(reached.error().code())));
    // "local" is the relay name that the RELAY_ROUTE lines show as relay=local.
    co_return runtime::RelayConnection{std::move(*reached), "local"};
  };
}

class OutgoingConnection : public TwoEngines {
 protected:
  // Runs the whole operation on the client's runtime; none when it did not
  // end within 30 s.
  std::optional<Connected> connect(std::string target_key, RouteOptions options,
                                   std::shared_ptr<state::EngineContext> on = nullptr) {
    // Tests that need another context, such as the relay-only one, pass it in; the others use the
    // fixture's.
    if (!on) on = context;
    auto settings = client->connector();
    auto task = client_runtime->handle().spawn(
        [on, settings, target_key, options](async::TaskScope scope) -> asio::awaitable<std::optional<Connected>> {
          auto run = connect_and_authenticate(scope, on, settings, "t-1", target_key, options);
          auto result = co_await std::move(run);
          co_return std::optional<Connected>(std::move(result));
        },
        "connect");
    auto ended = task.wait(30s);
    // The lines logged so far are added as failures, so a connection that hangs shows how far it
    // came.
    if (!ended || !*ended) {
      for (const auto& line : state::dashboard_snapshot().diagnostic_lines) ADD_FAILURE() << line;
      return std::nullopt;
    }
    return std::move(**ended);
  }

  // Short timings for tests that fail or retry. With no route at all, four lookups of 40 ms and
  // pauses of 10, 20 and 30 ms come to about 220 ms.
  static RouteOptions quick() {
    RouteOptions options;
    options.timings.lookup_limit = 40ms;
    options.timings.pauses = {10ms, 20ms, 30ms};
    return options;
  }

  std::vector<std::string> lines_with(std::string_view text) {
    std::vector<std::string> found;
    for (const auto& line : state::dashboard_snapshot().diagnostic_lines) {
      // Cuts off the first two words of the line, which differ from run to run, by taking what
      // follows the second space: "a b SEND x" becomes "SEND x".
      if (line.find(text) != std::string::npos) found.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
    }
    return found;
  }

  // Names a device other than the listening engine, for routes that lead to the wrong one.
  Bytes32 other_id() const {
    Bytes32 id{};
    id.fill(0x42);
    return id;
  }
};

TEST_F(OutgoingConnection, MissingTargetIsLookedUpFourTimes) {
  std::atomic<int> withdrawn{0};
  // Nothing is dialed without a route, so there is no refused address to withdraw and the count
  // has to stay 0.
  services().withdraw_refused_route = [&](auto&, std::string_view, const auto&, std::string_view) {
    ++withdrawn;
  };
  auto result = connect("nowhere", quick());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), stage_error("route_lookup", "connection.peer_unavailable"));
  std::vector<std::string> expected;
  // The fourth attempt logs an initial_retry line as well, although no further attempt follows it.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    expected.push_back("SEND initial_retry transfer_id=t-1 attempt=" + std::to_string(attempt) +
                       " stage=route_lookup code=connection.peer_unavailable");
  }
  EXPECT_EQ(lines_with("SEND "), expected);
  EXPECT_EQ(withdrawn.load(), 0);
}

TEST_F(OutgoingConnection, RouteAddedDuringTheLookupIsUsedAtOnce) {
  RouteOptions options;  // the full 5 s lookup
  std::thread writer([&] {
    std::this_thread::sleep_for(300ms);
    // Stores the entry and then signals the route change, so the lookup that is already waiting
    // can see it.
    put_route("late", RouteEntry{.addresses = {server_address()}});
  });
  const auto started = std::chrono::steady_clock::now();
  auto result = connect("late", options);
  // Joined before the first ASSERT, because a failing one returns from the test and destroying a
  // thread that is still joinable ends the process.
  writer.join();
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << (*result).error().code();
  // The entry arrives after 0.3 s. A lookup that sat out its 5 s would break the 3 s bound, which
  // still leaves room for a real handshake.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ((*result)->outcome.peer.device_id, server_id());
  EXPECT_FALSE((*result)->via_relay());
  // attempt=1 in both lines shows that the late route served the first attempt and no retry was
  // spent.
  EXPECT_EQ(lines_with("SEND "),
            (std::vector<std::string>{
                "SEND route_lookup transfer_id=t-1 target_id=late attempt=1 candidates=" + server_address().to_string(),
                "SEND authentication_started transfer_id=t-1 attempt=1 actual_peer=" + server_address().to_string() +
                    " via_relay=false"}));
}

// Attempt 1 times out on every candidate; attempt 2 finds the addresses in
// another order (the dial reordered them) and dials again; attempt 3 finds
// attempt 2's list unchanged and stops without dialing.
TEST_F(OutgoingConnection, StopRuleEndsWhenTheSameCandidatesTimedOutAgain) {
  const std::vector first{SocketAddress::v4({192, 0, 2, 1}, 1000), SocketAddress::v4({192, 0, 2, 2}, 1000)};
  // The same two addresses, but comparing vectors takes order into account, so the stop rule sees
  // a changed list.
  const std::vector reordered{first[1], first[0]};
  put_route("silent", RouteEntry{.addresses = first});
  std::vector<std::vector<SocketAddress>> dialed;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::vector<SocketAddress>>> withdrawn;
  services().withdraw_refused_route = [&](auto&, std::string_view key, const auto& addresses,
                                                          std::string_view reason) {
    std::lock_guard lock(mutex);
    withdrawn.emplace_back(std::string(key) + "/" + std::string(reason), addresses);
  };
  RouteOptions options = quick();
  options.direct = [&](async::TaskScope, std::vector<SocketAddress> candidates,
                       transport::TransportConnector) -> asio::awaitable<Result<transport::TlsConnection, DialFailure>> {
    {
      // The inner block releases the lock before the route is changed below, so it isn't held
      // while the change is signalled.
      std::lock_guard lock(mutex);
      dialed.push_back(candidates);
    }
    // Just the first dial rewrites the entry. The second leaves it alone, and so attempt 3 finds
    // the list that attempt 2 dialed.
    if (candidates == first) put_route("silent", RouteEntry{.addresses = reordered});
    DialFailure failure;
    failure.code = "connection.peer_unreachable";
    failure.attempt_codes = "c1=timeout,c2=timeout";
    failure.refused = true;
    // Tells the caller that no candidate answered in time, the condition named in the stop line's
    // reason.
    failure.all_timed_out = true;
    co_return fail(std::move(failure));
  };
  auto result = connect("silent", options);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  // The third attempt has no dial of its own to report, so the error is still that of a failed
  // dial.
  EXPECT_EQ(result->error(), stage_error("connection", "connection.peer_unreachable"));
  EXPECT_EQ(dialed, (std::vector{first, reordered}));
  EXPECT_EQ(lines_with("initial_retry_stopped"),
            std::vector<std::string>{"SEND initial_retry_stopped transfer_id=t-1 attempt=3 reason=all_candidates_timed_out"});
  // One line for each of the two attempts that dialed; the stopped third adds no causes.
  EXPECT_EQ(lines_with("causes=").size(), 2u);
  EXPECT_EQ(lines_with("causes=").front(),
            "SEND initial_retry transfer_id=t-1 attempt=1 stage=connection code=connection.peer_unreachable "
            "causes=c1=timeout,c2=timeout");
  // Withdrawn once for the whole operation and not per attempt, with the list that was dialed
  // last.
  ASSERT_EQ(withdrawn.size(), 1u);
  EXPECT_EQ(withdrawn[0].first, "silent/send");
  EXPECT_EQ(withdrawn[0].second, reordered);
}

// The head start of the direct dial over a route with both kinds, durations
// scaled down: a head start of 3 s. The direct dial that should win still
// finishes a real TLS handshake inside it, so the margin is wide enough for a
// sanitized build on two busy cores; a slow direct dial is abandoned, so its
// long delay costs nothing.
TEST_F(OutgoingConnection, DirectDialHasAHeadStartOverTheRelay) {
  struct Case {
    const char* name;
    // Counted from the start of the direct dial itself, as relay_at is from the start of the relay
    // dial. A relay that begins at 3000 ms with 160 ms is therefore ready at about 3160 ms.
    std::chrono::milliseconds direct_at;
    bool direct_succeeds;
    std::chrono::milliseconds relay_at;
    std::optional<std::string> relay_code;
    bool relay_only;
    // expected
    std::optional<std::string> failure_code;  // none: connected
    bool via_relay;
    int relay_calls;
    int direct_calls;
    bool parallel_line;
    bool fallback_line;
    bool direct_abandoned;
  };
  // In the first case the relay would need 50 ms and the direct dial 120 ms, so the relay would
  // win an even race; that it isn't called shows the head start. In the second the relay starts
  // after 3 s and wins, and the direct dial is dropped. In the next two a failure at 80 ms brings
  // the relay in without waiting for the 3 s.
  const Case cases[] = {
      {"direct connects within the head start", 120ms, true, 50ms, {}, false, {}, false, 0, 1, false, false, false},
      {"relay wins while direct is slow", 30000ms, true, 160ms, {}, false, {}, true, 1, 1, true, false, true},
      {"direct fails early, relay then", 80ms, false, 50ms, {}, false, {}, true, 1, 1, false, true, false},
      {"direct fails early, relay fails", 80ms, false, 50ms, "relay.no_route", false, "relay.no_route", false, 1, 1,
       false, true, false},
      {"relay only never dials direct", 10ms, true, 50ms, {}, true, {}, true, 1, 0, false, false, false},
  };
  const RelayRoute relay_route{.target_device_id = server_id()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_diagnostic_lines();
    // Relay-only is set when a context is made, so that case needs a context of its own. The route
    // is therefore written to `on` directly; put_route would write to the fixture's context.
    auto on = c.relay_only ? client_context(true) : context;
    on->paired_devices.with([&](auto& routes) {
      routes["both"] = RouteEntry{.addresses = {server_address()}, .relay_routes = {relay_route}};
    });
    // A fresh probe for each case, so the counts start at zero and a late mark from an earlier
    // dial can't reach them.
    auto probe = std::make_shared<DialProbe>();
    RouteOptions options = quick();
    options.timings.direct_head_start = 3000ms;
    options.direct = delayed_direct(probe, c.direct_at, c.direct_succeeds);
    options.relay = delayed_relay(probe, client, server->port(), c.relay_at, c.relay_code);
    auto result = connect("both", options, on);
    ASSERT_TRUE(result);
    if (c.failure_code) {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().stage(), "relay");
      EXPECT_EQ(result->error().code(), *c.failure_code);
      // Stage and code are the relay's, while the cause c1=refused comes from the direct dial
      // before it. One call of each dial shows that this failure isn't retried, although the
      // timings allow more attempts.
      EXPECT_EQ(lines_with("causes=").back(),
                "SEND initial_retry transfer_id=t-1 attempt=1 stage=relay code=relay.no_route causes=c1=refused");
    } else {
      ASSERT_TRUE(*result) << result->error().code();
      EXPECT_EQ((*result)->via_relay(), c.via_relay);
      EXPECT_EQ((*result)->outcome.peer.device_id, server_id());
      EXPECT_EQ(lines_with("authentication_started").back().ends_with(c.via_relay ? "via_relay=true" : "via_relay=false"),
                true);
    }
    EXPECT_EQ(probe->relay_calls.load(), c.relay_calls);
    EXPECT_EQ(probe->direct_calls.load(), c.direct_calls);
    const std::string peer = state::short_device_id(to_hex(server_id()));
    EXPECT_EQ(lines_with("direct_slow_parallel_relay"),
              c.parallel_line ? std::vector<std::string>{"RELAY_ROUTE direct_slow_parallel_relay peer=" + peer + " relay=local"}
                              : std::vector<std::string>{});
    EXPECT_EQ(lines_with("direct_failed_fallback_relay"),
              c.fallback_line ? std::vector<std::string>{"RELAY_ROUTE direct_failed_fallback_relay peer=" + peer +
                                                         " direct_code=connection.peer_unreachable relay=local"}
                              : std::vector<std::string>{});
    // The losing dial's frame may be destroyed after the connection has been returned, so the mark
    // is polled for up to 2 s.
    EXPECT_TRUE(eventually([&] { return probe->direct_abandoned.load() == c.direct_abandoned; }, 2s));
  }
}

// A route that names another device than the one answering: a direct
// address is forgotten from the saved device, a relayed one never is.
TEST_F(OutgoingConnection, PeerNotAtAddressForgetsOnlyADirectAddress) {
  const SocketAddress elsewhere = SocketAddress::v4({192, 0, 2, 9}, 4000);
  for (const bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "relayed" : "direct");
    clear_diagnostic_lines();
    // The saved device still lists the address where the listening engine now answers, as if it
    // had moved. The second address shows that forgetting takes out one entry and not the row.
    storage::ManualDeviceRecord row{.device_id = other_id(),
                                    .addresses = {server_address().to_string(), elsewhere.to_string()},
                                    .display_name = "Moved",
                                    .origin = storage::ManualDeviceOrigin::added,
                                    .last_connected_at = 1};
    ASSERT_TRUE(client->database->with([&](auto& db) { return storage::upsert_manual_device(db, row); }));
    const std::string key = state::device_route_key(other_id());
    RouteEntry entry{.addresses = {server_address(), elsewhere}, .identity = RouteIdentity::device_id(other_id())};
    if (relayed) {
      // Without direct addresses the relay is the one way left. The row keeps both addresses, so a
      // wrong forgetting would show in the database.
      entry.addresses.clear();
      entry.relay_routes = {RelayRoute{.target_device_id = other_id()}};
    }
    put_route(key, entry);
    auto probe = std::make_shared<DialProbe>();
    RouteOptions options = quick();
    // Set in both passes, but the direct pass has no relay route in its entry.
    options.relay = delayed_relay(probe, client, server->port(), 0ms, std::nullopt);
    auto result = connect(key, options);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), stage_error("authentication", "identity.peer_not_at_address"));
    // A single line: the wrong device ends the operation at the first attempt, since trying again
    // would reach the same one.
    EXPECT_EQ(lines_with("stage=authentication").size(), 1u);
    const std::string prefix = state::device_id_prefix_hex(other_id());
    if (relayed) {
      EXPECT_TRUE(lines_with("PAIR address_forgotten").empty());
      // The entry is compared as a whole, so the relay route must have survived as well.
      EXPECT_EQ(route_of(key), entry);
      EXPECT_EQ(sql("SELECT addresses FROM manual_devices"), server_address().to_string() + "\n" + elsewhere.to_string() + "\n");
    } else {
      EXPECT_EQ(lines_with("PAIR address_forgotten"),
                std::vector<std::string>{"PAIR address_forgotten peer_id=" + prefix + " remaining=1"});
      // One of two addresses is left in the route table and in the row, matching remaining=1 in
      // the line.
      EXPECT_EQ(route_of(key)->addresses, std::vector{elsewhere});
      EXPECT_EQ(sql("SELECT addresses FROM manual_devices"), elsewhere.to_string() + "\n");
    }
    sql("DELETE FROM manual_devices");
  }
}

}  // namespace
}  // namespace tarnuvo::connections
