/*
 * Tests how a trust decision about a peer is carried through the trust store, its file, the
 * devices table and the two reload hooks. record_peer_trust takes a decision and may pin the
 * peer's key, while save_device_trust writes the device row and is also called directly. The trust
 * store has the last word: when it refuses a peer, no row is written and no hook runs. Tests read
 * the results back from memory, from the trust file and from the database, and count hook calls.
 */
#include "tarnuvo/state/peer_trust.hpp"

#include <gtest/gtest.h>

#include "tarnuvo/storage/devices.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::state {
namespace {

using tarnuvo::testing::read_file;
using tarnuvo::testing::TempDir;

// Derives the id from the key, so the pair is consistent and the same seed gives the same peer
// again. A mismatched pair has to be built by hand.
identity::PeerKey trust_peer(std::uint8_t seed) {
  identity::PeerKey out;
  out.public_key.fill(seed);
  out.device_id = identity::device_id_from_public_key(out.public_key);
  return out;
}

// A real trust file and database in a temporary support folder, with
// counters in place of the engine-state hooks.
class PeerTrustTest : public ::testing::Test {
 protected:
  // No trust file exists yet. Reading it must still succeed, and it is not created by the read.
  // The context works on the fixture's own store and database, so the tests can inspect both
  // directly.
  void SetUp() override {
    auto store = identity::read_trust_store(dir_ / "peer.trust");
    ASSERT_TRUE(store.has_value());
    trust_ = std::make_unique<identity::SharedTrustStore>(std::move(*store));
    auto connection = storage::open_database(dir_ / "tarnuvo.sqlite3");
    ASSERT_TRUE(connection.has_value()) << connection.error().code();
    database_ = std::make_unique<storage::SharedConnection>(std::move(*connection));
    // The fixed time reappears as the last-seen value 1700000000123 in expected_row.
    clock_ = std::make_shared<ManualClock>(Clock::WallTime(std::chrono::milliseconds(1'700'000'000'123)));
    context_ = std::make_unique<PeerTrustContext>(PeerTrustContext{
        *trust_, *database_, clock_,
        [this]() -> Result<void, storage::StorageError> {
          ++rules_reloads_;
          return {};
        },
        [this]() -> Result<void, storage::StorageError> {
          ++blocked_reloads_;
          return {};
        }});
  }

  // The device row as the sqlite3 program reads it: "state|last seen|key hex", or "".
  std::string row(const identity::PeerKey& p) {
    // Without the sqlite3 program only the presence of the row is checked. expected_row makes the
    // same test and returns "present", so the comparisons hold on either path.
    if (!tarnuvo::testing::have_program("sqlite3")) {
      auto name = database_->with([&](storage::Connection& c) { return storage::get_device_display_name(c, p.device_id); });
      return name.has_value() && name->has_value() ? "present" : "";
    }
    // A separate process reads the database file, so it sees only what was really committed.
    // SQLite's hex() gives capitals, hence upper() around the id and lower() around the key.
    auto result = tarnuvo::testing::run_command(
        "sqlite3 " + tarnuvo::testing::shell_quote((dir_ / "tarnuvo.sqlite3").string()) + " " +
        tarnuvo::testing::shell_quote("SELECT trust_state, last_seen_at, lower(hex(public_key)), display_name, "
                                      "last_addresses, capabilities FROM devices WHERE hex(device_id) = upper('" +
                                      identity::device_id_hex(p.device_id) + "')"));
    EXPECT_EQ(result.exit_code, 0);
    while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result.output;
  }

  // The two closing [] are the address and capability lists, which stay empty for a device saved
  // through these functions.
  std::string expected_row(std::string_view state, const identity::PeerKey& p, std::string_view name) {
    if (!tarnuvo::testing::have_program("sqlite3")) return "present";
    return std::string(state) + "|1700000000123|" + identity::device_id_hex(p.public_key) + "|" + std::string(name) + "|[]|[]";
  }

