// Devices, automatic-receive rules and manual devices.
#include <sys/wait.h>
#include <unistd.h>

#include "storage_fixture.hpp"

namespace tarnuvo::storage::testing {
namespace {

// Stores device records and rules through the storage API, then checks the rows with raw SQL sent
// through cli, so a fault in the library's own readers cannot hide a bad write. The helpers name a
// device by one byte n, and storing the same n twice updates one row instead of adding a second.
class DevicesTest : public StorageTest {
 protected:
  // The public key depends only on n, so two calls with the same n describe the same identity.
  // Tests that need a key change must overwrite public_key themselves.
  DeviceRecord device(std::uint8_t n, DeviceTrustState trust = DeviceTrustState::verified,
                      std::string name = "peer", std::int64_t seen = 1000) {
    DeviceRecord d;
    d.device_id = id32(n);
    d.display_name = std::move(name);
    d.public_key = id32(0xee, n);
    d.trust_state = trust;
    d.last_seen_at = seen;
    return d;
  }

  // ASSERT_TRUE returns from this helper only. After a failed store the calling test is marked
  // failed but keeps running.
  void store(const DeviceRecord& d) {
    auto done = upsert_device(db_, d);
    ASSERT_TRUE(done.has_value()) << done.error().describe();
  }

  void rule(std::uint8_t n, bool enabled, std::int64_t now) {
    auto done = set_auto_receive_rule_record(db_, id32(n), enabled, now);
    ASSERT_TRUE(done.has_value()) << done.error().describe();
  }

  // enabled|created_at|updated_at|max_total_bytes|max_entry_count of a rule.
  std::string rule_row(std::uint8_t n) {
    return cli("SELECT enabled, created_at, updated_at, max_total_bytes, max_entry_count "
               "FROM auto_receive_rules WHERE device_id = " + blob(id32(n)));
  }

