/*
 * Tests how offers, conflict requests, peer identities, blocked devices, the listener port and
 * paired devices reach the dashboard. The functions under test change either the one engine state
 * shared by the process or the EngineContext that the fixture builds per test. Assertions then
 * read dashboard_snapshot() and compare revision() before and after, so a change must publish once
 * and, in most cases, a call that changes nothing must not publish. Because the engine state
 * outlives a test, cases use unique ids, clear lists first or remove their own entries at the end.
 * Failing reads are produced by renaming a database table.
 */
#include "tarnuvo/state/offers_devices.hpp"

#include <gtest/gtest.h>

#include "state_fixture.hpp"
#include "tarnuvo/state/route_table.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/devices.hpp"
#include "tarnuvo/testing/support.hpp"

#include <sqlite3.h>

#include "tarnuvo/async/sync.hpp"

namespace tarnuvo::state {
namespace {

using testing::last_line;
using testing::revision;
using testing::unique_id;

// Ids differ only in their first byte, so their sort order is the order of the arguments: 0x01
// before 0x7f before 0xee.
Bytes32 id_with(std::uint8_t first) {
  Bytes32 id{};
  id.fill(0x11);
  id[0] = first;
  return id;
}

// Only the id and the sender vary. The remaining fields are fixed, so two offers with one id can
// differ by sender alone.
IncomingOffer offer_from(const std::string& peer_hex, const std::string& offer_id) {
  IncomingOffer offer;
  offer.offer_id = offer_id;
  offer.peer_name = "Peer";
  offer.peer_device_id = peer_hex;
  offer.file_count = 1;
  offer.primary_file_name = "a.txt";
  return offer;
}

// A real engine database in a temporary folder and a trust store in memory.
class OffersAndDevices : public ::testing::Test {
 protected:
  // Each test gets an empty database and an empty trust store, so rules and blocked devices start
  // from nothing. The context shares ownership of both with the fixture, which lets a test change
  // them behind the context's back and then ask for a reload.
  void SetUp() override {
    auto connection = storage::open_database(dir_ / "tarnuvo.sqlite3");
    ASSERT_TRUE(connection.has_value()) << connection.error().describe();
    db_ = std::make_shared<storage::SharedConnection>(std::move(*connection));
    trust_ = std::make_shared<identity::SharedTrustStore>(identity::TrustStore{dir_ / "peer.trust", {}});
    EngineContextSetup setup;
    setup.initial_display_name = "This PC";
    setup.database = db_;
    setup.trust_store = trust_;
    context_ = std::make_shared<EngineContext>(std::move(setup));
  }

  // Writes the row straight to storage without telling the context. The dashboard shows it only
  // after a reload. The id doubles as the public key, which is enough here because these tests
  // never check that the two belong together.
  void store_device(const Bytes32& id, const std::string& name, storage::DeviceTrustState trust) {
    storage::DeviceRecord record;
    record.device_id = id;
    record.display_name = name;
    record.public_key = id;
    record.trust_state = trust;
    record.last_seen_at = 1;
    ASSERT_TRUE(db_->with([&](storage::Connection& c) { return storage::upsert_device(c, record); }).has_value());
  }

  // Changes the stored rule only. Flags on the dashboard stay as they were until
  // reload_auto_receive_rules runs.
  void set_rule(const Bytes32& id, bool enabled) {
    ASSERT_TRUE(db_->with([&](storage::Connection& c) {
                      return storage::set_auto_receive_rule_record(c, id, enabled, 2);
                    }).has_value());
  }

  // Marks the id blocked in the trust store alone and adds no row to the devices table, so a
  // blocked device without a stored name can be set up.
  void block(const Bytes32& id) {
    trust_->with_lock([&](identity::TrustStore& store) {
      store.entries[id] = identity::TrustEntry{identity::TrustState::blocked, id};
    });
  }

