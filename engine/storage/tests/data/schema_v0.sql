-- A database file at schema version 0, with rows in every table that
-- version has. Frozen: the upgrade tests start from this text.
BEGIN;
PRAGMA user_version = 0;
COMMIT;