  // Returns a copy made under the lock, so the result stays valid after the lock is released.
  std::optional<identity::TrustEntry> entry(const identity::PeerKey& p) {
    return trust_->with_lock([&](identity::TrustStore& s) -> std::optional<identity::TrustEntry> {
      auto it = s.entries.find(p.device_id);
      if (it == s.entries.end()) return std::nullopt;
      return it->second;
    });
  }

  TempDir dir_;
  std::unique_ptr<identity::SharedTrustStore> trust_;
  std::unique_ptr<storage::SharedConnection> database_;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<PeerTrustContext> context_;
  int rules_reloads_ = 0;
  int blocked_reloads_ = 0;
};

// With pinning requested, an accepted peer ends up in the store, the file and the table. Accepting
// reloads the rules once and leaves the blocked list alone.
TEST_F(PeerTrustTest, FirstContactIsPinnedThenStoredAsVerified) {
  const auto a = trust_peer(1);
  ASSERT_TRUE(record_peer_trust(*context_, a, "Laptop", true, identity::PeerDecision::accept).has_value());
  EXPECT_EQ(entry(a), (identity::TrustEntry{identity::TrustState::verified, a.public_key}));
  EXPECT_NE(read_file(dir_ / "peer.trust").find(identity::device_id_hex(a.device_id)), std::string::npos);
  EXPECT_EQ(row(a), expected_row("verified", a, "Laptop"));
  EXPECT_EQ(rules_reloads_, 1);
  EXPECT_EQ(blocked_reloads_, 0);
}

// With the pin flag false, accepting adds no trust entry and does not even create the trust file.
TEST_F(PeerTrustTest, KnownPeerWithoutPinTouchesOnlyTheDeviceRow) {
  const auto a = trust_peer(1);
  ASSERT_TRUE(record_peer_trust(*context_, a, "Laptop", false, identity::PeerDecision::accept).has_value());
  EXPECT_EQ(entry(a), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "peer.trust"));
  EXPECT_EQ(row(a), expected_row("verified", a, "Laptop"));
}

// The block replaces the verified state but keeps the pinned key, and it takes effect although the
// pin flag is false in the second call.
TEST_F(PeerTrustTest, BlockingAVerifiedDeviceBlocksItEverywhere) {
  const auto a = trust_peer(1);
  ASSERT_TRUE(record_peer_trust(*context_, a, "Laptop", true, identity::PeerDecision::accept).has_value());
  ASSERT_TRUE(record_peer_trust(*context_, a, "Laptop", false, identity::PeerDecision::block).has_value());
  EXPECT_EQ(entry(a), (identity::TrustEntry{identity::TrustState::blocked, a.public_key}));
  // Reads the file afresh, because the store in memory alone would not show that the block
  // survives a restart.
  auto reread = identity::read_trust_store(dir_ / "peer.trust");
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->entries.at(a.device_id).state, identity::TrustState::blocked);
  EXPECT_EQ(row(a), expected_row("blocked", a, "Laptop"));
  EXPECT_EQ(blocked_reloads_, 1);
}

// The devices table must not call a peer verified when the trust store says otherwise, whether
// because the peer is blocked or because its id is pinned to a different key.
TEST_F(PeerTrustTest, NeverStoresAVerifiedRowAgainstTheTrustStore) {
  const auto a = trust_peer(1);
  identity::PeerKey a_other_key = trust_peer(2);
  // The id of peer 1 with the key of peer 2: the store finds the pinned entry by id and then sees
  // another key.
  a_other_key.device_id = a.device_id;
  const auto b = trust_peer(3);
  ASSERT_TRUE(record_peer_trust(*context_, a, "A", true, identity::PeerDecision::accept).has_value());
  (void)record_peer_trust(*context_, b, "B", false, identity::PeerDecision::block);
  // Taken after the set-up, so the end of the test can show that the refused calls changed neither
  // row, not even the name.
  const auto a_row = row(a), b_row = row(b);
  const int reloads = rules_reloads_;

  const struct {
    const char* name;
    identity::PeerKey peer;
    const char* code;
  } cases[] = {
      {"blocked device", b, "identity.blocked"},
      {"device pinned to another key", a_other_key, "identity.key_changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check must hold on both ways in: the direct save here and the recorded decision below.
    auto saved = save_device_trust(*context_, c.peer, "Intruder", identity::TrustState::verified);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().code(), c.code);
    auto recorded = record_peer_trust(*context_, c.peer, "Intruder", false, identity::PeerDecision::accept);
    ASSERT_FALSE(recorded.has_value());
    EXPECT_EQ(recorded.error().code(), c.code);
  }
  EXPECT_EQ(row(a), a_row);
  EXPECT_EQ(row(b), b_row);
  EXPECT_EQ(rules_reloads_, reloads);
}

