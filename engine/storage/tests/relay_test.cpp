// Relay server configuration, authorized clients and saved relays.
#include "storage_fixture.hpp"
#include "tarnuvo/storage/relay.hpp"

namespace tarnuvo::storage::testing {
namespace {

// Has no setup of its own: tests fill the relay tables themselves, with records whose ids and
// names derive from a small number.
class RelayTest : public StorageTest {
 protected:
  // The last-seen time comes before the admission time here, the reverse of their order in the
  // record, because most callers vary only the former.
  static RelayAuthorizedClientRecord client(std::uint8_t n, std::int64_t seen, std::int64_t authorized = 1) {
    return {id32(n), "client " + std::to_string(n), "linux", authorized, seen};
  }
  // Has one valid address, so a test can append a bad one and know which entry caused the refusal.
  static SavedRelayRecord relay(std::uint8_t n, std::int64_t at) {
    return {id32(n), "relay " + std::to_string(n), {"192.0.2.5:9000"}, at};
  }
};

TEST_F(RelayTest, ServerConfigRules) {
  // Before the first upsert the read succeeds with an empty optional; an absent configuration is
  // not an error.
  EXPECT_EQ(get_relay_server_config(db_).value(), std::nullopt);
  const std::string_view kCode = "relay join_code is out of bounds";
  struct Case {
    std::string name;
    RelayServerConfigRecord config;
    std::string_view message;  // empty: stored and read back
  };
  // Accepted cases overwrite one another in a single row. Both ends of each range are tried: ports
  // 1 and 65535 pass, and so do codes of 4 and 64 bytes. The NUL case needs the explicit length 5,
  // since the string would otherwise end after two bytes and fail for being too short.
  const std::vector<Case> cases = {
      {"port 0", {true, 0, "abcd", 1}, "relay fixed_port must be 1..=65535"},
      {"no port", {true, std::nullopt, "abcd", 1}, {}},
      {"port 65535", {false, 65535, "abcd", 2}, {}},
      {"code of 3 bytes", {true, 1, "abc", 1}, kCode},
      {"code of 65 bytes", {true, 1, repeat(65), 1}, kCode},
      {"code with NUL", {true, 1, std::string("ab\0cd", 5), 1}, kCode},
      {"code of 4 bytes", {true, 1, "wxyz", 3}, {}},
      {"code of 64 bytes", {true, 1, repeat(64), 4}, {}},
      {"negative time", {true, 1, "abcd", -1}, "relay config timestamp is negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = upsert_relay_server_config(db_, c.config);
    if (c.message.empty()) {
      ASSERT_TRUE(done.has_value()) << done.error().describe();
      EXPECT_EQ(get_relay_server_config(db_).value(), c.config);
    } else {
      expect_error(done, StorageErrorKind::invalid_input, c.message);
    }
  }
  // Still the row of the 64-byte case with time 4: the negative time that came after it left no
  // trace, and the id stayed 1 through all the upserts.
  EXPECT_EQ(cli("SELECT id, enabled, fixed_port, length(join_code), updated_at FROM relay_server_config"),
            "1|1|1|64|4\n");
  // An absent port is written as NULL over the stored 1, not skipped as if it meant unchanged.
  upsert_relay_server_config(db_, {false, std::nullopt, "abcd", 5}).value();
  EXPECT_EQ(cli("SELECT fixed_port IS NULL FROM relay_server_config"), "1\n");
}

TEST_F(RelayTest, StoredPortOutsideTheRangeFailsTheRead) {
  upsert_relay_server_config(db_, {true, 80, "abcd", 1}).value();
  cli("PRAGMA ignore_check_constraints = ON; UPDATE relay_server_config SET fixed_port = 0");
  // Reading is more lenient than writing at the low end: upsert refuses 0, but a stored 0 is
  // returned as it is. 65536, one above the largest port, fails the read.
  EXPECT_EQ(get_relay_server_config(db_).value()->fixed_port, 0);
  cli("PRAGMA ignore_check_constraints = ON; UPDATE relay_server_config SET fixed_port = 65536");
  auto read = get_relay_server_config(db_);
  expect_error(read, StorageErrorKind::query_failed);
  EXPECT_EQ(read.error().cause->column, "fixed_port");
  // The schema itself accepts only the row with id 1.
  char* message = nullptr;
  // The mask reduces an extended result code to its primary one in the low byte. A failed CHECK is
  // 275 in extended form, and 275 & 0xff is 19, SQLITE_CONSTRAINT.
  EXPECT_EQ(sqlite3_exec(db_.native_handle(),
                         "INSERT INTO relay_server_config (id, join_code, updated_at) VALUES (2, 'abcd', 1)",
                         nullptr, nullptr, &message) & 0xff,
            SQLITE_CONSTRAINT);
  // SQLite allocates the message and leaves it to the caller to free. Freeing null does nothing.
  sqlite3_free(message);
}

TEST_F(RelayTest, AuthorizedClientsCapAndRefresh) {
  // Fills the table to its limit with last-seen times 101 to 164.
  for (std::uint8_t n = 1; n <= 64; ++n) {
    ASSERT_TRUE(upsert_relay_authorized_client(db_, client(n, 100 + n)).has_value());
  }
  const std::string before = cli("SELECT hex(device_id), display_name, last_seen_at FROM relay_authorized_clients ORDER BY 1");
  // The new client has the latest time of all and is still refused, so a full table doesn't push
  // out its oldest entry.
  auto full = upsert_relay_authorized_client(db_, client(65, 500));
  expect_error(full, StorageErrorKind::constraint_violation);
  // The limit is reported without an underlying cause, unlike the failed reads elsewhere in these
  // tests, which name a column.
  EXPECT_FALSE(full.error().cause.has_value());
  EXPECT_EQ(cli("SELECT hex(device_id), display_name, last_seen_at FROM relay_authorized_clients ORDER BY 1"), before);
  // One of the 64 can still be updated; its first admission time stays.
  RelayAuthorizedClientRecord renamed = client(7, 900, 555);
  renamed.display_name = "renamed";
  // Passes 555 as the admission time, while the listing below still shows the original 1.
  ASSERT_TRUE(upsert_relay_authorized_client(db_, renamed).has_value());
  auto listed = list_relay_authorized_clients(db_).value();
  ASSERT_EQ(listed.size(), 64u);
  // The listing runs from the latest last-seen time down: client 7 moved to 900, and client 64
  // follows with 164.
  EXPECT_EQ(listed[0].device_id, id32(7));
  EXPECT_EQ(listed[0].display_name, "renamed");
  EXPECT_EQ(listed[0].authorized_at, 1);
  EXPECT_EQ(listed[0].last_seen_at, 900);
  EXPECT_EQ(listed[1].device_id, id32(64));
  EXPECT_TRUE(relay_client_is_authorized(db_, id32(7)).value());
  EXPECT_FALSE(relay_client_is_authorized(db_, id32(65)).value());
  // Deleting frees a place.
  EXPECT_TRUE(delete_relay_authorized_client(db_, id32(7)).value());
  // Deleting an absent client returns false instead of an error.
  EXPECT_FALSE(delete_relay_authorized_client(db_, id32(7)).value());
  EXPECT_TRUE(upsert_relay_authorized_client(db_, client(65, 1)).has_value());
}

TEST_F(RelayTest, ClientInputRules) {
  const std::string_view kMeta = "relay authorized client metadata exceeds bounds";
  const std::string_view kTime = "relay authorized client timestamp is negative";
  struct Case {
    std::string name;
    std::function<void(RelayAuthorizedClientRecord&)> change;
    std::string_view message;
  };
  // The strings with NUL are built with an explicit length, because a plain literal would be cut
  // at the NUL and pass as valid.
  const std::vector<Case> cases = {
      {"name of 1024 bytes", [](auto& c) { c.display_name = repeat(1024); }, {}},
      {"name of 1025 bytes", [](auto& c) { c.display_name = repeat(1025); }, kMeta},
      {"name with NUL", [](auto& c) { c.display_name = std::string("a\0", 2); }, kMeta},
      {"platform of 65 bytes", [](auto& c) { c.platform = repeat(65); }, kMeta},
      {"platform with NUL", [](auto& c) { c.platform = std::string("\0", 1); }, kMeta},
      {"negative admission", [](auto& c) { c.authorized_at = -1; }, kTime},
      {"negative last seen", [](auto& c) { c.last_seen_at = -1; }, kTime},
  };
  // Each case gets a new id, so a refused client can't appear authorized because of an earlier
  // case. The first case is accepted, which is why id 1 is there for the touch calls below.
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayAuthorizedClientRecord record = client(n++, 10);
    c.change(record);
    auto done = upsert_relay_authorized_client(db_, record);
    if (c.message.empty()) {
      EXPECT_TRUE(done.has_value());
    } else {
      expect_error(done, StorageErrorKind::invalid_input, c.message);
      EXPECT_FALSE(relay_client_is_authorized(db_, record.device_id).value());
    }
  }
  // Touching refreshes an admitted client only.
  EXPECT_FALSE(touch_relay_authorized_client(db_, id32(50), "x", "y", 5).value());
  EXPECT_FALSE(relay_client_is_authorized(db_, id32(50)).value());
  EXPECT_TRUE(touch_relay_authorized_client(db_, id32(1), "new name", "mac", 77).value());
  // The same values again still return true: the result tells whether the client exists, not
  // whether anything changed.
  EXPECT_TRUE(touch_relay_authorized_client(db_, id32(1), "new name", "mac", 77).value());
  // The touch replaced the name, platform and last-seen time, but the admission time is still 1.
  EXPECT_EQ(cli("SELECT display_name, platform, authorized_at, last_seen_at FROM relay_authorized_clients "
                "WHERE device_id = " + blob(id32(1))),
            "new name|mac|1|77\n");
  // Touch uses one message for all three faults, a negative time included, where upsert has a
  // separate message for times. Client 1 exists, so only the input can be the reason.
  for (auto [name, platform, seen] : {std::tuple{repeat(1025), std::string("p"), 1LL},
                                      std::tuple{std::string("n"), repeat(65), 1LL},
                                      std::tuple{std::string("n"), std::string("p"), -1LL}}) {
    expect_error(touch_relay_authorized_client(db_, id32(1), name, platform, seen), StorageErrorKind::invalid_input,
                 kMeta);
  }
}

TEST_F(RelayTest, SavedRelaysCapAndAddresses) {
  // Four relays are the limit, with times 10, 20, 30 and 40.
  for (std::uint8_t n = 1; n <= 4; ++n) ASSERT_TRUE(upsert_saved_relay(db_, relay(n, 10 * n)).has_value());
  expect_error(upsert_saved_relay(db_, relay(5, 100)), StorageErrorKind::constraint_violation);
  EXPECT_EQ(cli("SELECT count(*) FROM saved_relays"), "4\n");
  // Relay 2 moves from time 20 to 5, which puts it last in the listing. As it is already saved,
  // the full table doesn't stop the update.
  SavedRelayRecord again = relay(2, 5);
  for (int i = 0; i < 10; ++i) again.addresses.push_back("198.51.100." + std::to_string(i) + ":1");
  // Makes twelve addresses, eleven of them distinct. The first eight distinct ones are kept, in
  // order, ending at 198.51.100.6. If the repeat took up a place, the list would end at
  // 198.51.100.5.
  again.addresses.insert(again.addresses.begin() + 1, "192.0.2.5:9000");  // repeats the first
  ASSERT_TRUE(upsert_saved_relay(db_, again).has_value());
  auto listed = list_saved_relays(db_).value();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].relay_device_id, id32(4));
  EXPECT_EQ(listed[3].relay_device_id, id32(2));
  EXPECT_EQ(listed[3].addresses,
            (std::vector<std::string>{"192.0.2.5:9000", "198.51.100.0:1", "198.51.100.1:1", "198.51.100.2:1",
                                      "198.51.100.3:1", "198.51.100.4:1", "198.51.100.5:1", "198.51.100.6:1"}));
  EXPECT_TRUE(delete_saved_relay(db_, id32(2)).value());
  EXPECT_FALSE(delete_saved_relay(db_, id32(2)).value());
  // Relay 5 was refused above and fits now that a place is free.
  EXPECT_TRUE(upsert_saved_relay(db_, relay(5, 100)).has_value());
}

