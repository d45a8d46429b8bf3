/*
 * Keeps manually connected devices in SQLite, each with a list of addresses and an origin. The
 * list is stored as one text joined by line feeds and split again on reading, which works because
 * upsert_manual_device refuses addresses that contain one. An upsert also trims each origin to its
 * cap in the same transaction and returns the ids it removed. Dropping a device's last address
 * deletes its row, so these functions do not leave a row without addresses.
 */
#include <string>

#include "sqlite.hpp"
#include "tarnuvo/storage/devices.hpp"

namespace tarnuvo::storage {

using detail::Statement;

// Any value other than added becomes "reverse". Both words have to match the table's CHECK, the
// decoder and the CASE in upsert_manual_device.
std::string_view to_word(ManualDeviceOrigin value) {
  return value == ManualDeviceOrigin::added ? "added" : "reverse";
}

namespace {

constexpr std::string_view kAddressRule = "manual device addresses are out of bounds";

// Puts no line feed at the end: "a" and "b" become "a\nb". An empty list and a list holding one
// empty string both give empty text, so callers must rule these out beforehand.
std::string join_lines(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\n';
    out += parts[i];
  }
  return out;
}

// Every piece between line feeds, empty pieces included.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // The rest after the last line feed is always a piece, so empty text yields one empty string
      // and "a\n" yields "a" and an empty string.
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Reads columns by position, so the query must select kManualColumns in its exact order. It
// expects a statement already standing on a row.
Result<ManualDeviceRecord, DatabaseError> decode_manual_device_row(const Statement& s) {
  auto device_id = s.column_fixed_blob<32>(0, "device_id");
  if (!device_id) return fail(std::move(device_id.error()));
  auto addresses = s.column_text(1, "addresses");
  if (!addresses) return fail(std::move(addresses.error()));
  auto name = s.column_text(2, "display_name");
  if (!name) return fail(std::move(name.error()));
  auto platform = s.column_text(3, "platform");
  if (!platform) return fail(std::move(platform.error()));
  auto origin = s.column_text(4, "origin");
  if (!origin) return fail(std::move(origin.error()));
  ManualDeviceRecord r;
  if (*origin == "added") {
    r.origin = ManualDeviceOrigin::added;
  } else if (*origin == "reverse") {
    r.origin = ManualDeviceOrigin::reverse;
  } else {
    // An unknown word is an error rather than a default, since origin decides which cap the device
    // counts against.
    return fail(detail::column_error("origin", "unknown word"));
  }
  auto connected = s.column_int(5, "last_connected_at");
  if (!connected) return fail(std::move(connected.error()));
  r.device_id = *device_id;
  r.addresses = split_lines(*addresses);
  r.display_name = std::move(*name);
  r.platform = std::move(*platform);
  r.last_connected_at = *connected;
  return r;
}

// Shared by get_manual_device and list_manual_devices; positions 0 to 5 here are the indexes used
// in decode_manual_device_row.
constexpr std::string_view kManualColumns =
    "device_id, addresses, display_name, platform, origin, last_connected_at";

}  // namespace

Result<std::optional<ManualDeviceRecord>, StorageError> get_manual_device(Connection& connection,
                                                                          const DeviceId& device_id) {
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "SELECT " + std::string(kManualColumns) + " FROM manual_devices WHERE device_id = ?1"));
  TARNUVO_CHECK_DB(stmt.bind_blob(1, device_id));
  TARNUVO_TRY_DB(row, stmt.step());
  if (!row) return std::optional<ManualDeviceRecord>{};
  TARNUVO_TRY_DB(record, decode_manual_device_row(stmt));
  return std::optional<ManualDeviceRecord>(std::move(record));
}

// Most recently connected first, with device_id settling ties. Eviction ranks rows the same way,
// so the devices dropped are the last of their origin in this list.
Result<std::vector<ManualDeviceRecord>, StorageError> list_manual_devices(Connection& connection) {
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "SELECT " + std::string(kManualColumns) +
          " FROM manual_devices ORDER BY last_connected_at DESC, device_id ASC"));
  std::vector<ManualDeviceRecord> out;
  for (;;) {
    TARNUVO_TRY_DB(row, stmt.step());
    if (!row) break;
    TARNUVO_TRY_DB(record, decode_manual_device_row(stmt));
    out.push_back(std::move(record));
  }
  return out;
}