  // A failed listing also gives an empty vector, but the EXPECT_TRUE has then already failed the
  // test, so a caller checking for empty cannot pass by mistake.
  std::vector<DeviceId> eligible() {
    std::vector<DeviceId> out;
    auto rules = list_auto_receive_rules(db_);
    EXPECT_TRUE(rules.has_value());
    for (const auto& r : rules.value_or(std::vector<AutoReceiveRuleRecord>{})) out.push_back(r.device_id);
    return out;
  }
};

TEST_F(DevicesTest, DeviceBounds) {
  struct Case {
    std::string name;
    std::function<void(DeviceRecord&)> change;
    std::string_view message;
  };
  // An empty message marks a record that must be accepted. Each limit is tested on both sides:
  // 1024 bytes pass and 1025 fail.
  const std::vector<Case> cases = {
      {"name of 1024 bytes", [](auto& d) { d.display_name = repeat(1024); }, {}},
      {"name of 1025 bytes", [](auto& d) { d.display_name = repeat(1025); }, "device display name exceeds size limit"},
      {"addresses of 16384 bytes", [](auto& d) { d.last_addresses = repeat(16384); }, {}},
      {"addresses of 16385 bytes", [](auto& d) { d.last_addresses = repeat(16385); }, "device address cache exceeds size limit"},
      {"capabilities of 16384 bytes", [](auto& d) { d.capabilities = repeat(16384); }, {}},
      {"capabilities of 16385 bytes", [](auto& d) { d.capabilities = repeat(16385); }, "device capabilities exceed size limit"},
  };
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh id, so a rejected record cannot be confused with a row left by an
    // earlier case.
    DeviceRecord d = device(n++);
    c.change(d);
    auto done = upsert_device(db_, d);
    if (c.message.empty()) {
      EXPECT_TRUE(done.has_value());
    } else {
      expect_error(done, StorageErrorKind::invalid_input, c.message);
      // The lookup itself succeeds and holds an empty optional when there is no such device. This
      // shows that the rejected record left no row behind.
      EXPECT_FALSE(get_device_display_name(db_, d.device_id).value().has_value());
    }
  }
}

TEST_F(DevicesTest, UpsertReplacesEveryColumn) {
  DeviceRecord first = device(1, DeviceTrustState::verified, "a much longer first name", 10);
  first.last_addresses = "[\"10.0.0.2:1\"]";
  store(first);
  DeviceRecord second = device(1, DeviceTrustState::unknown, "short", 20);
  second.public_key = id32(0x77);
  store(second);
  // The key is 32 bytes, so its hex form is 77 followed by 62 zeros, and the comparison prints 1
  // when it matches. The second record sets no addresses, so the [] in that column shows that the
  // old list is replaced, not kept.
  EXPECT_EQ(cli("SELECT display_name, hex(public_key) = '" + std::string("77") + std::string(62, '0') +
                "', trust_state, last_seen_at, last_addresses, capabilities FROM devices"),
            "short|1|unknown|20|[]|[]\n");
  EXPECT_EQ(get_device_display_name(db_, id32(1)).value(), "short");
  EXPECT_EQ(get_device_display_name(db_, id32(2)).value(), std::nullopt);
}

TEST_F(DevicesTest, UnblockOnlyTouchesBlockedDevices) {
  store(device(1, DeviceTrustState::blocked));
  store(device(2, DeviceTrustState::verified));
  // Device 3 was not stored. Unblocking it still succeeds, and the query below shows that no row
  // is created for it.
  for (std::uint8_t n : {1, 2, 3}) ASSERT_TRUE(unblock_device_record(db_, id32(n)).has_value());
  EXPECT_EQ(cli("SELECT hex(substr(device_id, 1, 1)), trust_state FROM devices ORDER BY device_id"),
            "01|unknown\n02|verified\n");
}

TEST_F(DevicesTest, RuleNeedsAVerifiedDevice) {
  store(device(1, DeviceTrustState::unknown));
  store(device(2, DeviceTrustState::blocked));
  // Device 3 has no row at all and gets the same error as the unknown and blocked ones.
  for (std::uint8_t n : {1, 2, 3}) {
    SCOPED_TRACE(static_cast<int>(n));
    expect_error(set_auto_receive_rule_record(db_, id32(n), true, 5), StorageErrorKind::invalid_input,
                 "auto receive identity is not verified");
  }
  EXPECT_EQ(cli("SELECT count(*) FROM auto_receive_rules"), "0\n");
  // Device 1 is unverified, yet enabling it at time -1 reports the timestamp, so the time is
  // checked before the trust state. Switching off is held to the same bound.
  for (bool enabled : {true, false}) {
    expect_error(set_auto_receive_rule_record(db_, id32(1), enabled, -1), StorageErrorKind::invalid_input,
                 "auto receive timestamp is out of bounds");
  }
}

TEST_F(DevicesTest, RuleOnAndOffKeepsLimitsAndNeverMovesTimeBack) {
  store(device(1));
  rule(1, true, 100);
  // The limits are the defaults a new rule receives: 10737418240 bytes is 10 * 1024^3, with 10000
  // entries.
  EXPECT_EQ(rule_row(1), "1|100|100|10737418240|10000\n");
  // The update time becomes the larger of the stored and the given time: 50 and then 80 leave it
  // at 100, while 300 and 400 move it on. The creation time stays at 100 throughout, and a late
  // timestamp still changes the enabled flag.
  rule(1, true, 50);
  EXPECT_EQ(rule_row(1), "1|100|100|10737418240|10000\n");
  rule(1, false, 80);
  EXPECT_EQ(rule_row(1), "0|100|100|10737418240|10000\n");
  rule(1, true, 300);
  EXPECT_EQ(rule_row(1), "1|100|300|10737418240|10000\n");
  rule(1, false, 400);
  EXPECT_EQ(rule_row(1), "0|100|400|10737418240|10000\n");
  // Switching off a device that has no rule creates nothing.
  store(device(2));
  rule(2, false, 5);
  EXPECT_EQ(cli("SELECT count(*) FROM auto_receive_rules"), "1\n");
}

TEST_F(DevicesTest, TrustChangesSwitchTheRuleOff) {
  struct Case {
    std::string name;
    DeviceTrustState trust;
    bool new_key;
    std::string rule_after;  // enabled|updated_at
  };
  // When a change switches the rule off, its update time comes from the device's new last_seen_at,
  // here 2000. Storing the same verified key again leaves the rule at 1|500, even though the
  // device was seen later.
  const std::vector<Case> cases = {
      {"blocked", DeviceTrustState::blocked, false, "0|2000\n"},
      {"unknown", DeviceTrustState::unknown, false, "0|2000\n"},
      {"new key, still verified", DeviceTrustState::verified, true, "0|2000\n"},
      {"same key again", DeviceTrustState::verified, false, "1|500\n"},
  };
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(device(n));
    rule(n, true, 500);
    DeviceRecord changed = device(n, c.trust, "peer", 2000);
    if (c.new_key) changed.public_key = id32(0x99);
    store(changed);
    EXPECT_EQ(cli("SELECT enabled, updated_at FROM auto_receive_rules WHERE device_id = " + blob(id32(n))),
              c.rule_after);
    ++n;
  }
  // A device seen before the rule's last change keeps the rule's time.
  store(device(9));
  // The device's time of 100 is below the rule's 5000, so the rule is switched off but its update
  // time stays at 5000.
  rule(9, true, 5000);
  store(device(9, DeviceTrustState::blocked, "peer", 100));
  EXPECT_EQ(cli("SELECT enabled, updated_at FROM auto_receive_rules WHERE device_id = " + blob(id32(9))),
            "0|5000\n");
}

