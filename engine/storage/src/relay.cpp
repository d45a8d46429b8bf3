/*
 * Keeps the relay records: one server configuration row, the clients authorized to use the relay,
 * and the relays saved for later connections. Input is checked before any SQL runs. Adding a
 * client or a saved relay then looks for the id, counts rows if it is new, and writes, all in one
 * transaction so that the row limit holds. Updating a known id skips the limit. A relay's
 * addresses share one text column, joined by line feeds on writing and split again on reading.
 */
#include <algorithm>
#include <string>

#include "sqlite.hpp"
#include "tarnuvo/storage/relay.hpp"

namespace tarnuvo::storage {

using detail::Statement;

namespace {

// Also reported by touch_relay_authorized_client for a negative timestamp, not just for a bad name
// or platform.
constexpr std::string_view kClientMetadata = "relay authorized client metadata exceeds bounds";
constexpr std::string_view kRelayAddresses = "saved relay addresses are out of bounds";

// Limits are in bytes, not characters, so a name in a multi-byte script reaches 1024 sooner. Empty
// strings pass.
bool valid_client_metadata(std::string_view name, std::string_view platform) {
  return name.size() <= 1024 && !detail::contains_nul(name) && platform.size() <= 64 &&
         !detail::contains_nul(platform);
}

// Expects a query with one id parameter that yields a number in its first column. SELECT EXISTS
// returns a row either way, holding 0 or 1, so the value decides and not the presence of a row.
Result<bool, StorageError> row_exists(sqlite3* db, std::string_view sql, const DeviceId& id) {
  TARNUVO_TRY_DB(stmt, Statement::prepare(db, sql));
  TARNUVO_CHECK_DB(stmt.bind_blob(1, id));
  TARNUVO_TRY_DB(row, stmt.step());
  if (!row) return false;
  TARNUVO_TRY_DB(value, stmt.column_int(0, "exists"));
  return value != 0;
}

// Takes a query without parameters. Inside upsert_relay_authorized_client and upsert_saved_relay
// it runs in their transaction, which keeps the count valid until the insert.
Result<std::int64_t, StorageError> count_rows(sqlite3* db, std::string_view sql) {
  TARNUVO_TRY_DB(stmt, Statement::prepare(db, sql));
  TARNUVO_TRY_DB(row, stmt.step());
  if (!row) return std::int64_t{0};
  TARNUVO_TRY_DB(value, stmt.column_int(0, "count"));
  return value;
}

// Returns true if a row was removed; an unknown id gives false, not an error.
Result<bool, StorageError> delete_by_id(Connection& connection, std::string_view sql,
                                        const DeviceId& id) {
  sqlite3* db = connection.native_handle();
  TARNUVO_TRY_DB(stmt, Statement::prepare(db, sql));
  TARNUVO_CHECK_DB(stmt.bind_blob(1, id));
  TARNUVO_CHECK_DB(stmt.run());
  // The change count belongs to the connection's latest write, so it has to be read before another
  // statement changes rows.
  return sqlite3_changes(db) > 0;
}

// Pieces between line feeds; empty pieces are dropped.
std::vector<std::string> split_addresses(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Without a further line feed, end becomes the text size and start moves one past it, which ends
  // the loop. For "a\n\nb" start goes 0, 2, 3, 5 and the pieces are a and b.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

// The configuration lives in the single row with id 1. If it has not been saved yet the result is
// an empty optional, which callers must tell apart from an error.
Result<std::optional<RelayServerConfigRecord>, StorageError> get_relay_server_config(
    Connection& connection) {
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "SELECT enabled, fixed_port, join_code, updated_at FROM relay_server_config WHERE id = 1"));
  TARNUVO_TRY_DB(row, stmt.step());
  if (!row) return std::optional<RelayServerConfigRecord>{};
  RelayServerConfigRecord config;
  TARNUVO_TRY_DB(enabled, stmt.column_int(0, "enabled"));
  config.enabled = enabled != 0;
  // A null port is a valid setting and leaves fixed_port unset.
  if (!stmt.is_null(1)) {
    TARNUVO_TRY_DB(port, stmt.column_int(1, "fixed_port"));
    // Checked before narrowing to 16 bits, where 65536 would silently become 0.
    if (port < 0 || port > 65535) {
      return fail(detail::query_error(detail::column_error("fixed_port", "out of range")));
    }
    config.fixed_port = static_cast<std::uint16_t>(port);
  }
  TARNUVO_TRY_DB(code, stmt.column_text(2, "join_code"));
  config.join_code = std::move(code);
  TARNUVO_TRY_DB(updated, stmt.column_int(3, "updated_at"));
  config.updated_at = updated;
  return std::optional<RelayServerConfigRecord>(std::move(config));
}

// Writes to id 1 each time, so a second save overwrites the first and the table gains no further
// row from here.
Result<void, StorageError> upsert_relay_server_config(Connection& connection,
                                                      const RelayServerConfigRecord& config) {
  // An unset port is accepted and stored as null; an explicit 0 is not a way to say the same.
  if (config.fixed_port && *config.fixed_port == 0) {
    return fail(invalid_input("relay fixed_port must be 1..=65535"));
  }
  // The length is counted in bytes, with both 4 and 64 allowed.
  if (config.join_code.size() < 4 || config.join_code.size() > 64 ||
      detail::contains_nul(config.join_code)) {
    return fail(invalid_input("relay join_code is out of bounds"));
  }
  if (config.updated_at < 0) return fail(invalid_input("relay config timestamp is negative"));
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "INSERT INTO relay_server_config (id, enabled, fixed_port, join_code, updated_at) "
      "VALUES (1, ?1, ?2, ?3, ?4) ON CONFLICT (id) DO UPDATE SET enabled = excluded.enabled, "
      "fixed_port = excluded.fixed_port, join_code = excluded.join_code, "
      "updated_at = excluded.updated_at"));
  TARNUVO_CHECK_DB(stmt.bind_int(1, config.enabled ? 1 : 0));
  if (config.fixed_port) {
    TARNUVO_CHECK_DB(stmt.bind_int(2, *config.fixed_port));
  } else {
    // Stored as null so that get_relay_server_config reads it back as unset.
    TARNUVO_CHECK_DB(stmt.bind_null(2));
  }
  TARNUVO_CHECK_DB(stmt.bind_text(3, config.join_code));
  TARNUVO_CHECK_DB(stmt.bind_int(4, config.updated_at));
  TARNUVO_CHECK_DB(stmt.run());
  return {};
}

