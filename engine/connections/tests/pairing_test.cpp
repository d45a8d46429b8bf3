/*
 * Pairs a client engine with a listening engine over loopback and checks what that leaves behind
 * in the database, the route table, the diagnostic lines and the device shown to the user. Some
 * tests run a real handshake, others call the saving and forgetting functions directly to reach
 * limits and merges quickly. Routes are put in under a key first, and the same key then goes to
 * the pairing call, so that the changes to that entry can be read back. Counts of diagnostic lines
 * depend on the lines having been cleared before the step under test. The last test makes no
 * handshake: it follows recovered sends from registration to the target chosen for them.
 */
#include "tarnuvo/connections/pairing.hpp"

#include "outgoing_support.hpp"
#include "tarnuvo/connections/paired_devices.hpp"
#include "tarnuvo/runtime/startup_recovery.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/storage/devices.hpp"

namespace tarnuvo::connections {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using identity::SocketAddress;
using state::RouteEntry;
using state::RouteIdentity;

class Pairing : public TwoEngines {
 protected:
  // Runs the handshake as a task on the client's runtime and blocks the test thread until it ends.
  // An empty optional means that it gave no result within 30 s; a present one holds the
  // handshake's own success or error, so callers check two layers.
  std::optional<Result<void, PairingError>> pair(std::string key, RouteEntry route, PairingMode mode) {
    auto on = context;
    // The task copies the context pointer, key, route and mode, so it needs nothing from this
    // frame if the wait gives up while it still runs.
    auto task = client_runtime->handle().spawn(
        [on, key, route, mode](async::TaskScope scope) -> asio::awaitable<std::optional<Result<void, PairingError>>> {
          auto run = pairing_handshake(scope, on, key, route, mode);
          auto result = co_await std::move(run);
          co_return std::optional<Result<void, PairingError>>(std::move(result));
        },
        "pair");
    auto ended = task.wait(30s);
    if (!ended || !*ended) return std::nullopt;
    return std::move(**ended);
  }