TEST_F(DevicesTest, SchemaTriggersAbortUnverifiedRules) {
  store(device(1, DeviceTrustState::unknown));
  store(device(2, DeviceTrustState::verified));
  const std::string insert = "INSERT INTO auto_receive_rules (device_id, enabled, created_at, updated_at) VALUES (";
  // Runs SQL without the library's own checks, so only the schema can refuse it. SQLite allocates
  // the message, so it is copied before sqlite3_free, and it stays null on success.
  auto run = [&](const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_.native_handle(), sql.c_str(), nullptr, nullptr, &message);
    std::string text = message ? message : "";
    sqlite3_free(message);
    return std::pair{rc, text};
  };
  auto [rc, message] = run(insert + blob(id32(1)) + ", 1, 1, 1)");
  // The low byte is the primary result code. An extended code such as 1811 for a trigger
  // constraint reduces to 19, SQLITE_CONSTRAINT, so the check holds whether or not extended codes
  // are on.
  EXPECT_EQ(rc & 0xff, SQLITE_CONSTRAINT);
  EXPECT_EQ(message, "auto receive requires a verified identity");
  // A disabled rule is allowed for an unverified device. It also gives the following UPDATE a row
  // to match; with no row, that statement would succeed without firing a trigger.
  EXPECT_EQ(run(insert + blob(id32(1)) + ", 0, 1, 1)").first, SQLITE_OK);
  auto [rc2, message2] = run("UPDATE auto_receive_rules SET enabled = 1 WHERE device_id = " + blob(id32(1)));
  EXPECT_EQ(rc2 & 0xff, SQLITE_CONSTRAINT);
  EXPECT_EQ(message2, "auto receive requires a verified identity");
  // Deleting a device removes its rule.
  rule(2, true, 5);
  exec(db_, "DELETE FROM devices WHERE device_id = " + blob(id32(2)));
  EXPECT_EQ(cli("SELECT count(*) FROM auto_receive_rules WHERE device_id = " + blob(id32(2))), "0\n");
}