// Lists the most recently seen clients first. The device id breaks ties, so clients with equal
// timestamps keep a fixed order between calls.
Result<std::vector<RelayAuthorizedClientRecord>, StorageError> list_relay_authorized_clients(
    Connection& connection) {
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "SELECT device_id, display_name, platform, authorized_at, last_seen_at "
      "FROM relay_authorized_clients ORDER BY last_seen_at DESC, device_id ASC"));
  std::vector<RelayAuthorizedClientRecord> out;
  for (;;) {
    TARNUVO_TRY_DB(row, stmt.step());
    if (!row) break;
    RelayAuthorizedClientRecord client;
    // Each column is decoded before the record is filled, and one bad column fails the whole list
    // instead of skipping that client.
    TARNUVO_TRY_DB(id, stmt.column_fixed_blob<32>(0, "device_id"));
    TARNUVO_TRY_DB(name, stmt.column_text(1, "display_name"));
    TARNUVO_TRY_DB(platform, stmt.column_text(2, "platform"));
    TARNUVO_TRY_DB(authorized, stmt.column_int(3, "authorized_at"));
    TARNUVO_TRY_DB(seen, stmt.column_int(4, "last_seen_at"));
    client.device_id = id;
    client.display_name = std::move(name);
    client.platform = std::move(platform);
    client.authorized_at = authorized;
    client.last_seen_at = seen;
    out.push_back(std::move(client));
  }
  return out;
}

// Having a row is what counts as authorized; neither timestamp is looked at, so an authorization
// does not lapse here with age.
Result<bool, StorageError> relay_client_is_authorized(Connection& connection,
                                                      const DeviceId& device_id) {
  return row_exists(connection.native_handle(),
                    "SELECT EXISTS (SELECT 1 FROM relay_authorized_clients WHERE device_id = ?1)",
                    device_id);
}

