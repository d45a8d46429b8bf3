/*
 * Runs the commands that unblock a device and switch its automatic-receive rule, then compares the
 * places where a result shows: the returned error and snapshot, the diagnostic lines, the devices
 * table and the trust store. A device's trust is held twice, in the trust store and in its
 * database row, and the dashboard is a third, published view. The fixtures fill these separately,
 * so a test can make them disagree on purpose. Failures are injected with SQL triggers, an
 * unreadable row or a replaced file system, and removed again before the same call is repeated to
 * show that it recovers.
 */
#include "tarnuvo/commands/trust_commands.hpp"

#include <cerrno>
#include <utility>

#include "device_test_support.hpp"
#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/commands/fallback_connections.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/state/peer_trust.hpp"
#include "tarnuvo/state/offers_devices.hpp"
#include "tarnuvo/storage/devices.hpp"

namespace tarnuvo::commands {
namespace {

using namespace testing;
using state::DashboardErrorCode;

// Refuses every rename with EIO: the trust file cannot be replaced.
class TrustFileUnwritable : public FileSystem {
 public:
  // Follows the system call's convention: -1 with the reason in errno. Nothing else is overridden,
  // so the other file operations behave as in the base class and a save fails only where it
  // renames.
  int renameat2(int, const char*, int, const char*, unsigned) override {
    errno = EIO;
    return -1;
  }
};

// Fixture that can write a trust decision and read it back from the trust store, the devices table
// and the dashboard separately. Keeping the readers apart is what lets a test see an unblock that
// got only halfway.
class TrustCommands : public DeviceCommandTest {
 protected:
  void SetUp() override {
    DeviceCommandTest::SetUp();
    without_runtime();
  }