TEST_F(DevicesTest, TriggerAbortIsAConstraintViolation) {
  store(device(1));
  rule(1, true, 1);
  // Leaves an existing but disabled rule, so that enabling it later updates a row and reaches the
  // update trigger.
  rule(1, false, 1);
  // A trigger that aborts every enabling, standing in for a device that
  // lost its verification between the check and the write.
  exec(db_, "DROP TRIGGER auto_receive_rules_require_verified_update");
  // A temporary trigger belongs to the connection that creates it, so it has to be made through
  // db_, which also runs the call under test.
  exec(db_, "CREATE TEMP TRIGGER refuse_enable BEFORE UPDATE OF enabled ON auto_receive_rules "
            "WHEN NEW.enabled = 1 BEGIN SELECT RAISE(ABORT, 'auto receive requires a verified identity'); END");
  auto result = set_auto_receive_rule_record(db_, id32(1), true, 9);
  // The device is verified, so the library's own check passes and the failure comes from the
  // write. That is why the kind differs from the invalid_input an unverified device gets.
  expect_error(result, StorageErrorKind::constraint_violation);
  EXPECT_EQ(result.error().sqlite_code, SQLITE_CONSTRAINT_TRIGGER);
  // The row still has update time 1, not 9, so the refused write changed nothing.
  EXPECT_EQ(rule_row(1), "0|1|1|10737418240|10000\n");
}

// Names sort without regard to case, then by device id. Devices are stored in descending id order,
// so neither insertion order nor plain id order would give the expected list.
TEST_F(DevicesTest, EligibleRulesOrderAndFilter) {
  store(device(5, DeviceTrustState::verified, "Bob"));
  store(device(4, DeviceTrustState::verified, "alice"));
  store(device(3, DeviceTrustState::verified, "ALICE"));
  store(device(2, DeviceTrustState::verified, "carol"));
  store(device(1, DeviceTrustState::verified, "dave"));
  for (std::uint8_t n = 1; n <= 5; ++n) rule(n, true, 10 * n);
  rule(2, false, 100);                                      // disabled
  store(device(1, DeviceTrustState::blocked, "dave"));    // blocked since
  auto rules = list_auto_receive_rules(db_).value();
  // ASSERT stops the test here, because the lines below index the first three elements.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].device_id, id32(3));  // ALICE and alice tie: device id order
  EXPECT_EQ(rules[1].device_id, id32(4));
  EXPECT_EQ(rules[2].device_id, id32(5));  // Bob after alice despite byte order
  EXPECT_EQ(rules[2].display_name, "Bob");
  EXPECT_TRUE(rules[2].enabled);
  EXPECT_EQ(rules[2].max_total_bytes, kDefaultAutoReceiveMaxTotalBytes);
  EXPECT_EQ(rules[2].max_entry_count, kDefaultAutoReceiveMaxEntryCount);
  EXPECT_EQ(rules[2].created_at, 50);
}

TEST_F(DevicesTest, BlockedDeviceIsNeverEligible) {
  store(device(1));
  rule(1, true, 10);
  // Even with the trigger gone and the rule left enabled, the listing only
  // returns verified devices.
  cli("DROP TRIGGER devices_disable_auto_receive_after_trust_change; "
      "UPDATE devices SET trust_state = 'blocked';");
  // Confirms that the rule is still enabled, so the empty listing below can only come from the
  // filter on trust state.
  EXPECT_EQ(cli("SELECT enabled FROM auto_receive_rules"), "1\n");
  EXPECT_TRUE(eligible().empty());
  cli("UPDATE devices SET trust_state = 'unknown';");
  EXPECT_TRUE(eligible().empty());
}

TEST_F(DevicesTest, DeviceAndRuleSurviveReopen) {
  store(device(1, DeviceTrustState::verified, "laptop"));
  rule(1, true, 42);
  reopen();
  EXPECT_EQ(get_device_display_name(db_, id32(1)).value(), "laptop");
  EXPECT_EQ(eligible(), std::vector<DeviceId>{id32(1)});
}

