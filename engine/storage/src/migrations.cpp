// The engine database schema, as twelve migrations. Migration v moves a file
// from user_version v-1 to v; each runs in its own immediate transaction.
#include <array>
#include <string_view>

#include "tarnuvo/storage/database.hpp"

namespace tarnuvo::storage {
namespace {

// Sizes are measured on a cast to BLOB because length() of TEXT counts characters, not bytes: "é"
// is one character but two bytes in UTF-8. Tables come in order of reference, with devices first.
// With foreign keys enforced, deleting a transfer takes its files and their verified ranges along,
// while a device still named by a transfer cannot be deleted. A range must end after it starts, so
// empty ranges are refused, and verified_bytes may not pass total_bytes.
constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE devices (
  device_id BLOB NOT NULL PRIMARY KEY CHECK (length(device_id) = 32),
  display_name TEXT NOT NULL CHECK (length(CAST(display_name AS BLOB)) <= 1024),
  public_key BLOB NOT NULL CHECK (length(public_key) = 32),
  trust_state TEXT NOT NULL CHECK (trust_state IN ('unknown', 'verified', 'blocked')),
  last_seen_at INTEGER NOT NULL,
  last_addresses TEXT NOT NULL CHECK (length(CAST(last_addresses AS BLOB)) <= 16384),
  capabilities TEXT NOT NULL CHECK (length(CAST(capabilities AS BLOB)) <= 16384)
) STRICT;
CREATE TABLE transfers (
  transfer_id BLOB NOT NULL PRIMARY KEY CHECK (length(transfer_id) = 16),
  session_id BLOB NOT NULL UNIQUE CHECK (length(session_id) = 16),
  direction TEXT NOT NULL CHECK (direction IN ('send', 'receive')),
  peer_device_id BLOB NOT NULL REFERENCES devices(device_id),
  peer_device_name TEXT NOT NULL CHECK (length(CAST(peer_device_name AS BLOB)) <= 1024),
  state TEXT NOT NULL CHECK (state IN ('draft', 'offering', 'awaiting_acceptance', 'preparing',
    'transferring', 'paused', 'waiting_for_peer', 'verifying', 'cancelling', 'completed',
    'cancelled', 'failed')),
  manifest_hash BLOB NOT NULL CHECK (length(manifest_hash) = 32),
  total_bytes INTEGER NOT NULL CHECK (total_bytes >= 0),
  verified_bytes INTEGER NOT NULL DEFAULT 0 CHECK (verified_bytes >= 0 AND verified_bytes <= total_bytes),
  destination_root TEXT CHECK (destination_root IS NULL OR length(CAST(destination_root AS BLOB)) <= 16384),
  error_code TEXT CHECK (error_code IS NULL OR length(CAST(error_code AS BLOB)) <= 256),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  elapsed_millis INTEGER NOT NULL DEFAULT 0 CHECK (elapsed_millis >= 0)
) STRICT;
CREATE TABLE transfer_files (
  transfer_id BLOB NOT NULL REFERENCES transfers(transfer_id) ON DELETE CASCADE,
  file_id BLOB NOT NULL CHECK (length(file_id) = 16),
  relative_path TEXT NOT NULL CHECK (length(CAST(relative_path AS BLOB)) BETWEEN 1 AND 4096),
  source_locator BLOB CHECK (source_locator IS NULL OR length(source_locator) <= 65536),
  temp_path TEXT CHECK (temp_path IS NULL OR length(CAST(temp_path AS BLOB)) <= 16384),
  size INTEGER NOT NULL CHECK (size >= 0),
  mtime_ms INTEGER NOT NULL,
  expected_hash BLOB CHECK (expected_hash IS NULL OR length(expected_hash) = 32),
  actual_hash BLOB CHECK (actual_hash IS NULL OR length(actual_hash) = 32),
  state TEXT NOT NULL CHECK (state IN ('pending', 'transferring', 'verifying', 'completed',
    'source_changed', 'checksum_failed', 'skipped', 'failed')),
  PRIMARY KEY (transfer_id, file_id),
  UNIQUE (transfer_id, relative_path)
) STRICT;
CREATE TABLE verified_ranges (
  transfer_id BLOB NOT NULL,
  file_id BLOB NOT NULL,
  start_offset INTEGER NOT NULL CHECK (start_offset >= 0),
  end_offset INTEGER NOT NULL CHECK (end_offset > start_offset),
  checkpoint_generation INTEGER NOT NULL CHECK (checkpoint_generation >= 0),
  PRIMARY KEY (transfer_id, file_id, start_offset),
  FOREIGN KEY (transfer_id, file_id) REFERENCES transfer_files(transfer_id, file_id) ON DELETE CASCADE
) STRICT, WITHOUT ROWID;
CREATE INDEX transfers_peer_updated_idx ON transfers(peer_device_id, updated_at DESC);
CREATE INDEX transfers_state_updated_idx ON transfers(state, updated_at DESC);
CREATE INDEX verified_ranges_lookup_idx ON verified_ranges(transfer_id, file_id, end_offset);
)sql";

// SQLite needs a default that is not null to add a NOT NULL column; files stored earlier get 0.
constexpr std::string_view kMigration2 = R"sql(
ALTER TABLE transfer_files ADD COLUMN replace_existing INTEGER NOT NULL DEFAULT 0
  CHECK (replace_existing IN (0, 1));
)sql";