  // Makes the key of a typed address from the bytes of its text. The span just views those bytes,
  // so the text has to live until the call returns.
  static std::string manual_key(const std::string& text) {
    return state::fallback_device_key(
        "manual", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // An id of equal bytes, so different values of n give different devices: 0x33 reads as "3333..."
  // in hex.
  static Bytes32 made_id(std::uint8_t n) {
    Bytes32 id{};
    id.fill(n);
    return id;
  }
  std::string server_hex() const { return to_hex(server_id()); }
  std::string server_prefix() const { return state::device_id_prefix_hex(server_id()); }
};

TEST_F(Pairing, TypedAddressSavesTheDeviceThatAnswered) {
  const std::string typed = server_address().to_string();
  const std::string key = manual_key(typed);
  // The route names no identity, so the handshake has nobody to compare the answering device with.
  // The id saved below can therefore come just from the device that answered.
  put_route(key, RouteEntry{.addresses = {server_address()}});
  std::vector<runtime::PairedDeviceShown> shown;
  services().show_paired_device = [&](state::EngineContext&, const runtime::PairedDeviceShown& s) {
    shown.push_back(s);
  };
  ASSERT_TRUE(start_first_pairing(context, key, RouteEntry{.addresses = {server_address()}}));
  // The outcome of the pairing isn't in the return value above, so the test waits for the saved
  // line before it reads the database and the routes.
  ASSERT_TRUE(eventually([&] { return count_lines("PAIR saved peer_id=") == 1; }));
  EXPECT_EQ(count_lines("PAIR saved peer_id=" + server_prefix() + " addresses=1 evicted=0"), 1u);
  EXPECT_EQ(count_lines("PAIR handshake_failed"), 0u);

  // The sqlite3 program separates columns with "|" and ends a row with a newline. Its hex() gives
  // capitals, hence lower() to match the server's hex text.
  EXPECT_EQ(sql("SELECT lower(hex(device_id)), addresses, display_name, origin FROM manual_devices"),
            server_hex() + "|" + typed + "|" + server->engine.display_name + "|added\n");
  // One value is expected under two keys: the entry under the device's own key is new, and the
  // typed entry has gained the identity it lacked.
  const RouteEntry paired{.addresses = {server_address()}, .identity = RouteIdentity::device_id(server_id())};
  EXPECT_EQ(route_of(state::device_route_key(server_id())), paired);
  EXPECT_EQ(route_of(key), paired);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].given_key, key);
  EXPECT_EQ(shown[0].device_key, state::device_route_key(server_id()));
  EXPECT_EQ(shown[0].display_name, server->engine.display_name);
  // The handshake remembered nothing: the trust store is the save's alone.
  EXPECT_EQ(sql("SELECT count(*) FROM devices"), "0\n");
}

// The wrong device answers: a signed link saves and forgets nothing; a
// reconnect of a saved device forgets just the address that was reached.
TEST_F(Pairing, AnotherDeviceAnswering) {
  // An address from a range reserved for documentation, where no host should answer, so the
  // loopback address is the one that gets reached.
  const SocketAddress kept = SocketAddress::v4({192, 0, 2, 7}, 9);
  const Bytes32 saved = made_id(0x33);
  for (const PairingMode mode : {PairingMode::first, PairingMode::reconnect}) {
    SCOPED_TRACE(mode == PairingMode::first ? "signed link" : "reconnect");
    clear_diagnostic_lines();
    // The row exists in both modes, so the signed link has something it could wrongly change. The
    // origin is set to reverse to show below that forgetting an address leaves it as it was.
    storage::ManualDeviceRecord row{.device_id = saved,
                                    .addresses = {server_address().to_string(), kept.to_string()},
                                    .display_name = "Saved",
                                    .origin = storage::ManualDeviceOrigin::reverse,
                                    .last_connected_at = 5};
    ASSERT_TRUE(client->database->with([&](auto& db) { return storage::upsert_manual_device(db, row); }));
    // The signed link uses a fallback key, the reconnect the key made from the saved device's id;
    // the route behind them is the same.
    const std::string key =
        mode == PairingMode::first ? "fallback-" + std::string(32, 'a') : state::device_route_key(saved);
    const RouteEntry route{.addresses = {server_address(), kept}, .identity = RouteIdentity::device_id(saved)};
    put_route(key, route);
    auto result = pair(key, route, mode);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().code(), "identity.peer_not_at_address");
    // The pointer is null when the error holds another kind, so this has to stop the test before
    // the next line reads through it.
    ASSERT_NE(result->error().get<SessionError>(), nullptr);
    EXPECT_EQ(result->error().get<SessionError>()->kind, SessionErrorKind::peer_not_at_address);
    if (mode == PairingMode::first) {
      EXPECT_EQ(sql("SELECT addresses FROM manual_devices"), server_address().to_string() + "\n" + kept.to_string() + "\n");
      EXPECT_EQ(route_of(key), route);
      EXPECT_EQ(count_lines("PAIR address_forgotten"), 0u);
    } else {
      // Two addresses less the one that was reached leaves the kept one, in the row and in the
      // route entry alike, and the line says remaining=1.
      EXPECT_EQ(sql("SELECT addresses, origin FROM manual_devices"), kept.to_string() + "|reverse\n");
      EXPECT_EQ(route_of(key)->addresses, std::vector{kept});
      EXPECT_EQ(count_lines("PAIR address_forgotten peer_id=" + state::device_id_prefix_hex(saved) + " remaining=1"), 1u);
    }
    // The device that did answer must not be saved under its own id either.
    EXPECT_EQ(sql("SELECT count(*) FROM manual_devices WHERE device_id = " + std::string("x'") + server_hex() + "'"),
              "0\n");
    // The queries above have no WHERE, so rows left over could show up in the next pass.
    sql("DELETE FROM manual_devices");
  }
  // The task bodies name the mode in their line.
  clear_diagnostic_lines();
  // Both tasks get this route as an argument; neither key has an entry in the route table, and the
  // saved row is gone by now.
  const RouteEntry wrong{.addresses = {server_address()}, .identity = RouteIdentity::device_id(saved)};
  for (const bool reconnect : {false, true}) {
    auto on = context;
    auto body = [on, wrong, reconnect](async::TaskScope scope) {
      return reconnect ? reconnect_pairing_task(scope, on, "k-re", wrong) : first_pairing_task(scope, on, "k-first", wrong);
    };
    // Waiting for each task in turn makes sure that its line is written before the counts below.
    ASSERT_TRUE(client_runtime->handle().spawn(body, "pairing").wait(30s));
  }
  EXPECT_EQ(count_lines("PAIR handshake_failed target_id=k-first code=identity.peer_not_at_address"), 1u);
  EXPECT_EQ(count_lines("PAIR reconnect_handshake_failed target_id=k-re code=identity.peer_not_at_address"), 1u);
}