TEST_F(DevicesTest, BrokenRuleRowsFailTheListing) {
  store(device(1));
  rule(1, true, 10);
  // Each string serves twice: as the SET clause, and, cut at its first space, as the column name
  // the error must report. For example, "max_entry_count = -1" gives "max_entry_count".
  for (const std::string set : {"max_total_bytes = -1", "max_entry_count = -1"}) {
    SCOPED_TRACE(set);
    cli("PRAGMA ignore_check_constraints = ON; UPDATE auto_receive_rules SET " + set);
    auto listed = list_auto_receive_rules(db_);
    expect_error(listed, StorageErrorKind::query_failed);
    EXPECT_EQ(listed.error().cause->column, set.substr(0, set.find(' ')));
    // Restores both columns, so the second round fails on max_entry_count alone and not on the
    // negative total left by the first.
    exec(db_, "UPDATE auto_receive_rules SET max_total_bytes = 1, max_entry_count = 1");
  }
}

// --- manual devices -----------------------------------------------------------

class ManualDevicesTest : public StorageTest {
 protected:
  static ManualDeviceRecord manual(std::uint8_t n, ManualDeviceOrigin origin, std::int64_t at,
                                   std::uint8_t fill = 0) {
    ManualDeviceRecord d;
    d.device_id = id32(n, fill);
    d.addresses = {"192.0.2.1:4000", "[2001:db8::1]:4000"};
    d.display_name = "desk";
    d.platform = "linux";
    d.origin = origin;
    d.last_connected_at = at;
    return d;
  }

  // Returns the ids evicted to make room, which can include the device just stored. It uses EXPECT
  // because ASSERT does not compile in a function that returns a value.
  std::vector<DeviceId> store(const ManualDeviceRecord& d) {
    auto evicted = upsert_manual_device(db_, d);
    EXPECT_TRUE(evicted.has_value()) << evicted.error().describe();
    return evicted.value_or(std::vector<DeviceId>{});
  }

  std::int64_t count(std::string_view origin) {
    return std::stoll(cli("SELECT count(*) FROM manual_devices WHERE origin = '" + std::string(origin) + "'"));
  }
};

TEST_F(ManualDevicesTest, Bounds) {
  const std::string_view kAddresses = "manual device addresses are out of bounds";
  struct Case {
    std::string name;
    std::function<void(ManualDeviceRecord&)> change;
    std::string_view message;
  };
  // A record needs one to eight addresses of 1 to 64 bytes each. Line feeds are refused because
  // the stored column uses them to separate addresses. Repeated addresses are accepted and kept,
  // as the case with eight copies of "a" shows.
  const std::vector<Case> cases = {
      {"no address", [](auto& d) { d.addresses.clear(); }, kAddresses},
      {"nine addresses", [](auto& d) { d.addresses.assign(9, "a"); }, kAddresses},
      {"eight addresses", [](auto& d) { d.addresses.assign(8, "a"); }, {}},
      {"empty address", [](auto& d) { d.addresses = {"a", ""}; }, kAddresses},
      {"address of 65 bytes", [](auto& d) { d.addresses = {repeat(65)}; }, kAddresses},
      {"address of 64 bytes", [](auto& d) { d.addresses = {repeat(64)}; }, {}},
      {"address with line feed", [](auto& d) { d.addresses = {"a\nb"}; }, kAddresses},
      {"name of 1025 bytes", [](auto& d) { d.display_name = repeat(1025); }, "manual device metadata exceeds size limit"},
      {"platform of 65 bytes", [](auto& d) { d.platform = repeat(65); }, "manual device metadata exceeds size limit"},
      {"time -1", [](auto& d) { d.last_connected_at = -1; }, "manual device timestamp is out of bounds"},
  };
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualDeviceRecord d = manual(n++, ManualDeviceOrigin::added, 10);
    c.change(d);
    auto done = upsert_manual_device(db_, d);
    if (c.message.empty()) {
      ASSERT_TRUE(done.has_value()) << done.error().describe();
      // Compares the whole record, so each accepted value must come back unchanged.
      EXPECT_EQ(get_manual_device(db_, d.device_id).value(), d);
    } else {
      expect_error(done, StorageErrorKind::invalid_input, c.message);
      EXPECT_FALSE(get_manual_device(db_, d.device_id).value().has_value());
    }
  }
}