// A peer that cannot be pinned must not get a device row either, or the two would disagree.
TEST_F(PeerTrustTest, FullTrustStoreWritesNoDeviceRow) {
  trust_->with_lock([](identity::TrustStore& s) {
    for (int i = 0; i < 256; ++i) s.entries.emplace(trust_peer(static_cast<std::uint8_t>(i)).device_id, identity::TrustEntry{});
  });
  identity::PeerKey newcomer;
  // The 256 stored peers have keys of one repeated byte, 0x77 among them. Changing the first byte
  // makes this key differ from them all, so it needs an entry of its own.
  newcomer.public_key.fill(0x77);
  newcomer.public_key[0] = 0x01;
  newcomer.device_id = identity::device_id_from_public_key(newcomer.public_key);
  auto recorded = record_peer_trust(*context_, newcomer, "New", true, identity::PeerDecision::accept);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().code(), "identity.trust_store_full");
  EXPECT_EQ(row(newcomer), "");
  EXPECT_EQ(rules_reloads_, 0);
}

// Errors from identity and from storage arrive through one error type, and code() gives the text
// in both cases.
TEST_F(PeerTrustTest, FailuresComeBackAsCodeTexts) {
  const auto a = trust_peer(1);
  auto rejected = record_peer_trust(*context_, a, "A", true, identity::PeerDecision::reject);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().code(), "identity.rejected");
  EXPECT_EQ(entry(a), std::nullopt);

  // A name the devices table cannot hold: the storage code, nothing reloaded.
  auto too_long = save_device_trust(*context_, a, std::string(1025, 'n'), identity::TrustState::verified);
  ASSERT_FALSE(too_long.has_value());
  // The storage error itself is kept inside the result, not just its code.
  ASSERT_NE(too_long.error().get<storage::StorageError>(), nullptr);
  EXPECT_EQ(too_long.error().code(), "storage.invalid_input");
  EXPECT_EQ(rules_reloads_, 0);

  // The rules reload's own failure is the result.
  context_->reload_auto_receive_rules = []() -> Result<void, storage::StorageError> {
    return fail(storage::storage_error(storage::StorageErrorKind::query_failed));
  };
  auto reload = save_device_trust(*context_, a, "A", identity::TrustState::verified);
  ASSERT_FALSE(reload.has_value());
  EXPECT_EQ(reload.error().code(), "storage.query_failed");
  // The row was written before the hook ran, and the failed reload does not take it back. A caller
  // that gets this error cannot assume nothing was stored.
  EXPECT_EQ(row(a), expected_row("verified", a, "A"));
}

// A time before the epoch has no valid value here: -1 ms gives the largest 64-bit number, not a
// negative one.
TEST(PeerTrustClock, MillisecondsSinceTheEpochOrTheLargestValue) {
  ManualClock clock(Clock::WallTime(std::chrono::milliseconds(1234)));
  EXPECT_EQ(unix_millis_or_max(clock), 1234);
  clock.set_wall(Clock::WallTime(std::chrono::milliseconds(-1)));
  EXPECT_EQ(unix_millis_or_max(clock), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace tarnuvo::state