// 32 added devices stored, the 33rd paired: the oldest is evicted from the
// database, the route table and the device list.
TEST_F(Pairing, ThirtyThirdAddedDeviceEvictsTheOldest) {
  std::vector<runtime::PairedDeviceShown> shown;
  services().show_paired_device = [&](state::EngineContext&, const runtime::PairedDeviceShown& s) {
    shown.push_back(s);
  };
  for (std::uint8_t n = 1; n <= 32; ++n) {
    // One second between the saves gives them different times, which makes device 1 clearly the
    // oldest.
    shared_test_clock()->advance(1s);
    save_paired_device(*context, "k", made_id(n), "Device", "Linux", SocketAddress::v4({192, 0, 2, n}, 7000),
                       PairingSource::added);
  }
  // None of the 32 saves evicted a device, so the limit isn't reached before the pairing below.
  EXPECT_EQ(count_lines("evicted=0"), 32u);
  ASSERT_TRUE(route_of(state::device_route_key(made_id(1))));
  shared_test_clock()->advance(1s);
  auto result = pair(manual_key("typed"), RouteEntry{.addresses = {server_address()}}, PairingMode::first);
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().code();
  EXPECT_EQ(count_lines("PAIR saved peer_id=" + server_prefix() + " addresses=1 evicted=1"), 1u);
  // 32 stored, one paired and one evicted gives 32 again. The count doesn't tell which one went,
  // so the next lines look for devices 1 and 2.
  EXPECT_EQ(sql("SELECT count(*) FROM manual_devices WHERE origin = 'added'"), "32\n");
  EXPECT_EQ(sql("SELECT count(*) FROM manual_devices WHERE device_id = x'" + to_hex(made_id(1)) + "'"), "0\n");
  EXPECT_FALSE(route_of(state::device_route_key(made_id(1))));
  EXPECT_TRUE(route_of(state::device_route_key(made_id(2))));
  ASSERT_FALSE(shown.empty());
  // The key of the evicted device is handed over with the new one, so the device list can drop it
  // in the same step.
  EXPECT_EQ(shown.back().evicted_keys, std::vector{state::device_route_key(made_id(1))});
}

// Saving keeps the handshake's address first, merges what was known without
// repeats and at most 8; `keep` keeps a stored origin and `reverse` never
// replaces `added`.
TEST_F(Pairing, SaveMergesAddressesAndOrigins) {
  const Bytes32 id = made_id(0x51);
  const std::string qr = state::device_route_key(id);
  std::vector<SocketAddress> eight;
  for (std::uint8_t n = 1; n <= 8; ++n) eight.push_back(SocketAddress::v4({10, 0, 0, n}, 1));
  // The entry starts out full with 8 addresses, so the first save of a ninth has to drop one.
  put_route(qr, RouteEntry{.addresses = eight, .identity = RouteIdentity::device_id(id)});
  const std::string discovered = state::device_id_prefix_hex(id);
  // A second entry for the same device, known by the text of its id prefix and holding one
  // address. It shows that a save reaches entries other than the one under the given key.
  put_route(discovered, RouteEntry{.addresses = {eight[0]}, .identity = RouteIdentity::discovery_id(discovered)});

  struct Step {
    SocketAddress address;
    PairingSource source;
    const char* origin;
  };
  const SocketAddress ninth = SocketAddress::v4({10, 0, 0, 9}, 1);
  // The order matters: the last reverse comes after added, so the origin read at the end shows
  // that it did not replace it.
  const Step steps[] = {{ninth, PairingSource::reverse, "reverse"},
                        {ninth, PairingSource::keep, "reverse"},
                        {eight[3], PairingSource::added, "added"},
                        {eight[3], PairingSource::reverse, "added"}};
  for (const Step& step : steps) save_paired_device(*context, qr, id, "N", "", step.address, step.source);
  // After the first save: the ninth first, the former last dropped.
  std::vector<SocketAddress> expected{ninth};
  // The ninth plus .1 to .7 makes 8, and .8 falls out.
  expected.insert(expected.end(), eight.begin(), eight.end() - 1);
  // The later saves moved eight[3] to the front.
  std::vector<SocketAddress> last{eight[3], ninth};
  // .4 was already in the list, so moving it drops nothing: .4, .9, .1, .2, .3, .5, .6, .7.
  for (const auto& a : expected) {
    if (a != ninth && a != eight[3]) last.push_back(a);
  }
  EXPECT_EQ(route_of(qr)->addresses, last);
  // Six characters are just "added|"; the address part of the output is left out of the
  // comparison.
  EXPECT_EQ(sql("SELECT origin, addresses FROM manual_devices").substr(0, 6), "added|");
  // The discovered entry gained the addresses it lacked.
  EXPECT_EQ(route_of(discovered)->addresses.size(), 8u);
  // The entry gains addresses but keeps its discovery identity; the save doesn't turn it into the
  // full device id.
  EXPECT_EQ(route_of(discovered)->identity, RouteIdentity::discovery_id(discovered));
  EXPECT_EQ(count_lines("PAIR saved peer_id=" + discovered + " addresses=8 evicted=0"), 4u);

  // Forgetting the device's last addresses deletes the row and its entry.
  for (const SocketAddress& a : last) forget_device_address(*context, qr, a);
  EXPECT_EQ(sql("SELECT count(*) FROM manual_devices"), "0\n");
  EXPECT_FALSE(route_of(qr));
  // The eight calls take the list from 8 addresses down to none, so remaining=0 can be logged by
  // the last one alone.
  EXPECT_EQ(count_lines("PAIR address_forgotten peer_id=" + discovered + " remaining=0"), 1u);
  // Under a key without an entry nothing is logged.
  const std::size_t before = state::dashboard_snapshot().diagnostic_lines.size();
  forget_device_address(*context, "fallback-" + std::string(32, '0'), ninth);
  EXPECT_EQ(state::dashboard_snapshot().diagnostic_lines.size(), before);
}

