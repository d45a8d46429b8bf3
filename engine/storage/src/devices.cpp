/*
 * Stores peer devices, their trust state and their auto receive rules in SQLite. Trust moves
 * between enum and text through one word table, and the queries here spell out the same words, so
 * both have to agree. An auto receive rule can be switched on only for a device whose row is
 * already verified, so upsert_device has to come first. Listing checks trust again through a join,
 * so a rule is shown only while its device is verified.
 */
#include <string>

#include "sqlite.hpp"
#include "tarnuvo/storage/devices.hpp"

namespace tarnuvo::storage {

using detail::Statement;

namespace {
// The position of a word is the numeric value of its DeviceTrustState, in both directions, so
// index 1 is "verified". Reordering the words would change the trust that gets stored. The devices
// table accepts exactly these three words.
constexpr std::array<std::string_view, 3> kTrustWords = {"unknown", "verified", "blocked"};
}  // namespace

// Indexes without a range check, so the value has to be 0, 1 or 2.
std::string_view to_word(DeviceTrustState value) { return kTrustWords[static_cast<int>(value)]; }

// The match is exact and case-sensitive: "blocked" gives state 2, while "Blocked" gives nullopt.
// An unrecognised word therefore stays distinct from the valid state "unknown".
std::optional<DeviceTrustState> parse_device_trust_state(std::string_view word) {
  for (std::size_t i = 0; i < kTrustWords.size(); ++i) {
    if (kTrustWords[i] == word) return static_cast<DeviceTrustState>(i);
  }
  return std::nullopt;
}

// The size limits repeat the CHECK limits of the devices table and count bytes, as the table does.
// Testing them first reports an oversized field as invalid input with its own message, before
// SQLite sees it.
Result<void, StorageError> upsert_device(Connection& connection, const DeviceRecord& d) {
  if (d.display_name.size() > 1024) return fail(invalid_input("device display name exceeds size limit"));
  if (d.last_addresses.size() > 16384) {
    return fail(invalid_input("device address cache exceeds size limit"));
  }
  if (d.capabilities.size() > 16384) return fail(invalid_input("device capabilities exceed size limit"));
  // The conflict branch updates the row in place. Replacing it would delete the old row, and
  // auto_receive_rules hangs off it with ON DELETE CASCADE. The update also fires the trigger that
  // disables the device's rule when trust is no longer verified or the public key differs.
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "INSERT INTO devices (device_id, display_name, public_key, trust_state, last_seen_at, "
      "last_addresses, capabilities) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT (device_id) DO UPDATE SET display_name = excluded.display_name, "
      "public_key = excluded.public_key, trust_state = excluded.trust_state, "
      "last_seen_at = excluded.last_seen_at, last_addresses = excluded.last_addresses, "
      "capabilities = excluded.capabilities"));
  TARNUVO_CHECK_DB(stmt.bind_blob(1, d.device_id));
  TARNUVO_CHECK_DB(stmt.bind_text(2, d.display_name));
  TARNUVO_CHECK_DB(stmt.bind_blob(3, d.public_key));
  TARNUVO_CHECK_DB(stmt.bind_text(4, to_word(d.trust_state)));
  TARNUVO_CHECK_DB(stmt.bind_int(5, d.last_seen_at));
  TARNUVO_CHECK_DB(stmt.bind_text(6, d.last_addresses));
  TARNUVO_CHECK_DB(stmt.bind_text(7, d.capabilities));
  TARNUVO_CHECK_DB(stmt.run());
  return {};
}

// A blocked device drops to unknown, not back to verified. The trust test in the WHERE clause
// keeps a verified device from being downgraded; such a device, or a missing one, is left alone
// and the call still succeeds.
Result<void, StorageError> unblock_device_record(Connection& connection, const DeviceId& device_id) {
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "UPDATE devices SET trust_state = 'unknown' WHERE device_id = ?1 AND trust_state = 'blocked'"));
  TARNUVO_CHECK_DB(stmt.bind_blob(1, device_id));
  TARNUVO_CHECK_DB(stmt.run());
  return {};
}

Result<std::optional<std::string>, StorageError> get_device_display_name(Connection& connection,
                                                                         const DeviceId& device_id) {
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "SELECT display_name FROM devices WHERE device_id = ?1"));
  TARNUVO_CHECK_DB(stmt.bind_blob(1, device_id));
  TARNUVO_TRY_DB(row, stmt.step());
  // No row is a success with an empty optional, distinct from a stored name that is an empty
  // string.
  if (!row) return std::optional<std::string>{};
  TARNUVO_TRY_DB(name, stmt.column_text(0, "display_name"));
  return std::optional<std::string>(std::move(name));
}