// A reason may be present only while state is 'paused', so an update that moves a transfer out of
// that state has to set pause_reason to NULL in the same statement. A paused transfer without a
// reason is allowed, and existing rows start with NULL.
constexpr std::string_view kMigration3 = R"sql(
ALTER TABLE transfers ADD COLUMN pause_reason TEXT CHECK (pause_reason IS NULL OR (state = 'paused'
  AND pause_reason IN ('user_requested', 'system_background_expired', 'platform_service_stopped',
  'recovery_required')));
)sql";

// The default total of 10737418240 bytes is 10 GiB and the upper bound is 16 TiB. Two triggers
// refuse an enabled rule unless the device is verified, whichever code writes it. The third
// disables the rule when trust leaves 'verified' or the public key changes, even if the new key
// arrives marked as verified. Nothing in the schema enables it again when trust returns. Its max()
// includes created_at so that the CHECK on updated_at still holds, and setting enabled to 0 does
// not set off the update trigger's refusal.
constexpr std::string_view kMigration4 = R"sql(
CREATE TABLE auto_receive_rules (
  device_id BLOB NOT NULL PRIMARY KEY REFERENCES devices(device_id) ON DELETE CASCADE
    CHECK (length(device_id) = 32),
  enabled INTEGER NOT NULL DEFAULT 0 CHECK (enabled IN (0, 1)),
  max_total_bytes INTEGER NOT NULL DEFAULT 10737418240 CHECK (max_total_bytes BETWEEN 1 AND 17592186044416),
  max_entry_count INTEGER NOT NULL DEFAULT 10000 CHECK (max_entry_count BETWEEN 1 AND 100000),
  created_at INTEGER NOT NULL CHECK (created_at >= 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;
CREATE TRIGGER auto_receive_rules_require_verified_insert
BEFORE INSERT ON auto_receive_rules
WHEN NEW.enabled = 1 AND NOT EXISTS (
  SELECT 1 FROM devices WHERE device_id = NEW.device_id AND trust_state = 'verified')
BEGIN
  SELECT RAISE(ABORT, 'auto receive requires a verified identity');
END;
CREATE TRIGGER auto_receive_rules_require_verified_update
BEFORE UPDATE OF enabled, device_id ON auto_receive_rules
WHEN NEW.enabled = 1 AND NOT EXISTS (
  SELECT 1 FROM devices WHERE device_id = NEW.device_id AND trust_state = 'verified')
BEGIN
  SELECT RAISE(ABORT, 'auto receive requires a verified identity');
END;
CREATE TRIGGER devices_disable_auto_receive_after_trust_change
AFTER UPDATE OF trust_state, public_key ON devices
WHEN NEW.trust_state <> 'verified' OR NEW.public_key <> OLD.public_key
BEGIN
  UPDATE auto_receive_rules
     SET enabled = 0,
         updated_at = max(updated_at, NEW.last_seen_at, created_at)
   WHERE device_id = NEW.device_id AND enabled = 1;
END;
)sql";

// Existing transfers count as not text through the default of 0.
constexpr std::string_view kMigration5 = R"sql(
ALTER TABLE transfers ADD COLUMN is_text INTEGER NOT NULL DEFAULT 0 CHECK (is_text IN (0, 1));
)sql";