  // Pins or blocks `who` in the client's trust store and stores its row.
  void decide(const identity::DeviceIdentity& who, identity::PeerDecision decision, const std::string& name) {
    (void)client->trust->with_lock([&](identity::TrustStore& store) {
      // The decision is recorded for the id together with the public key, the same pair the row
      // below stores.
      return identity::record_trust_decision(store, identity::PeerKey{who.device_id(), who.public_key()}, decision);
    });
    storage::DeviceRecord row;
    row.device_id = who.device_id();
    row.display_name = name;
    row.public_key = who.public_key();
    // Whatever is not a block is stored as verified, so the row agrees with the trust store only
    // for the accept and block decisions used here.
    row.trust_state = decision == identity::PeerDecision::block ? storage::DeviceTrustState::blocked
                                                                : storage::DeviceTrustState::verified;
    // A failed ASSERT leaves this helper only, not the test that called it; the test is marked
    // failed but runs on.
    ASSERT_TRUE(client->database->with([&](storage::Connection& db) { return storage::upsert_device(db, row); }));
  }
  // False covers both a device without an entry and one whose entry has another state, so it does
  // not tell whether an unblock erases or rewrites the entry.
  bool blocked_in_trust_store(const Bytes32& id) {
    return client->trust->with_lock([&](identity::TrustStore& store) {
      const auto it = store.entries.find(id);
      return it != store.entries.end() && it->second.state == identity::TrustState::blocked;
    });
  }
  // Reads a fresh snapshot at each call. The ids are the full hex text, comparable with to_hex of
  // a device id.
  std::vector<std::string> shown_blocked() {
    std::vector<std::string> ids;
    for (const auto& device : state::dashboard_snapshot().blocked_devices) ids.push_back(device.device_id);
    return ids;
  }
  // The id is written as an SQL blob literal, matching the raw bytes in the column. The answer
  // ends with a newline, hence "blocked\n" in the comparisons.
  std::string trust_word(const Bytes32& id) {
    return sql("SELECT trust_state FROM devices WHERE device_id = x'" + to_hex(id) + "'");
  }
  static identity::DeviceIdentity made_identity() { return *identity::generate_identity_key(); }
};

TEST_F(TrustCommands, UnblockTable) {
  // Well formed, 64 lower-case digits for a 32-byte id, so a refusal of it below can only come
  // from the null context.
  const std::string long_id = std::string(64, 'a');
  const struct {
    const char* name;
    std::string id;
    // The text expected in the log line: the id's first 12 bytes, or nothing when they cannot be
    // taken whole. "abc" is too short; eleven a's put the two-byte é on bytes 12 and 13, so the
    // cut would split it. A space is escaped, so 4 a's, a space and 7 a's print as
    // "aaaa\x20aaaaaaa". The last two ids are 64 bytes long, so their length alone is not what
    // gets them refused.
    std::string shown;
  } refused[] = {
      {"upper case", std::string(64, 'A'), "AAAAAAAAAAAA"},
      {"63 digits", std::string(63, 'a'), "aaaaaaaaaaaa"},
      {"fewer than 12 bytes", "abc", ""},
      {"a character cut at byte 12", std::string(11, 'a') + "\u00e9" + std::string(51, 'a'), ""},
      {"a space in the first 12", "aaaa aaaaaaa" + std::string(52, 'a'), "aaaa\\x20aaaaaaa"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    clear_diagnostic_lines();
    // Read after the clearing, so that the rise checked below belongs to the call.
    const std::uint64_t revision = state::dashboard_snapshot().revision;
    EXPECT_EQ(unblock_device(context, c.id).error, DashboardErrorCode::unblock_unavailable);
    EXPECT_EQ(count_lines("TRUST unblock identity=" + c.shown + " ok=false"), 1u);
    EXPECT_GT(state::dashboard_snapshot().revision, revision);  // the line
  }
  clear_diagnostic_lines();
  EXPECT_EQ(unblock_device(nullptr, long_id).error, DashboardErrorCode::unblock_unavailable);
  EXPECT_EQ(count_lines("TRUST unblock identity=aaaaaaaaaaaa ok=false"), 1u);

  // Verified or unknown devices: nothing changes in the trust store, and
  // the database step runs.
  const identity::DeviceIdentity verified = made_identity();
  decide(verified, identity::PeerDecision::accept, "Verified");
  // A copy of the entries, not a reference, so a later change in the store would show up in the
  // comparison.
  const auto trust_before = client->trust->with_lock([](identity::TrustStore& store) { return store.entries; });
  EXPECT_FALSE(unblock_device(context, to_hex(verified.device_id())).error);
  // A well-formed id that no device here has: unblocking it is not an error.
  EXPECT_FALSE(unblock_device(context, std::string(64, '7')).error);
  EXPECT_EQ(client->trust->with_lock([](identity::TrustStore& store) { return store.entries; }), trust_before);
  // The database step must not turn a verified row into "unknown", as it does with a blocked row
  // further down.
  EXPECT_EQ(trust_word(verified.device_id()), "verified\n");

  // A blocked device: unblocked in both places, off the list, relay
  // clients woken (none here).
  const identity::DeviceIdentity blocked = made_identity();
  decide(blocked, identity::PeerDecision::block, "Blocked");
  // The decision went to the trust store and the database; this brings the published list in line
  // with them.
  ASSERT_TRUE(state::reload_blocked_devices(*context));
  // Shows that the list held the device beforehand; otherwise finding it empty after the call
  // would prove nothing.
  ASSERT_EQ(shown_blocked(), std::vector{to_hex(blocked.device_id())});
  clear_diagnostic_lines();
  const auto done = unblock_device(context, to_hex(blocked.device_id()));
  EXPECT_FALSE(done.error);
  EXPECT_TRUE(done.snapshot.blocked_devices.empty());
  EXPECT_FALSE(blocked_in_trust_store(blocked.device_id()));
  // The row stays and only its trust word changes, so the device is still known but no longer
  // trusted or blocked.
  EXPECT_EQ(trust_word(blocked.device_id()), "unknown\n");
  EXPECT_EQ(count_lines("TRUST unblock identity=" + to_hex(blocked.device_id()).substr(0, 12) + " ok=true"), 1u);
}

// A failure at either step answers unblockUnavailable and leaves the device
// blocked in the trust store, which gates connections, and on the list.
TEST_F(TrustCommands, UnblockWithAFailingStep) {
  // The row tells the order of the steps: it stays "blocked" when the database fails, but is
  // already "unknown" when the trust store fails, so the database goes first.
  enum class Step { database, trust_store };
  for (const Step step : {Step::database, Step::trust_store}) {
    SCOPED_TRACE(step == Step::database ? "database" : "trust store");
    const identity::DeviceIdentity blocked = made_identity();
    decide(blocked, identity::PeerDecision::block, "Blocked");
    ASSERT_TRUE(state::reload_blocked_devices(*context));
    const std::string id = to_hex(blocked.device_id());
    // Read after the block was saved, to compare the file's exact text once the unblock has
    // failed.
    const std::string trust_file = read_file_text(client->dir / "peer.trust");

    state::DashboardCommandResult result;
    if (step == Step::database) {
      // RAISE(ABORT) makes any update of a devices row fail as a statement error. The trigger is
      // dropped right after the call, or the repeat at the end of the round would fail too.
      sql("CREATE TRIGGER refuse_update BEFORE UPDATE ON devices BEGIN SELECT RAISE(ABORT, 'refused'); END;");
      result = unblock_device(context, id);
      sql("DROP TRIGGER refuse_update;");
      EXPECT_EQ(trust_word(blocked.device_id()), "blocked\n");
    } else {
      // The trust store saves through the file system it was opened with.
      TrustFileUnwritable unwritable;
      // Swaps the store's file system under its lock and returns the previous one, so the same
      // lambda both installs and restores.
      const auto save_through = [&](FileSystem* fs) {
        return client->trust->with_lock([&](identity::TrustStore& store) { return std::exchange(store.file_system, fs); });
      };
      FileSystem* const saves = save_through(&unwritable);
      result = unblock_device(context, id);
      // Has to happen before this branch ends: `unwritable` is destroyed there and the store would
      // be left with a dangling pointer.
      save_through(saves);
      // The database step is not rolled back. The two records now disagree, and the repeat below
      // has to cope with a row that is already "unknown".
      EXPECT_EQ(trust_word(blocked.device_id()), "unknown\n");
    }
    EXPECT_EQ(result.error, DashboardErrorCode::unblock_unavailable);
    // Checks the entries in memory, and the next line the file: a failed save may change neither.
    EXPECT_TRUE(blocked_in_trust_store(blocked.device_id()));
    EXPECT_EQ(read_file_text(client->dir / "peer.trust"), trust_file);
    // The device must stay listed even in the trust store round, where its row no longer says
    // "blocked".
    EXPECT_NE(std::find(result.snapshot.blocked_devices.begin(), result.snapshot.blocked_devices.end(),
                        state::DashboardBlockedDevice{id, "Blocked"}),
              result.snapshot.blocked_devices.end());
    // Nothing clears the lines between rounds; the count stays 1 because the searched text
    // contains this round's own id.
    EXPECT_EQ(count_lines("TRUST unblock identity=" + id.substr(0, 12) + " ok=false"), 1u);

    // Tried again with nothing failing, it completes.
    EXPECT_FALSE(unblock_device(context, id).error);
    EXPECT_FALSE(blocked_in_trust_store(blocked.device_id()));
    // Also leaves the list empty for the next round.
    EXPECT_TRUE(state::dashboard_snapshot().blocked_devices.empty());
  }
}

// Fixture with one peer that meets the conditions for a rule: pinned in the trust store, stored as
// verified and listed as verified. Tests take away one of these to see the command refuse or drop
// the rule.
class AutoReceiveRules : public TrustCommands {
 protected:
  void SetUp() override {
    TrustCommands::SetUp();
    peer = made_identity();
    peer_hex = to_hex(peer.device_id());
    // Stored under another name than the listed "Peer", so a test can see which of the two names
    // ends up in the rule and in the row.
    decide(peer, identity::PeerDecision::accept, "Stored name");
    state::DashboardDevice device;
    // Two forms of the id are in play: the entry's key is the short prefix, while `identity` and
    // the commands use the full hex text.
    device.id = state::device_id_prefix_hex(peer.device_id());
    device.name = "Peer";
    device.verified = true;
    device.identity = peer_hex;
    put_listed(device);
  }
  state::DashboardCommandResult set(std::string id, bool enabled) {
    return set_auto_receive_rule(context, state::SetAutoReceiveRuleCommand{std::move(id), enabled});
  }
  // Dereferences the entry unchecked, so the peer must be listed, as SetUp leaves it.
  bool flag() { return listed(state::device_id_prefix_hex(peer.device_id()))->auto_receive; }

  // Only a starting value; SetUp replaces it before a test body runs.
  identity::DeviceIdentity peer = made_identity();
  std::string peer_hex;
};

TEST_F(AutoReceiveRules, RuleTable) {
  using enum DashboardErrorCode;
  EXPECT_EQ(set_auto_receive_rule(nullptr, {peer_hex, true}).error, auto_receive_unavailable);
  // Wrong case, wrong length, and a space in place of the first digit, which keeps the length at
  // 64 so that only the character is at fault.
  for (const std::string& id : {std::string(64, 'A'), std::string(63, 'a'), " " + peer_hex.substr(1)}) {
    EXPECT_EQ(set(id, true).error, auto_receive_invalid_identity) << id;
  }
  // Verified in the trust store but not listed; listed but not pinned.
  const identity::DeviceIdentity unseen = made_identity();
  // Writes the trust store and the row but adds no dashboard entry, which is the half being
  // tested.
  decide(unseen, identity::PeerDecision::accept, "Unseen");
  EXPECT_EQ(set(to_hex(unseen.device_id()), true).error, auto_receive_not_verified);
  const identity::DeviceIdentity unpinned = made_identity();
  state::DashboardDevice listed_only;
  listed_only.id = state::device_id_prefix_hex(unpinned.device_id());
  listed_only.verified = true;
  listed_only.identity = to_hex(unpinned.device_id());
  put_listed(listed_only);
  EXPECT_EQ(set(listed_only.identity, true).error, auto_receive_not_verified);
  // None of the refusals above logs anything, unlike a refused unblock.
  EXPECT_EQ(count_lines("AUTO_RECEIVE"), 0u);

  const std::uint64_t revision = state::dashboard_snapshot().revision;
  const auto enabled = set(peer_hex, true);
  EXPECT_FALSE(enabled.error);
  ASSERT_EQ(enabled.snapshot.auto_receive_rules.size(), 1u);
  // The name comes from the dashboard entry, not from the stored row. The numbers are the limits a
  // new rule gets; 10737418240 is 10 × 1024 × 1024 × 1024.
  EXPECT_EQ(enabled.snapshot.auto_receive_rules[0],
            (state::DashboardAutoReceiveRule{peer_hex, "Peer", true, 10737418240ULL, 10000}));
  // Exactly one step: the rule, the entry's flag and the log line must not be published as
  // separate changes.
  EXPECT_EQ(enabled.snapshot.revision, revision + 1);
  EXPECT_TRUE(flag());
  EXPECT_EQ(count_lines("AUTO_RECEIVE enabled identity=" + peer_hex.substr(0, 12)), 1u);
  // Enabling also stores the device: "Stored name" has become "Peer", while the trust word is
  // still "verified".
  EXPECT_EQ(sql("SELECT display_name, trust_state, last_addresses, capabilities FROM devices WHERE device_id = x'" +
                peer_hex + "'"),
            "Peer|verified|[]|[]\n");

  // Twice: no line, no revision.
  EXPECT_EQ(set(peer_hex, true).snapshot.revision, revision + 1);
  EXPECT_EQ(count_lines("AUTO_RECEIVE"), 1u);

  // Disabling a device that never had a rule: no error, no line.
  EXPECT_FALSE(set(std::string(64, 'c'), false).error);
  EXPECT_EQ(count_lines("AUTO_RECEIVE"), 1u);

  const auto disabled = set(peer_hex, false);
  EXPECT_FALSE(disabled.error);
  EXPECT_TRUE(disabled.snapshot.auto_receive_rules.empty());
  EXPECT_FALSE(flag());
  EXPECT_EQ(count_lines("AUTO_RECEIVE disabled identity=" + peer_hex.substr(0, 12)), 1u);
  // The rule's row is kept with enabled 0; only the snapshot leaves it out.
  EXPECT_EQ(sql("SELECT enabled FROM auto_receive_rules"), "0\n");
}

TEST_F(AutoReceiveRules, AResetTrustDropsTheRuleAtTheNextCall) {
  ASSERT_FALSE(set(peer_hex, true).error);
  // Changes the row behind the commands' back, so the dashboard still shows the rule until
  // something reloads it.
  sql("UPDATE devices SET trust_state = 'unknown' WHERE device_id = x'" + peer_hex + "'");
  // An unrelated id without a rule: the call has nothing of its own to change, so the peer's rule
  // can only vanish through the reload of the list.
  const auto other = set(std::string(64, 'd'), false);
  EXPECT_FALSE(other.error);
  EXPECT_TRUE(other.snapshot.auto_receive_rules.empty());
  EXPECT_FALSE(flag());
}

// A storage failure at each step answers autoReceiveUnavailable and leaves
// the shown rules as they were; the steps before it stay done.
TEST_F(AutoReceiveRules, AStorageFailureAtEachStep) {
  // `enabled` is what the failing call asks for. Where a row may be either new or present,
  // triggers refuse both INSERT and UPDATE; switching off only needs UPDATE refused. The last case
  // adds an enabled rule for another device whose name is the single byte ff, so the peer's own
  // rule is stored and only reading the list back fails.
  const struct {
    const char* name;
    bool enabled;
    const char* inject;
    const char* undo;
  } cases[] = {
      {"storing the device", true,
       "CREATE TRIGGER refuse BEFORE UPDATE ON devices BEGIN SELECT RAISE(ABORT, 'refused'); END; "
       "CREATE TRIGGER refuse_new BEFORE INSERT ON devices BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       "DROP TRIGGER refuse; DROP TRIGGER refuse_new;"},
      {"storing the rule", true,
       "CREATE TRIGGER refuse BEFORE UPDATE ON auto_receive_rules BEGIN SELECT RAISE(ABORT, 'refused'); END; "
       "CREATE TRIGGER refuse_new BEFORE INSERT ON auto_receive_rules BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       "DROP TRIGGER refuse; DROP TRIGGER refuse_new;"},
      {"switching the rule off", false,
       "CREATE TRIGGER refuse BEFORE UPDATE ON auto_receive_rules BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       "DROP TRIGGER refuse;"},
      // A stored name that is not UTF-8 makes the list unreadable.
      {"listing the rules", true,
       "INSERT INTO devices VALUES (x'" "ee00000000000000000000000000000000000000000000000000000000000000', "
       "CAST(x'ff' AS TEXT), x'" "ee00000000000000000000000000000000000000000000000000000000000000', 'verified', 0, "
       "'[]', '[]'); INSERT INTO auto_receive_rules (device_id, enabled, max_total_bytes, max_entry_count, "
       "created_at, updated_at) VALUES (x'ee00000000000000000000000000000000000000000000000000000000000000', 1, 1, 1, 0, 0);",
       "DELETE FROM auto_receive_rules WHERE device_id = x'ee00000000000000000000000000000000000000000000000000000000000000'; "
       "DELETE FROM devices WHERE device_id = x'ee00000000000000000000000000000000000000000000000000000000000000';"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rounds start with the rule off, so the switching-off case first needs one to switch off.
    if (!c.enabled) {
      ASSERT_FALSE(set(peer_hex, true).error);
    }
    // Taken after that preparation and before the failure is injected, so it is the state the
    // failed call has to preserve.
    const auto rules_before = state::dashboard_snapshot().auto_receive_rules;
    const bool flag_before = flag();
    clear_diagnostic_lines();
    sql(c.inject);
    const auto result = set(peer_hex, c.enabled);
    // Undone before the checks, so that a failed expectation cannot leave the triggers or the
    // extra rows for the next round.
    sql(c.undo);
    EXPECT_EQ(result.error, DashboardErrorCode::auto_receive_unavailable);
    EXPECT_EQ(result.snapshot.auto_receive_rules, rules_before);
    EXPECT_EQ(flag(), flag_before);
    EXPECT_EQ(count_lines("AUTO_RECEIVE"), 0u);
    // Afterwards the same call goes through.
    EXPECT_FALSE(set(peer_hex, c.enabled).error);
    // In the listing case the failed call had already stored the rule, so the repeat must bring up
    // the flag although the row already says enabled.
    EXPECT_EQ(flag(), c.enabled);
    // Puts the rule back to off for the next round; after the switching-off case this is a
    // harmless repeat.
    ASSERT_FALSE(set(peer_hex, false).error);
  }
}

}  // namespace
}  // namespace tarnuvo::commands

namespace tarnuvo::commands {
namespace {

// A device learned by a signed link shows its own code (from its identity,
// as the other end shows it) from the start, and once a checked session
// stored it as verified (no discovery involved) its entry shows verified
// and takes an automatic-receive rule. The same for a discovered entry and
// for a typed address that proved to be the device.
TEST_F(TrustCommands, AVerifiedSessionVerifiesEveryEntryOfTheDeviceHoweverLearned) {
  enum class Learned { link, discovery, typed_address };
  for (const Learned learned : {Learned::link, Learned::discovery, Learned::typed_address}) {
    SCOPED_TRACE(static_cast<int>(learned));
    clear_device_state();
    const identity::DeviceIdentity peer = made_identity();
    const std::string peer_hex = to_hex(peer.device_id());
    // The code the peer shows for itself: its own id's first characters.
    const std::string own_code = state::device_id_prefix_hex(peer.device_id()).substr(0, 4);
    // The key's form depends on how the device was learned: a route key, the id's prefix or a key
    // made from the typed address. The checks after the branches are the same for all three, so
    // verification has to reach the entry through the device and not through one form of key.
    std::string key;
    if (learned == Learned::link) {
      const std::string link =
          connect_link(peer, {identity::SocketAddress::v4({192, 0, 2, 70}, 7000)}, now(), now() + 300);
      ASSERT_FALSE(add_fallback_connection(context, state::AddFallbackConnectionCommand{link}).error);
      key = state::device_route_key(peer.device_id());
      ASSERT_TRUE(listed(key));
      // The link alone already gives the full identity, before any session.
      EXPECT_EQ(listed(key)->identity, peer_hex);
      EXPECT_EQ(listed(key)->identity.substr(0, 4), own_code);
    } else if (learned == Learned::discovery) {
      key = state::device_id_prefix_hex(peer.device_id());
      state::DashboardDevice device;
      // Only the prefix is known here; `identity` stays unset, and the check after the session
      // expects it to be filled in.
      device.id = key;
      device.name = "Discovered";
      put_listed(device);
    } else {
      ASSERT_FALSE(add_fallback_connection(context, state::AddFallbackConnectionCommand{"192.0.2.71:7000"}).error);
      key = testing::manual_key("192.0.2.71:7000");
      // The pairing found this device at the address.
      auto engine = state::lock_engine_state();
      // A typed address does not say which device answers there; this text ties the entry's key to
      // the peer. The lock is held until the end of this branch and is released before the checks
      // below.
      engine->fallback_device_texts[key] = state::device_id_prefix_hex(peer.device_id());
    }
    ASSERT_TRUE(listed(key));
    EXPECT_FALSE(listed(key)->verified);
    // Being listed is not enough for a rule: without a verified entry the command refuses,
    // whichever way the device was learned.
    EXPECT_EQ(set_auto_receive_rule(context, {peer_hex, true}).error, DashboardErrorCode::auto_receive_not_verified);

    // A checked session with the device: pinned, then stored as verified.
    (void)client->trust->with_lock([&](identity::TrustStore& store) {
      return identity::record_trust_decision(store, identity::PeerKey{peer.device_id(), peer.public_key()},
                                             identity::PeerDecision::accept);
    });
    state::PeerTrustContext trust{*context->trust_store, *context->database, state::clock_of(*context),
                                  [this] { return state::reload_auto_receive_rules(*context); }, nullptr};
    // Comes after the pinning on purpose: the end of this test shows that saving "verified"
    // without a pin leaves the entry unverified.
    ASSERT_TRUE(state::save_device_trust(trust, identity::PeerKey{peer.device_id(), peer.public_key()}, "Peer",
                                         identity::TrustState::verified));
    const auto shown = listed(key);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->verified);
    // For the discovered and the typed entry the full identity is new at this point.
    EXPECT_EQ(shown->identity, peer_hex);
    EXPECT_FALSE(set_auto_receive_rule(context, {peer_hex, true}).error);
    EXPECT_TRUE(listed(key)->auto_receive);
  }

  // A session with a device only stored, not pinned, verifies no entry.
  const identity::DeviceIdentity unpinned = made_identity();
  state::DashboardDevice device;
  device.id = state::device_id_prefix_hex(unpinned.device_id());
  put_listed(device);
  // No rules are involved here, so the reload callback is left null.
  state::PeerTrustContext trust{*context->trust_store, *context->database, state::clock_of(*context), nullptr, nullptr};
  ASSERT_TRUE(state::save_device_trust(trust, identity::PeerKey{unpinned.device_id(), unpinned.public_key()}, "U",
                                       identity::TrustState::verified));
  // The save itself succeeded and the row was stored as verified; the entry stays unverified
  // because the trust store holds no pin for the key.
  EXPECT_FALSE(listed(device.id)->verified);
}

}  // namespace
}  // namespace tarnuvo::commands