  // Makes every later read of the table fail.
  void break_table(const char* table) {
    // Renaming keeps the connection open and usable while statements that name the old table fail,
    // which surfaces as storage.query_failed.
    const std::string sql = std::string("ALTER TABLE ") + table + " RENAME TO gone_" + table;
    db_->with([&](storage::Connection& c) { ASSERT_EQ(sqlite3_exec(c.native_handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK); });
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the database
  // connection should be released before its folder is removed.
  tarnuvo::testing::TempDir dir_;
  std::shared_ptr<storage::SharedConnection> db_;
  std::shared_ptr<identity::SharedTrustStore> trust_;
  std::shared_ptr<EngineContext> context_;
};

// An offer id is not a unique key: two senders may use the same one. Both offers are listed, and a
// single removal takes both away.
TEST_F(OffersAndDevices, IncomingOffersWithTheSameIdAreAllShownAndAllRemoved) {
  const std::string id = unique_id("offer");
  push_incoming_offer(offer_from(std::string(64, 'a'), id));
  push_incoming_offer(offer_from(std::string(64, 'b'), id));
  auto count = [&] {
    const auto offers = dashboard_snapshot().incoming_offers;
    return std::count_if(offers.begin(), offers.end(), [&](const IncomingOffer& o) { return o.offer_id == id; });
  };
  EXPECT_EQ(count(), 2);
  remove_incoming_offer(id);
  EXPECT_EQ(count(), 0);
  // Nothing with this id is left, so the second removal must leave the revision alone.
  const std::uint64_t before = revision();
  remove_incoming_offer(id);
  EXPECT_EQ(revision(), before);
}

// The list of missed offers is capped at eight and holds one offer per sender, in order of
// arrival.
TEST_F(OffersAndDevices, DeclinedOffersKeepTheLastEightSendersOldestFirst) {
  {
    // Other tests may have left declined offers in the shared state, and they would count towards
    // the cap. The inner scope gives the lock back before the calls below.
    auto state = lock_engine_state();
    state->rejected_offers.clear();
  }
  std::vector<std::string> senders;
  // Nine senders, 'a' to 'i', are one more than fits: adding declined-8 pushes out declined-0 and
  // leaves 1 to 8.
  for (int i = 0; i < 9; ++i) {
    senders.push_back(std::string(1, static_cast<char>('a' + i)) + std::string(63, '0'));
    remember_incoming_offer(missed_offer_key(senders.back()), offer_from(senders.back(), "declined-" + std::to_string(i)));
  }
  auto ids = [] {
    std::vector<std::string> out;
    for (const auto& offer : dashboard_snapshot().missed_offers) out.push_back(offer.offer_id);
    return out;
  };
  const std::vector<std::string> expected = {"declined-1", "declined-2", "declined-3", "declined-4",
                                             "declined-5", "declined-6", "declined-7", "declined-8"};
  EXPECT_EQ(ids(), expected);
  // A second declined offer of a listed sender is not added and does not move it.
  const std::uint64_t before = revision();
  // senders[3] is still listed through declined-3, so the key is found and the newer offer is
  // discarded.
  remember_incoming_offer(missed_offer_key(senders[3]), offer_from(senders[3], "declined-again"));
  EXPECT_EQ(ids(), expected);
  EXPECT_EQ(revision(), before);
  // The key is the first 32 of the 64 hex digits, so the first half of the device id decides
  // whether two senders count as the same.
  EXPECT_EQ(missed_offer_key(senders[3]), senders[3].substr(0, 32));
}

// Request ids are numbered per context, so the fixture's new context starts at conflict-1.
// Removing by id must take out only the matching request and publish only when one was found.
TEST_F(OffersAndDevices, ConflictRequests) {
  const std::string first = next_conflict_request_id(*context_);
  const std::string second = next_conflict_request_id(*context_);
  EXPECT_EQ(first, "conflict-1");
  EXPECT_EQ(second, "conflict-2");
  push_conflict_request(ConflictRequest{first, "Windows", "report.pdf", 0});
  push_conflict_request(ConflictRequest{second, "Windows", "notes.txt", 1});
  std::uint64_t before = revision();
  remove_conflict_request("conflict-none");
  EXPECT_EQ(revision(), before);
  remove_conflict_request(first);
  EXPECT_EQ(revision(), before + 1);
  const auto conflicts = dashboard_snapshot().conflict_requests;
  EXPECT_TRUE(std::none_of(conflicts.begin(), conflicts.end(), [&](const auto& c) { return c.request_id == first; }));
  EXPECT_TRUE(std::any_of(conflicts.begin(), conflicts.end(), [&](const auto& c) { return c.request_id == second; }));
  // The shared state would otherwise carry this request into later tests.
  remove_conflict_request(second);
}

// Follows the automatic receive flag from a stored rule to a dashboard device. The rule is keyed
// by the peer's id, while the device is listed under a discovery entry id, so the flag can only
// appear once record_peer_identity has tied the two together.
TEST_F(OffersAndDevices, PeerIdentityAndAutomaticReceiveFlags) {
  const std::string entry = unique_id("device");
  const std::string other = unique_id("device");
  {
    auto state = lock_engine_state();
    state->devices.push_back(DashboardDevice{.id = entry, .name = "Old name"});
    state->devices.push_back(DashboardDevice{.id = other, .name = "Other"});
  }
  const Bytes32 peer = id_with(0x42);
  store_device(peer, "Laptop", storage::DeviceTrustState::verified);
  set_rule(peer, true);
  ASSERT_TRUE(reload_auto_receive_rules(*context_).has_value());
  ASSERT_EQ(dashboard_snapshot().auto_receive_rules.size(), 1u);
  EXPECT_EQ(dashboard_snapshot().auto_receive_rules[0].device_id, to_hex(peer));
  EXPECT_EQ(dashboard_snapshot().auto_receive_rules[0].display_name, "Laptop");

  auto device = [&](const std::string& id) {
    for (const auto& d : dashboard_snapshot().devices) {
      if (d.id == id) return d;
    }
    return DashboardDevice{};
  };
  // Verified state, identity, flag and name all change below, yet they go out as one revision.
  std::uint64_t before = revision();
  record_peer_identity(entry, "Laptop", peer);
  EXPECT_EQ(revision(), before + 1);
  EXPECT_TRUE(device(entry).verified);
  EXPECT_EQ(device(entry).identity, to_hex(peer));
  EXPECT_TRUE(device(entry).auto_receive);
  EXPECT_EQ(device(entry).name, "Laptop");

  before = revision();
  record_peer_identity(entry, "Laptop", peer);  // exactly the stored values
  // An entry that is not listed is ignored, neither added nor published.
  record_peer_identity("no-such-entry", "Laptop", peer);
  EXPECT_EQ(revision(), before);

  // An over-long name confirms the device and its id but keeps the old name.
  const Bytes32 other_peer = id_with(0x43);
  // The two calls above published nothing, so `before` is still current here. This peer has no
  // rule, so its flag stays off.
  record_peer_identity(other, std::string(129, 'n'), other_peer);
  EXPECT_EQ(revision(), before + 1);
  EXPECT_TRUE(device(other).verified);
  EXPECT_EQ(device(other).identity, to_hex(other_peer));
  EXPECT_EQ(device(other).name, "Other");
  EXPECT_FALSE(device(other).auto_receive);

  // Unchanged rules publish nothing; disabling the last rule clears every
  // flag in one change.
  before = revision();
  ASSERT_TRUE(reload_auto_receive_rules(*context_).has_value());
  EXPECT_EQ(revision(), before);
  set_rule(peer, false);
  ASSERT_TRUE(reload_auto_receive_rules(*context_).has_value());
  EXPECT_EQ(revision(), before + 1);
  EXPECT_FALSE(device(entry).auto_receive);
  EXPECT_TRUE(dashboard_snapshot().auto_receive_rules.empty());

  // The stored rule is on again, so a reload that got through would set the flag. With the table
  // gone the reload must report the error and keep the previous state, flag off.
  set_rule(peer, true);
  break_table("auto_receive_rules");
  before = revision();
  EXPECT_EQ(reload_auto_receive_rules(*context_).error().code(), "storage.query_failed");
  EXPECT_EQ(revision(), before);
  EXPECT_FALSE(device(entry).auto_receive);

  // Both devices were added by hand to the shared state and have to be taken out again.
  auto state = lock_engine_state();
  std::erase_if(state->devices, [&](const DashboardDevice& d) { return d.id == entry || d.id == other; });
}

// The trust store decides who is listed, and the devices table only supplies names. Ids are
// blocked in the order ee, 01, 7f but come out as 01, 7f, ee. Sorting by name would put Alpha
// before Zed. 0x7f has no row, so its name is empty.
TEST_F(OffersAndDevices, BlockedDevicesFollowTheIdsWithStoredNames) {
  for (std::uint8_t first : {0xee, 0x01, 0x7f}) block(id_with(first));
  store_device(id_with(0x01), "Zed", storage::DeviceTrustState::blocked);
  store_device(id_with(0xee), "Alpha", storage::DeviceTrustState::blocked);
  ASSERT_TRUE(reload_blocked_devices(*context_).has_value());
  const std::vector<DashboardBlockedDevice> expected = {
      {to_hex(id_with(0x01)), "Zed"}, {to_hex(id_with(0x7f)), ""}, {to_hex(id_with(0xee)), "Alpha"}};
  EXPECT_EQ(dashboard_snapshot().blocked_devices, expected);

  std::uint64_t before = revision();
  ASSERT_TRUE(reload_blocked_devices(*context_).has_value());
  EXPECT_EQ(revision(), before);

  // The device rows still say blocked. The list empties all the same, because only trust store
  // entries count.
  trust_->with_lock([](identity::TrustStore& store) { store.entries.clear(); });
  ASSERT_TRUE(reload_blocked_devices(*context_).has_value());
  EXPECT_TRUE(dashboard_snapshot().blocked_devices.empty());
  EXPECT_EQ(revision(), before + 1);

  // One device is blocked but names cannot be read. The reload fails as a whole: it does not list
  // the device with an empty name, and publishes nothing.
  block(id_with(0x05));
  break_table("devices");
  before = revision();
  EXPECT_EQ(reload_blocked_devices(*context_).error().code(), "storage.query_failed");
  EXPECT_TRUE(dashboard_snapshot().blocked_devices.empty());
  EXPECT_EQ(revision(), before);
}

// Unlike the other setters tested here, this one publishes even for an equal value. The port must
// also agree in three places: the snapshot, its relay part and the context.
TEST_F(OffersAndDevices, ListenerPortPublishesEvenWhenUnchanged) {
  set_listener_port(*context_, 53123);
  const std::uint64_t before = revision();
  set_listener_port(*context_, 53123);
  EXPECT_EQ(revision(), before + 1);
  const DashboardSnapshot snapshot = dashboard_snapshot();
  EXPECT_EQ(snapshot.listener_port, 53123);
  EXPECT_EQ(snapshot.relay.port, 53123);
  EXPECT_EQ(context_->listener_port.load(), 53123);
  // Puts the shared state back to no port.
  set_listener_port(*context_, 0);
  EXPECT_EQ(dashboard_snapshot().listener_port, 0);
}

// Restoring adds route entries for saved devices that have a valid id and at least one usable
// address, without replacing entries already present.
TEST_F(OffersAndDevices, PairedDevicesAreRestoredOnceAndWakeWaiters) {
  const std::string known_id(64, 'a');
  const std::string new_id(64, 'b');
  SavedManualDevice known{.device_id = known_id, .display_name = "Known", .platform = "Linux",
                          .addresses = {"192.0.2.1:5000"}};
  const std::string known_key = device_route_key(*parse_hex32(known_id));
  const std::string new_key = device_route_key(*parse_hex32(new_id));
  RouteEntry kept{.addresses = parse_socket_addrs({"192.0.2.9:6000"}),
                  .identity = RouteIdentity::device_id(*parse_hex32(known_id))};
  context_->paired_devices.with([&](auto& paired) { paired[known_key] = kept; });
  // Taken before the restore, so that the wake-up it causes is seen by this ticket.
  const auto ticket = context_->wake_signal->listen();
  // For the new device, host:1 is not a numeric address and is dropped, while [::1]:7 remains and
  // is enough for an entry.
  restore_paired_devices(
      *context_, {known, SavedManualDevice{.device_id = new_id, .display_name = "New", .addresses = {"host:1", "[::1]:7"}},
                  // Neither an id nor an address that parses: no entry.
                  SavedManualDevice{.device_id = "bb", .addresses = {"192.0.2.3:1"}},
                  SavedManualDevice{.device_id = std::string(64, 'c'), .addresses = {"nowhere"}}});
  EXPECT_TRUE(ticket.raised());
  // One step for the whole call, not one per device.
  EXPECT_EQ(context_->device_generation.load(), 1u);
  context_->paired_devices.with([&](auto& paired) {
    ASSERT_EQ(paired.size(), 2u);
    EXPECT_EQ(paired[known_key], kept);
    EXPECT_EQ(paired[new_key].addresses, parse_socket_addrs({"[::1]:7"}));
    EXPECT_EQ(paired[new_key].identity, RouteIdentity::device_id(*parse_hex32(new_id)));
  });
  // The logged count is the number of saved devices passed in, 4, not the 2 entries in the map.
  EXPECT_TRUE(last_line().ends_with(" PAIR restored count=4"));

  // An empty list adds nothing, so the generation must stay at 1.
  restore_paired_devices(*context_, {});
  EXPECT_EQ(context_->device_generation.load(), 1u);
  EXPECT_EQ(current_display_name(*context_), "This PC");
}

}  // namespace
}  // namespace tarnuvo::state