// Updates a known client and never adds one: an unknown device gives false and stays unauthorized.
// authorized_at is left alone. New rows go through upsert_relay_authorized_client, which enforces
// the limit.
Result<bool, StorageError> touch_relay_authorized_client(Connection& connection,
                                                         const DeviceId& device_id,
                                                         std::string_view display_name,
                                                         std::string_view platform,
                                                         std::int64_t last_seen_at) {
  if (!valid_client_metadata(display_name, platform) || last_seen_at < 0) {
    return fail(invalid_input(kClientMetadata));
  }
  sqlite3* db = connection.native_handle();
  TARNUVO_TRY_DB(stmt, Statement::prepare(db,
      "UPDATE relay_authorized_clients SET display_name = ?2, platform = ?3, last_seen_at = ?4 "
      "WHERE device_id = ?1"));
  TARNUVO_CHECK_DB(stmt.bind_blob(1, device_id));
  TARNUVO_CHECK_DB(stmt.bind_text(2, display_name));
  TARNUVO_CHECK_DB(stmt.bind_text(3, platform));
  TARNUVO_CHECK_DB(stmt.bind_int(4, last_seen_at));
  TARNUVO_CHECK_DB(stmt.run());
  // SQLite counts the matched row even if the new values equal the old ones, so false means that
  // the device has no row.
  return sqlite3_changes(db) > 0;
}

// Once the row is gone, relay_client_is_authorized answers false for this device.
Result<bool, StorageError> delete_relay_authorized_client(Connection& connection,
                                                          const DeviceId& device_id) {
  return delete_by_id(connection, "DELETE FROM relay_authorized_clients WHERE device_id = ?1",
                      device_id);
}

// Adds a client or refreshes a known one. The conflict clause omits authorized_at, so the first
// authorization time survives: with 100 stored, a call carrying 500 still leaves 100, while name,
// platform and last_seen_at are replaced.
Result<void, StorageError> upsert_relay_authorized_client(Connection& connection,
                                                          const RelayAuthorizedClientRecord& c) {
  if (!valid_client_metadata(c.display_name, c.platform)) return fail(invalid_input(kClientMetadata));
  if (c.authorized_at < 0 || c.last_seen_at < 0) {
    return fail(invalid_input("relay authorized client timestamp is negative"));
  }
  sqlite3* db = connection.native_handle();
  // The lookup, the count and the write share this transaction, so the limit is judged on the same
  // state the insert goes into.
  TARNUVO_TRY_DB(tx, detail::Transaction::begin(db, detail::BeginMode::deferred));
  auto exists = row_exists(db, "SELECT EXISTS (SELECT 1 FROM relay_authorized_clients WHERE device_id = ?1)",
                           c.device_id);
  if (!exists) return fail(std::move(exists.error()));
  // A known client is updated even when the table is full, because that adds no row.
  if (!*exists) {
    auto count = count_rows(db, "SELECT count(*) FROM relay_authorized_clients");
    if (!count) return fail(std::move(count.error()));
    // With the table exactly at the limit a new client is already refused, as its row would be one
    // too many.
    if (*count >= static_cast<std::int64_t>(kMaxRelayAuthorizedClients)) {
      return fail(storage_error(StorageErrorKind::constraint_violation));
    }
  }
  {
    TARNUVO_TRY_DB(stmt, Statement::prepare(db,
        "INSERT INTO relay_authorized_clients (device_id, display_name, platform, authorized_at, "
        "last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (device_id) DO UPDATE SET "
        "display_name = excluded.display_name, platform = excluded.platform, "
        "last_seen_at = excluded.last_seen_at"));
    TARNUVO_CHECK_DB(stmt.bind_blob(1, c.device_id));
    TARNUVO_CHECK_DB(stmt.bind_text(2, c.display_name));
    TARNUVO_CHECK_DB(stmt.bind_text(3, c.platform));
    TARNUVO_CHECK_DB(stmt.bind_int(4, c.authorized_at));
    TARNUVO_CHECK_DB(stmt.bind_int(5, c.last_seen_at));
    TARNUVO_CHECK_DB(stmt.run());
  }
  TARNUVO_CHECK_DB(tx.commit());
  return {};
}