Result<void, StorageError> set_auto_receive_rule_record(Connection& connection,
                                                        const DeviceId& device_id, bool enabled,
                                                        std::int64_t now) {
  if (now < 0) return fail(invalid_input("auto receive timestamp is out of bounds"));
  sqlite3* db = connection.native_handle();
  // The trust check and the write share one transaction, so trust cannot change between them.
  // Returning before commit drops the whole change.
  TARNUVO_TRY_DB(tx, detail::Transaction::begin(db, detail::BeginMode::deferred));
  if (enabled) {
    {
      TARNUVO_TRY_DB(stmt, Statement::prepare(db,
          "SELECT trust_state = 'verified' FROM devices WHERE device_id = ?1"));
      TARNUVO_CHECK_DB(stmt.bind_blob(1, device_id));
      TARNUVO_TRY_DB(row, stmt.step());
      // Stays false when the device has no row, so an unknown device is refused just like an
      // unverified one.
      bool verified = false;
      if (row) {
        TARNUVO_TRY_DB(value, stmt.column_int(0, "trust_state"));
        verified = value != 0;
      }
      if (!verified) return fail(invalid_input("auto receive identity is not verified"));
    }
    // Default limits apply to a new rule only; enabling an existing rule keeps its stored limits
    // and created_at. The max keeps updated_at from going backwards: with 500 stored and now at
    // 400, it stays 500.
    TARNUVO_TRY_DB(stmt, Statement::prepare(db,
        "INSERT INTO auto_receive_rules (device_id, enabled, max_total_bytes, max_entry_count, "
        "created_at, updated_at) VALUES (?1, 1, ?2, ?3, ?4, ?4) "
        "ON CONFLICT (device_id) DO UPDATE SET enabled = 1, "
        "updated_at = max(auto_receive_rules.updated_at, excluded.updated_at)"));
    TARNUVO_CHECK_DB(stmt.bind_blob(1, device_id));
    TARNUVO_CHECK_DB(stmt.bind_int(2, static_cast<std::int64_t>(kDefaultAutoReceiveMaxTotalBytes)));
    TARNUVO_CHECK_DB(stmt.bind_int(3, static_cast<std::int64_t>(kDefaultAutoReceiveMaxEntryCount)));
    TARNUVO_CHECK_DB(stmt.bind_int(4, now));
    TARNUVO_CHECK_DB(stmt.run());
  } else {
    // Disabling needs no trust check, and a device without a rule is a successful no-op.
    TARNUVO_TRY_DB(stmt, Statement::prepare(db,
        "UPDATE auto_receive_rules SET enabled = 0, updated_at = max(updated_at, ?2) "
        "WHERE device_id = ?1"));
    TARNUVO_CHECK_DB(stmt.bind_blob(1, device_id));
    TARNUVO_CHECK_DB(stmt.bind_int(2, now));
    TARNUVO_CHECK_DB(stmt.run());
  }
  TARNUVO_CHECK_DB(tx.commit());
  return {};
}

// Names come from the devices row, so they are current. Names that differ only in case tie, and
// device_id then fixes their order.
Result<std::vector<AutoReceiveRuleRecord>, StorageError> list_auto_receive_rules(
    Connection& connection) {
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "SELECT r.device_id, d.display_name, r.enabled, r.max_total_bytes, r.max_entry_count, "
      "r.created_at, r.updated_at FROM auto_receive_rules AS r JOIN devices AS d "
      "ON d.device_id = r.device_id WHERE r.enabled = 1 AND d.trust_state = 'verified' "
      "ORDER BY d.display_name COLLATE NOCASE, r.device_id"));
  std::vector<AutoReceiveRuleRecord> out;
  for (;;) {
    TARNUVO_TRY_DB(row, stmt.step());
    if (!row) break;
    TARNUVO_TRY_DB(device_id, stmt.column_fixed_blob<32>(0, "device_id"));
    TARNUVO_TRY_DB(name, stmt.column_text(1, "display_name"));
    TARNUVO_TRY_DB(enabled, stmt.column_int(2, "enabled"));
    TARNUVO_TRY_DB(max_bytes, stmt.column_int(3, "max_total_bytes"));
    // Tested before the unsigned cast, which would turn -1 into 18446744073709551615, in effect no
    // limit.
    if (max_bytes < 0) {
      return fail(detail::query_error(detail::column_error("max_total_bytes", "negative")));
    }
    TARNUVO_TRY_DB(max_entries, stmt.column_int(4, "max_entry_count"));
    if (max_entries < 0) {
      return fail(detail::query_error(detail::column_error("max_entry_count", "negative")));
    }
    TARNUVO_TRY_DB(created, stmt.column_int(5, "created_at"));
    TARNUVO_TRY_DB(updated, stmt.column_int(6, "updated_at"));
    AutoReceiveRuleRecord rule;
    rule.device_id = device_id;
    rule.display_name = std::move(name);
    rule.enabled = enabled != 0;
    rule.max_total_bytes = static_cast<std::uint64_t>(max_bytes);
    rule.max_entry_count = static_cast<std::uint64_t>(max_entries);
    rule.created_at = created;
    rule.updated_at = updated;
    out.push_back(std::move(rule));
  }
  return out;
}

}  // namespace tarnuvo::storage