TEST_F(RelayTest, SavedRelayInputRules) {
  const std::string_view kAddresses = "saved relay addresses are out of bounds";
  struct Case {
    std::string name;
    std::function<void(SavedRelayRecord&)> change;
    std::string_view message;
  };
  // The bad addresses are appended after a valid one, so a single bad entry refuses the whole
  // record. The accepted case has to stay last, because each refused one expects an empty table.
  const std::vector<Case> cases = {
      {"name of 1025 bytes", [](auto& r) { r.display_name = repeat(1025); }, "saved relay display_name exceeds bounds"},
      {"name with NUL", [](auto& r) { r.display_name = std::string("\0", 1); }, "saved relay display_name exceeds bounds"},
      {"negative time", [](auto& r) { r.last_connected_at = -1; }, "saved relay timestamp is negative"},
      {"no address", [](auto& r) { r.addresses.clear(); }, kAddresses},
      {"empty address", [](auto& r) { r.addresses.push_back(""); }, kAddresses},
      {"address of 65 bytes", [](auto& r) { r.addresses.push_back(repeat(65)); }, kAddresses},
      {"address with line feed", [](auto& r) { r.addresses.push_back("a\nb"); }, kAddresses},
      {"address of 64 bytes", [](auto& r) { r.addresses.push_back(repeat(64)); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SavedRelayRecord record = relay(1, 1);
    c.change(record);
    auto done = upsert_saved_relay(db_, record);
    if (c.message.empty()) {
      EXPECT_TRUE(done.has_value());
    } else {
      expect_error(done, StorageErrorKind::invalid_input, c.message);
      EXPECT_TRUE(list_saved_relays(db_).value().empty());
    }
  }
  // Addresses share one column, separated by line feeds, which is why an address may not contain
  // one. Reading skips empty pieces, so the doubled and the trailing line feed add no addresses.
  cli("UPDATE saved_relays SET addresses = 'a' || char(10) || char(10) || 'b' || char(10)");
  EXPECT_EQ(list_saved_relays(db_).value()[0].addresses, (std::vector<std::string>{"a", "b"}));
}

TEST_F(RelayTest, EqualTimesOrderById) {
  // Inserted out of order, so neither the order of insertion nor its reverse can pass for order by
  // id.
  for (std::uint8_t n : {3, 1, 2}) {
    upsert_relay_authorized_client(db_, client(n, 50)).value();
    upsert_saved_relay(db_, relay(n, 50)).value();
  }
  auto clients = list_relay_authorized_clients(db_).value();
  auto relays = list_saved_relays(db_).value();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(clients[i].device_id, id32(static_cast<std::uint8_t>(i + 1)));
    EXPECT_EQ(relays[i].relay_device_id, id32(static_cast<std::uint8_t>(i + 1)));
  }
  // Shortens one id to a single byte. The other two rows stay valid, yet the whole listing fails
  // instead of leaving out the damaged one.
  cli("PRAGMA ignore_check_constraints = ON; UPDATE saved_relays SET relay_device_id = X'01' WHERE last_connected_at = 50 "
      "AND relay_device_id = " + blob(id32(3)));
  auto broken = list_saved_relays(db_);
  expect_error(broken, StorageErrorKind::query_failed);
  EXPECT_EQ(broken.error().cause->column, "relay_device_id");
}

TEST_F(RelayTest, ErrorsNeverCarryStoredValues) {
  const std::string secret = "join-code-4f1e9a";
  upsert_relay_server_config(db_, {true, 4242, secret, 1}).value();
  // Gathers two refused writes and two failed reads, so both directions are checked for leaked
  // values.
  std::vector<StorageError> errors;
  errors.push_back(upsert_relay_server_config(db_, {true, 0, secret, 1}).error());
  // 16 + 60 = 76 bytes, above the limit of 64, so the refused value itself contains the code.
  errors.push_back(upsert_relay_server_config(db_, {true, 1, secret + repeat(60), 1}).error());
  cli("PRAGMA ignore_check_constraints = ON; UPDATE relay_server_config SET fixed_port = 70000");
  errors.push_back(get_relay_server_config(db_).error());
  // The port is set back to 1, or the read could fail on it again. The byte ff never occurs in
  // UTF-8, so now the code itself is the broken value, and its readable part is what an error
  // could leak.
  cli("PRAGMA ignore_check_constraints = ON; UPDATE relay_server_config SET fixed_port = 1, "
      "join_code = CAST(X'" + hex(secret) + "ff' AS TEXT)");
  errors.push_back(get_relay_server_config(db_).error());
  for (const auto& error : errors) {
    const std::string text = error.describe();
    SCOPED_TRACE(text);
    // The two halves are searched for separately, so a shortened or split copy of the code is
    // found too.
    EXPECT_EQ(text.find("join-code"), std::string::npos);
    EXPECT_EQ(text.find("4f1e9a"), std::string::npos);
    // The cause has a message of its own, checked separately in case describe() doesn't include
    // all of it.
    if (error.cause) {
      EXPECT_EQ(error.cause->message.find("join-code"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tarnuvo::storage::testing