// Depends on is_text from migration 5, so the order of the two is fixed. The length is in
// characters here, not bytes, from 1 to 20. An empty preview has to be stored as NULL, and
// clearing is_text means clearing the preview in the same update.
constexpr std::string_view kMigration6 = R"sql(
ALTER TABLE transfers ADD COLUMN text_preview TEXT CHECK (text_preview IS NULL
  OR (is_text = 1 AND length(text_preview) BETWEEN 1 AND 20));
)sql";

// Both columns are NULL for files stored earlier. The index leaves out rows without
// final_mtime_ns, so a query can use it only if its conditions rule out NULL there, as an equality
// test on that column does. An empty key is refused; absence is written as NULL.
constexpr std::string_view kMigration7 = R"sql(
ALTER TABLE transfer_files ADD COLUMN final_mtime_ns INTEGER;
ALTER TABLE transfer_files ADD COLUMN final_file_key BLOB CHECK (final_file_key IS NULL
  OR length(final_file_key) BETWEEN 1 AND 64);
CREATE INDEX transfer_files_final_fingerprint_idx ON transfer_files(relative_path, size, final_mtime_ns)
  WHERE final_mtime_ns IS NOT NULL;
)sql";

// No CHECK ties this flag to is_text, so the table accepts any pairing of the two.
constexpr std::string_view kMigration8 = R"sql(
ALTER TABLE transfers ADD COLUMN is_clipboard INTEGER NOT NULL DEFAULT 0 CHECK (is_clipboard IN (0, 1));
)sql";

// There is no foreign key to devices, so a manual device can exist without a row there. The 4096
// byte limit covers the joined address text, line feeds included: three addresses of 20 bytes take
// 62. The index leads with origin and then the newest connection, which suits the eviction query
// in upsert_manual_device.
constexpr std::string_view kMigration9 = R"sql(
CREATE TABLE manual_devices (
  device_id BLOB NOT NULL PRIMARY KEY CHECK (length(device_id) = 32),
  addresses TEXT NOT NULL CHECK (length(CAST(addresses AS BLOB)) <= 4096),
  display_name TEXT NOT NULL CHECK (length(CAST(display_name AS BLOB)) <= 1024),
  platform TEXT NOT NULL CHECK (length(CAST(platform AS BLOB)) <= 64),
  origin TEXT NOT NULL CHECK (origin IN ('added', 'reverse')),
  last_connected_at INTEGER NOT NULL CHECK (last_connected_at >= 0)
) STRICT;
CREATE INDEX manual_devices_origin_connected_idx ON manual_devices(origin, last_connected_at DESC);
)sql";