// A device stored as added stays added when it is later stored as reverse, but its time still
// moves from 10 to 20. In the other direction, reverse becomes added. The address list is replaced
// by the newest record, not merged, and keeps its order.
TEST_F(ManualDevicesTest, OriginOnlyMovesToAdded) {
  store(manual(1, ManualDeviceOrigin::added, 10));
  store(manual(1, ManualDeviceOrigin::reverse, 20));
  store(manual(2, ManualDeviceOrigin::reverse, 10));
  ManualDeviceRecord again = manual(2, ManualDeviceOrigin::added, 30);
  again.addresses = {"198.51.100.7:9", "192.0.2.1:4000"};
  store(again);
  // Line feeds are turned into bars so that each device prints on one line. Those bars look the
  // same as the column separators in the expected text.
  EXPECT_EQ(cli("SELECT hex(substr(device_id, 1, 1)), origin, last_connected_at, replace(addresses, char(10), '|') "
                "FROM manual_devices ORDER BY device_id"),
            "01|added|20|192.0.2.1:4000|[2001:db8::1]:4000\n02|added|30|198.51.100.7:9|192.0.2.1:4000\n");
  EXPECT_EQ(get_manual_device(db_, id32(2)).value()->addresses, again.addresses);
}

TEST_F(ManualDevicesTest, CapsEvictTheOldestOfTheSameOrigin) {
  // Fills the cap of 32 added devices with times 101 to 132, making id 1 the oldest. The next loop
  // fills the separate cap of 16 reverse devices with times 101 to 116.
  for (std::uint8_t n = 1; n <= 32; ++n) EXPECT_TRUE(store(manual(n, ManualDeviceOrigin::added, 100 + n)).empty());
  for (std::uint8_t n = 101; n <= 116; ++n) EXPECT_TRUE(store(manual(n, ManualDeviceOrigin::reverse, n)).empty());
  // A 33rd added device with the newest time evicts the oldest added one.
  EXPECT_EQ(store(manual(33, ManualDeviceOrigin::added, 500)), std::vector<DeviceId>{id32(1)});
  // One older than all 32 evicts itself and leaves the rest.
  EXPECT_EQ(store(manual(34, ManualDeviceOrigin::added, 1)), std::vector<DeviceId>{id32(34)});
  // A new reverse device only evicts a reverse one.
  EXPECT_EQ(store(manual(117, ManualDeviceOrigin::reverse, 1000)), std::vector<DeviceId>{id32(101)});
  EXPECT_EQ(count("added"), 32);
  EXPECT_EQ(count("reverse"), 16);
  EXPECT_FALSE(get_manual_device(db_, id32(34)).value().has_value());
}

TEST_F(ManualDevicesTest, EqualTimesAtTheCapEvictTheLargerId) {
  for (std::uint8_t n = 1; n <= 31; ++n) store(manual(n, ManualDeviceOrigin::added, 1000));
  store(manual(0x60, ManualDeviceOrigin::added, 5));
  // The table holds 31 devices at time 1000 and 0x60 at time 5, so this store makes 33. Both 0x50
  // and 0x60 have the oldest time, and the larger id goes, even though 0x50 arrived last.
  EXPECT_EQ(store(manual(0x50, ManualDeviceOrigin::added, 5)), std::vector<DeviceId>{id32(0x60)});
  auto listed = list_manual_devices(db_).value();
  ASSERT_EQ(listed.size(), 32u);
  // The listing runs from newest to oldest, so the 31 devices at time 1000 come first and 0x50 at
  // time 5 comes last.
  EXPECT_EQ(listed.front().device_id, id32(1));  // equal times: ascending id
  EXPECT_EQ(listed[1].device_id, id32(2));
  EXPECT_EQ(listed.back().device_id, id32(0x50));
}

