-- A database file at schema version 11, with rows in every table that
-- version has. Frozen: the upgrade tests start from this text.
BEGIN;
-- migration 1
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
-- migration 2
ALTER TABLE transfer_files ADD COLUMN replace_existing INTEGER NOT NULL DEFAULT 0
  CHECK (replace_existing IN (0, 1));
-- migration 3
ALTER TABLE transfers ADD COLUMN pause_reason TEXT CHECK (pause_reason IS NULL OR (state = 'paused'
  AND pause_reason IN ('user_requested', 'system_background_expired', 'platform_service_stopped',
  'recovery_required')));
-- migration 4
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
-- migration 5
ALTER TABLE transfers ADD COLUMN is_text INTEGER NOT NULL DEFAULT 0 CHECK (is_text IN (0, 1));
-- migration 6
ALTER TABLE transfers ADD COLUMN text_preview TEXT CHECK (text_preview IS NULL
  OR (is_text = 1 AND length(text_preview) BETWEEN 1 AND 20));
-- migration 7
ALTER TABLE transfer_files ADD COLUMN final_mtime_ns INTEGER;
ALTER TABLE transfer_files ADD COLUMN final_file_key BLOB CHECK (final_file_key IS NULL
  OR length(final_file_key) BETWEEN 1 AND 64);
CREATE INDEX transfer_files_final_fingerprint_idx ON transfer_files(relative_path, size, final_mtime_ns)
  WHERE final_mtime_ns IS NOT NULL;
-- migration 8
ALTER TABLE transfers ADD COLUMN is_clipboard INTEGER NOT NULL DEFAULT 0 CHECK (is_clipboard IN (0, 1));
-- migration 9
CREATE TABLE manual_devices (
  device_id BLOB NOT NULL PRIMARY KEY CHECK (length(device_id) = 32),
  addresses TEXT NOT NULL CHECK (length(CAST(addresses AS BLOB)) <= 4096),
  display_name TEXT NOT NULL CHECK (length(CAST(display_name AS BLOB)) <= 1024),
  platform TEXT NOT NULL CHECK (length(CAST(platform AS BLOB)) <= 64),
  origin TEXT NOT NULL CHECK (origin IN ('added', 'reverse')),
  last_connected_at INTEGER NOT NULL CHECK (last_connected_at >= 0)
) STRICT;
CREATE INDEX manual_devices_origin_connected_idx ON manual_devices(origin, last_connected_at DESC);
-- migration 10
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
-- migration 11
ALTER TABLE transfers ADD COLUMN send_type INTEGER CHECK (send_type IS NULL OR send_type BETWEEN 0 AND 4);
PRAGMA user_version = 11;
INSERT INTO devices VALUES (X'0100000000000000000000000000000000000000000000000000000000000000', 'old peer', X'0200000000000000000000000000000000000000000000000000000000000000', 'verified', 10, '[]', '[]');
INSERT INTO transfers (transfer_id, session_id, direction, peer_device_id, peer_device_name, state,
  manifest_hash, total_bytes, verified_bytes, created_at, updated_at)
  VALUES (X'07000000000000000000000000000000', X'08000000000000000000000000000000', 'receive', X'0100000000000000000000000000000000000000000000000000000000000000', 'old peer', 'paused',
  X'0300000000000000000000000000000000000000000000000000000000000000', 500, 40, 1, 2);
INSERT INTO transfer_files (transfer_id, file_id, relative_path, size, mtime_ms, state)
  VALUES (X'07000000000000000000000000000000', X'09000000000000000000000000000000', 'a/b.txt', 500, 3, 'transferring');
INSERT INTO verified_ranges VALUES (X'07000000000000000000000000000000', X'09000000000000000000000000000000', 0, 40, 1);
INSERT INTO auto_receive_rules (device_id, enabled, created_at, updated_at) VALUES (X'0100000000000000000000000000000000000000000000000000000000000000', 1, 5, 6);
INSERT INTO manual_devices VALUES (X'0400000000000000000000000000000000000000000000000000000000000000', '10.0.0.1:7000', 'lab', 'linux', 'added', 9);
INSERT INTO relay_server_config VALUES (1, 1, 4000, 'abcd', 3);
COMMIT;
