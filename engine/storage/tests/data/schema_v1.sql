-- A database file at schema version 1, with rows in every table that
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
PRAGMA user_version = 1;
INSERT INTO devices VALUES (X'0100000000000000000000000000000000000000000000000000000000000000', 'old peer', X'0200000000000000000000000000000000000000000000000000000000000000', 'verified', 10, '[]', '[]');
INSERT INTO transfers (transfer_id, session_id, direction, peer_device_id, peer_device_name, state,
  manifest_hash, total_bytes, verified_bytes, created_at, updated_at)
  VALUES (X'07000000000000000000000000000000', X'08000000000000000000000000000000', 'receive', X'0100000000000000000000000000000000000000000000000000000000000000', 'old peer', 'paused',
  X'0300000000000000000000000000000000000000000000000000000000000000', 500, 40, 1, 2);
INSERT INTO transfer_files (transfer_id, file_id, relative_path, size, mtime_ms, state)
  VALUES (X'07000000000000000000000000000000', X'09000000000000000000000000000000', 'a/b.txt', 500, 3, 'transferring');
INSERT INTO verified_ranges VALUES (X'07000000000000000000000000000000', X'09000000000000000000000000000000', 0, 40, 1);
COMMIT;