// The call removes one address and returns those that remain. An address not in the list changes
// nothing, and removing the last one deletes the device. An unknown device gives an empty list, so
// an empty result alone does not show that something was deleted.
TEST_F(ManualDevicesTest, ForgettingAddresses) {
  store(manual(1, ManualDeviceOrigin::added, 10));
  EXPECT_EQ(update_manual_device_addresses(db_, id32(1), "203.0.113.9:1").value(),
            (std::vector<std::string>{"192.0.2.1:4000", "[2001:db8::1]:4000"}));
  EXPECT_EQ(update_manual_device_addresses(db_, id32(1), "192.0.2.1:4000").value(),
            std::vector<std::string>{"[2001:db8::1]:4000"});
  // Forgetting an address is not a connection, so the time must stay as it was.
  EXPECT_EQ(get_manual_device(db_, id32(1)).value()->last_connected_at, 10);
  EXPECT_TRUE(update_manual_device_addresses(db_, id32(1), "[2001:db8::1]:4000").value().empty());
  EXPECT_FALSE(get_manual_device(db_, id32(1)).value().has_value());
  EXPECT_TRUE(update_manual_device_addresses(db_, id32(9), "x").value().empty());
  EXPECT_EQ(cli("SELECT count(*) FROM manual_devices"), "0\n");
}

TEST_F(ManualDevicesTest, StoredTextsDecode) {
  store(manual(1, ManualDeviceOrigin::added, 10));
  cli("UPDATE manual_devices SET addresses = ''");
  // Splitting at line feeds gives one more piece than there are separators, so an empty text
  // decodes to one empty address and not to an empty list. Likewise, two line feeds in a row give
  // an empty address in the middle.
  EXPECT_EQ(get_manual_device(db_, id32(1)).value()->addresses, std::vector<std::string>{""});
  cli("UPDATE manual_devices SET addresses = 'a' || char(10) || char(10) || 'b'");
  EXPECT_EQ(list_manual_devices(db_).value()[0].addresses, (std::vector<std::string>{"a", "", "b"}));
  cli("PRAGMA ignore_check_constraints = ON; UPDATE manual_devices SET origin = 'Added'");
  // Origins are matched by exact case. One row that cannot be decoded fails the whole listing
  // instead of being skipped.
  expect_error(list_manual_devices(db_), StorageErrorKind::query_failed);
  expect_error(get_manual_device(db_, id32(1)), StorageErrorKind::query_failed);
}

// Kills a process between inserting a 33rd device and evicting the oldest, to show that both steps
// take effect together or not at all.
TEST_F(ManualDevicesTest, ProcessDeathBeforeEvictionKeepsTheTableAsItWas) {
  for (std::uint8_t n = 1; n <= 32; ++n) store(manual(n, ManualDeviceOrigin::added, 100 + n));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens its own connection, because an SQLite connection must not be carried across
    // a fork.
    auto db = open_database(path_);
    // _exit skips exit handlers and buffered output copied from the parent. Codes 3 and 4 mark a
    // failed open and an upsert that returned; neither is death by signal, so the parent's check
    // would fail.
    if (!db) ::_exit(3);
    // SQLite calls this as a statement begins to run, passing its SQL text as the last argument.
    // Aborting there stops the child before the DELETE removes a row. The test therefore depends
    // on the eviction statement beginning with exactly "DELETE".
    sqlite3_trace_v2(db->native_handle(), SQLITE_TRACE_STMT,
                     [](unsigned, void*, void*, void* sql) -> int {
                       if (std::string_view(static_cast<const char*>(sql)).starts_with("DELETE")) std::abort();
                       return 0;
                     },
                     nullptr);
    (void)upsert_manual_device(*db, manual(40, ManualDeviceOrigin::added, 900));
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Only the abort in the trace callback is expected to end the child by signal, so this confirms
  // that the eviction was reached.
  ASSERT_TRUE(WIFSIGNALED(status));
  // The times are still 101 to 132. The new device's 900 is absent and the oldest row is present,
  // so the insert had not been committed when the child died.
  EXPECT_EQ(cli("SELECT count(*), min(last_connected_at), max(last_connected_at) FROM manual_devices"),
            "32|101|132\n");
}

}  // namespace
}  // namespace tarnuvo::storage::testing