// The CHECK on the primary key limits relay_server_config to a single row with id 1, so writers
// update that row rather than add another. fixed_port is NULL or 1 to 65535, so 0 cannot stand for
// an unset port. None of the three tables refers to devices. Both indexes end in the device id, so
// rows with equal times still have a definite order.
constexpr std::string_view kMigration10 = R"sql(
CREATE TABLE relay_server_config (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  enabled INTEGER NOT NULL DEFAULT 0 CHECK (enabled IN (0, 1)),
  fixed_port INTEGER CHECK (fixed_port IS NULL OR fixed_port BETWEEN 1 AND 65535),
  join_code TEXT NOT NULL CHECK (length(CAST(join_code AS BLOB)) BETWEEN 4 AND 64),
  updated_at INTEGER NOT NULL CHECK (updated_at >= 0)
) STRICT;
CREATE TABLE relay_authorized_clients (
  device_id BLOB NOT NULL PRIMARY KEY CHECK (length(device_id) = 32),
  display_name TEXT NOT NULL CHECK (length(CAST(display_name AS BLOB)) <= 1024),
  platform TEXT NOT NULL CHECK (length(CAST(platform AS BLOB)) <= 64),
  authorized_at INTEGER NOT NULL CHECK (authorized_at >= 0),
  last_seen_at INTEGER NOT NULL CHECK (last_seen_at >= 0)
) STRICT;
CREATE INDEX relay_authorized_clients_seen_idx ON relay_authorized_clients(last_seen_at DESC, device_id);
CREATE TABLE saved_relays (
  relay_device_id BLOB NOT NULL PRIMARY KEY CHECK (length(relay_device_id) = 32),
  display_name TEXT NOT NULL CHECK (length(CAST(display_name AS BLOB)) <= 1024),
  addresses TEXT NOT NULL CHECK (length(CAST(addresses AS BLOB)) <= 4096),
  last_connected_at INTEGER NOT NULL CHECK (last_connected_at >= 0)
) STRICT;
CREATE INDEX saved_relays_connected_idx ON saved_relays(last_connected_at DESC, relay_device_id);
)sql";

// Existing transfers get NULL, which stays distinct from the valid value 0. Both bounds are
// included, so five values fit, and a further one needs a later migration that widens the CHECK.
constexpr std::string_view kMigration11 = R"sql(
ALTER TABLE transfers ADD COLUMN send_type INTEGER CHECK (send_type IS NULL OR send_type BETWEEN 0 AND 4);
)sql";

// What the transfer's card showed while it ran: its title, its count of
// files and its average rate over the bytes that crossed the wire.
constexpr std::string_view kMigration12 = R"sql(
ALTER TABLE transfers ADD COLUMN shown_title TEXT CHECK (shown_title IS NULL
  OR (length(CAST(shown_title AS BLOB)) BETWEEN 1 AND 10240 AND instr(shown_title, char(0)) = 0));
ALTER TABLE transfers ADD COLUMN shown_file_count INTEGER CHECK (shown_file_count IS NULL OR shown_file_count >= 0);
ALTER TABLE transfers ADD COLUMN average_rate INTEGER CHECK (average_rate IS NULL OR average_rate >= 0);
)sql";

// Position is version minus one, so new migrations go at the end. Raising kSchemaVersion without
// adding an entry still compiles and leaves an empty view in the last place, so change both
// together. A file already at a version does not run that text again, so edits to an earlier
// migration would reach only files that have yet to pass it.
constexpr std::array<std::string_view, kSchemaVersion> kMigrations = {
    kMigration1, kMigration2, kMigration3,  kMigration4,  kMigration5,  kMigration6,
    kMigration7, kMigration8, kMigration9,  kMigration10, kMigration11, kMigration12,
};

}  // namespace

// Versions count from 1: version 1 reads index 0 and version 12 reads index 11. The range test has
// to come first, because 0 minus 1 wraps to 4294967295 in unsigned arithmetic. Out of range gives
// an empty view, not an error, so the caller has to check for it. The views point at string
// literals and stay valid for the whole run.
std::string_view migration_sql(std::uint32_t version) {
  if (version < 1 || version > kSchemaVersion) return {};
  return kMigrations[version - 1];
}

}  // namespace tarnuvo::storage