Result<std::vector<DeviceId>, StorageError> upsert_manual_device(Connection& connection,
                                                                 const ManualDeviceRecord& d) {
  if (d.addresses.empty() || d.addresses.size() > kMaxDeviceAddresses) {
    return fail(invalid_input(kAddressRule));
  }
  // One bad address rejects the whole record. A line feed inside an address would come back as two
  // addresses, and an empty one as an empty piece.
  for (const auto& address : d.addresses) {
    if (address.empty() || address.size() > kMaxAddressBytes ||
        address.find('\n') != std::string::npos) {
      return fail(invalid_input(kAddressRule));
    }
  }
  if (d.display_name.size() > 1024 || d.platform.size() > 64) {
    return fail(invalid_input("manual device metadata exceeds size limit"));
  }
  if (d.last_connected_at < 0) return fail(invalid_input("manual device timestamp is out of bounds"));

  sqlite3* db = connection.native_handle();
  TARNUVO_TRY_DB(tx, detail::Transaction::begin(db, detail::BeginMode::deferred));
  {
    // The added origin sticks: a reverse record for an added device leaves it added, while an
    // added record promotes a reverse one. The other fields take the new values, so the address
    // list is replaced, not merged.
    TARNUVO_TRY_DB(stmt, Statement::prepare(db,
        "INSERT INTO manual_devices (device_id, addresses, display_name, platform, origin, "
        "last_connected_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT (device_id) DO UPDATE SET addresses = excluded.addresses, "
        "display_name = excluded.display_name, platform = excluded.platform, "
        "origin = CASE WHEN manual_devices.origin = 'added' THEN 'added' ELSE excluded.origin END, "
        "last_connected_at = excluded.last_connected_at"));
    TARNUVO_CHECK_DB(stmt.bind_blob(1, d.device_id));
    TARNUVO_CHECK_DB(stmt.bind_text(2, join_lines(d.addresses)));
    TARNUVO_CHECK_DB(stmt.bind_text(3, d.display_name));
    TARNUVO_CHECK_DB(stmt.bind_text(4, d.platform));
    TARNUVO_CHECK_DB(stmt.bind_text(5, to_word(d.origin)));
    TARNUVO_CHECK_DB(stmt.bind_int(6, d.last_connected_at));
    TARNUVO_CHECK_DB(stmt.run());
  }
  // Trimming runs after the write so that the new row counts. That row can itself be evicted if
  // its last_connected_at ranks below the cap, so callers should look for its id in the result.
  std::vector<DeviceId> evicted;
  for (auto [origin, cap] : {std::pair{ManualDeviceOrigin::added, kManualAddedCap},
                             std::pair{ManualDeviceOrigin::reverse, kManualReverseCap}}) {
    // OFFSET skips the rows to keep, and SQLite needs a LIMIT before it, where -1 means no limit.
    // With five rows and a cap of three, the two oldest come back.
    TARNUVO_TRY_DB(stmt, Statement::prepare(db,
        "SELECT device_id FROM manual_devices WHERE origin = ?1 "
        "ORDER BY last_connected_at DESC, device_id ASC LIMIT -1 OFFSET ?2"));
    TARNUVO_CHECK_DB(stmt.bind_text(1, to_word(origin)));
    TARNUVO_CHECK_DB(stmt.bind_int(2, static_cast<std::int64_t>(cap)));
    // Ids are collected first and deleted later, so no row disappears under the running SELECT.
    for (;;) {
      TARNUVO_TRY_DB(row, stmt.step());
      if (!row) break;
      TARNUVO_TRY_DB(id, stmt.column_fixed_blob<32>(0, "device_id"));
      evicted.push_back(id);
    }
  }
  if (!evicted.empty()) {
    TARNUVO_TRY_DB(stmt, Statement::prepare(db, "DELETE FROM manual_devices WHERE device_id = ?1"));
    for (const auto& id : evicted) {
      TARNUVO_CHECK_DB(stmt.bind_blob(1, id));
      TARNUVO_CHECK_DB(stmt.run());
      // A stepped statement must be reset before it can be bound again for the next id.
      sqlite3_reset(stmt.handle());
    }
  }
  TARNUVO_CHECK_DB(tx.commit());
  return evicted;
}

// Removes one address, compared exactly, and returns those that are left. With "a" and "b" stored,
// removing "a" stores and returns "b"; an address not in the list changes nothing. An empty result
// means either that the device had no row or that its last address went and the row was deleted.
Result<std::vector<std::string>, StorageError> update_manual_device_addresses(
    Connection& connection, const DeviceId& device_id, std::string_view address) {
  sqlite3* db = connection.native_handle();
  TARNUVO_TRY_DB(tx, detail::Transaction::begin(db, detail::BeginMode::deferred));
  std::vector<std::string> remaining;
  {
    TARNUVO_TRY_DB(stmt, Statement::prepare(db, "SELECT addresses FROM manual_devices WHERE device_id = ?1"));
    TARNUVO_CHECK_DB(stmt.bind_blob(1, device_id));
    TARNUVO_TRY_DB(row, stmt.step());
    if (!row) return std::vector<std::string>{};  // the transaction rolls back
    TARNUVO_TRY_DB(stored, stmt.column_text(0, "addresses"));
    for (auto& piece : split_lines(stored)) {
      if (piece != address) remaining.push_back(std::move(piece));
    }
  }
  // Writing an empty list would store empty text, which reads back as one empty address, so the
  // row is deleted instead.
  if (!remaining.empty()) {
    TARNUVO_TRY_DB(stmt, Statement::prepare(db,
        "UPDATE manual_devices SET addresses = ?2 WHERE device_id = ?1"));
    TARNUVO_CHECK_DB(stmt.bind_blob(1, device_id));
    TARNUVO_CHECK_DB(stmt.bind_text(2, join_lines(remaining)));
    TARNUVO_CHECK_DB(stmt.run());
  } else {
    TARNUVO_TRY_DB(stmt, Statement::prepare(db, "DELETE FROM manual_devices WHERE device_id = ?1"));
    TARNUVO_CHECK_DB(stmt.bind_blob(1, device_id));
    TARNUVO_CHECK_DB(stmt.run());
  }
  TARNUVO_CHECK_DB(tx.commit());
  return remaining;
}

}  // namespace tarnuvo::storage