// Orders relays by latest connection, with the id breaking ties, and turns each stored address
// text back into a list in its saved order.
Result<std::vector<SavedRelayRecord>, StorageError> list_saved_relays(Connection& connection) {
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "SELECT relay_device_id, display_name, addresses, last_connected_at FROM saved_relays "
      "ORDER BY last_connected_at DESC, relay_device_id ASC"));
  std::vector<SavedRelayRecord> out;
  for (;;) {
    TARNUVO_TRY_DB(row, stmt.step());
    if (!row) break;
    SavedRelayRecord relay;
    TARNUVO_TRY_DB(id, stmt.column_fixed_blob<32>(0, "relay_device_id"));
    TARNUVO_TRY_DB(name, stmt.column_text(1, "display_name"));
    TARNUVO_TRY_DB(addresses, stmt.column_text(2, "addresses"));
    TARNUVO_TRY_DB(connected, stmt.column_int(3, "last_connected_at"));
    relay.relay_device_id = id;
    relay.display_name = std::move(name);
    relay.addresses = split_addresses(addresses);
    relay.last_connected_at = connected;
    out.push_back(std::move(relay));
  }
  return out;
}

// False means that no relay was saved under this id.
Result<bool, StorageError> delete_saved_relay(Connection& connection, const DeviceId& relay_device_id) {
  return delete_by_id(connection, "DELETE FROM saved_relays WHERE relay_device_id = ?1",
                      relay_device_id);
}

// Saves a relay, replacing the name, addresses and connection time of a known one. Old addresses
// are not merged with the new, so the caller must pass all those it wants kept.
Result<void, StorageError> upsert_saved_relay(Connection& connection, const SavedRelayRecord& relay) {
  if (relay.display_name.size() > 1024 || detail::contains_nul(relay.display_name)) {
    return fail(invalid_input("saved relay display_name exceeds bounds"));
  }
  if (relay.last_connected_at < 0) return fail(invalid_input("saved relay timestamp is negative"));
  if (relay.addresses.empty()) return fail(invalid_input(kRelayAddresses));
  for (const auto& address : relay.addresses) {
    // A line feed inside an address would split it in two on reading, and an empty address would
    // vanish there, so both are refused. The check covers each address, including those the limit
    // of 8 drops later.
    if (address.empty() || address.size() > 64 || address.find('\n') != std::string::npos) {
      return fail(invalid_input(kRelayAddresses));
    }
  }
  // Views into relay.addresses, which outlives them here, so no address is copied until the join.
  std::vector<std::string_view> taken;
  for (const auto& address : relay.addresses) {
    // The limit counts distinct addresses: nine entries with one repeat are all represented.
    // Beyond eight the earliest win, so the caller's order decides what is kept.
    if (taken.size() == 8) break;
    if (std::find(taken.begin(), taken.end(), address) == taken.end()) taken.push_back(address);
  }
  std::string joined;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    // The separator goes between entries alone, with none at the end. Eight addresses of 64 bytes
    // make at most 8 * 64 + 7 = 519 bytes.
    if (i > 0) joined += '\n';
    joined += taken[i];
  }

  sqlite3* db = connection.native_handle();
  TARNUVO_TRY_DB(tx, detail::Transaction::begin(db, detail::BeginMode::deferred));
  auto exists = row_exists(db, "SELECT EXISTS (SELECT 1 FROM saved_relays WHERE relay_device_id = ?1)",
                           relay.relay_device_id);
  if (!exists) return fail(std::move(exists.error()));
  // As with clients, a relay that is already saved can be updated when the table is full.
  if (!*exists) {
    auto count = count_rows(db, "SELECT count(*) FROM saved_relays");
    if (!count) return fail(std::move(count.error()));
    if (*count >= static_cast<std::int64_t>(kMaxSavedRelays)) {
      return fail(storage_error(StorageErrorKind::constraint_violation));
    }
  }
  {
    TARNUVO_TRY_DB(stmt, Statement::prepare(db,
        "INSERT INTO saved_relays (relay_device_id, display_name, addresses, last_connected_at) "
        "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (relay_device_id) DO UPDATE SET "
        "display_name = excluded.display_name, addresses = excluded.addresses, "
        "last_connected_at = excluded.last_connected_at"));
    TARNUVO_CHECK_DB(stmt.bind_blob(1, relay.relay_device_id));
    TARNUVO_CHECK_DB(stmt.bind_text(2, relay.display_name));
    TARNUVO_CHECK_DB(stmt.bind_text(3, joined));
    TARNUVO_CHECK_DB(stmt.bind_int(4, relay.last_connected_at));
    TARNUVO_CHECK_DB(stmt.run());
  }
  TARNUVO_CHECK_DB(tx.commit());
  return {};
}

}  // namespace tarnuvo::storage