// Start-up resume finds a recovered send's target through the route table
// once the connection services are installed, under either identity form.
TEST_F(Pairing, ResumePassFindsTheTargetUnderEitherIdentityForm) {
  // Installed before the two services below are replaced, since installing afterwards could
  // overwrite them.
  install_connection_services(services());
  // The resume service runs on the client's runtime while the test thread polls the targets, so
  // both sides take this lock.
  std::mutex mutex;
  std::vector<std::string> targets;
  services().session_client_tls_settings =
      [](state::EngineContext&) -> Result<transport::TransportConnector, StageError> {
    return transport::TransportConnector{};
  };
  // Notes the target and fails at once. The test is about which target is chosen, so no connection
  // is needed and an empty connector will do.
  services().resume_outgoing_transfer =
      [&](runtime::StartupResume request) -> asio::awaitable<Result<void, StageError>> {
    std::lock_guard lock(mutex);
    targets.push_back(request.target_id);
    co_return fail(stage_error("payload_resume", "transfer.cancelled"));
  };
  const Bytes32 by_bytes = made_id(0x61);
  const Bytes32 by_text = made_id(0x62);
  // The keys have nothing to do with the ids, so a target can be found just by the identity in its
  // entry: the full bytes here, the id prefix as text in the next one.
  put_route("qr-entry", RouteEntry{.identity = RouteIdentity::device_id(by_bytes)});
  put_route("seen-entry", RouteEntry{.identity = RouteIdentity::discovery_id(state::device_id_prefix_hex(by_text))});
  std::vector<state::RecoveredTransfer> records;
  // Three sends with distinct ids; the peer 0x63 of the third has no route entry.
  for (const auto& [n, id] : {std::pair{1, by_bytes}, std::pair{2, by_text}, std::pair{3, made_id(0x63)}}) {
    state::RecoveredTransfer r;
    r.transfer.transfer_id.fill(static_cast<std::uint8_t>(n));
    r.transfer.session_id.fill(static_cast<std::uint8_t>(n));
    r.transfer.direction = storage::TransferDirection::send;
    r.transfer.peer_device_id = id;
    r.disposition = runtime::RecoveryDisposition::WaitingForPeer;
    records.push_back(r);
  }
  runtime::register_recovered_transfers(*context, records);
  runtime::resume_pending_recovered_sends(context);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return targets.size() == 2;
  }));
  // The two resumes may arrive in either order, so the targets are sorted before the comparison.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"qr-entry", "seen-entry"}));
  // Three registered less two handed over leaves the send to 0x63. The other two have left the
  // pending list although their resume returned an error.
  EXPECT_EQ(context->pending_recovered_sends.get().size(), 1u);
}

}  // namespace
}  // namespace tarnuvo::connections
