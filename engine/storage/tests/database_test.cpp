// Opening, configuration, integrity checks, migrations and storage errors.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "../src/sqlite.hpp"
#include "storage_fixture.hpp"
#include "tarnuvo/storage/error.hpp"

namespace tarnuvo::storage::testing {
namespace {

using tarnuvo::testing::read_file;
using tarnuvo::testing::write_file;

// Writes a database at schema `version` with the sqlite3 program from the
// frozen fixture of that version (tests/data/schema_v<version>.sql: the
// schema as the migrations left it, and rows in every table it has).
void build_old_database(const std::filesystem::path& path, std::uint32_t version) {
  // The path goes inside single quotes so that the sqlite3 program takes it as one argument of
  // .read, even with spaces in it.
  const auto fixture = std::filesystem::path(TARNUVO_TEST_DATA_DIR) / ("schema_v" + std::to_string(version) + ".sql");
  sqlite_cli(path, ".read '" + fixture.string() + "'");
  // Checks the fixture itself: the script has to set user_version to the version in its name. A
  // failed ASSERT returns from this helper only, so the calling test still runs on.
  ASSERT_EQ(sqlite_cli(path, "PRAGMA user_version"), std::to_string(version) + "\n");
}

class DatabaseTest : public StorageTest {};

TEST_F(DatabaseTest, FreshFileIsConfiguredAndAtCurrentVersion) {
  // Foreign keys, synchronous, the checkpoint interval and secure_delete are settings of a
  // connection, not of the file, so they can only be asked through db_. WAL mode is recorded in
  // the file, which is why the sqlite3 program sees it too. Synchronous 2 is FULL, and the
  // checkpoint interval is counted in pages.
  EXPECT_EQ(query_text(db_, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(query_text(db_, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text(db_, "PRAGMA synchronous"), "2");
  EXPECT_EQ(query_text(db_, "PRAGMA wal_autocheckpoint"), "500");
  EXPECT_EQ(query_text(db_, "PRAGMA secure_delete"), "1");
  EXPECT_EQ(read_user_version(db_).value(), kSchemaVersion);
  // The sqlite3 program reads the same file independently.
  EXPECT_EQ(cli("PRAGMA user_version"), std::to_string(kSchemaVersion) + "\n");
  EXPECT_EQ(cli("PRAGMA journal_mode"), "wal\n");
  // The filter drops the names SQLite reserves for itself, such as the indexes it makes for keys.
  // A migration that adds an index, table or trigger needs a line here, placed by type and then by
  // name.
  EXPECT_EQ(cli("SELECT type || ' ' || name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' "
                "ORDER BY type, name"),
            "index manual_devices_origin_connected_idx\n"
            "index relay_authorized_clients_seen_idx\n"
            "index saved_relays_connected_idx\n"
            "index transfer_files_final_fingerprint_idx\n"
            "index transfers_peer_updated_idx\n"
            "index transfers_state_updated_idx\n"
            "index verified_ranges_lookup_idx\n"
            "table auto_receive_rules\n"
            "table devices\n"
            "table manual_devices\n"
            "table relay_authorized_clients\n"
            "table relay_server_config\n"
            "table saved_relays\n"
            "table transfer_files\n"
            "table transfers\n"
            "table verified_ranges\n"
            "trigger auto_receive_rules_require_verified_insert\n"
            "trigger auto_receive_rules_require_verified_update\n"
            "trigger devices_disable_auto_receive_after_trust_change\n");
  EXPECT_EQ(cli("SELECT group_concat(name, ',') FROM pragma_table_info('transfers')"),
            "transfer_id,session_id,direction,peer_device_id,peer_device_name,state,manifest_hash,"
            "total_bytes,verified_bytes,destination_root,error_code,created_at,updated_at,"
            "elapsed_millis,pause_reason,is_text,text_preview,is_clipboard,send_type,shown_title,shown_file_count,"
            "average_rate\n");
  EXPECT_EQ(cli("SELECT group_concat(name, ',') FROM pragma_table_info('transfer_files')"),
            "transfer_id,file_id,relative_path,source_locator,temp_path,size,mtime_ms,expected_hash,"
            "actual_hash,state,replace_existing,final_mtime_ns,final_file_key\n");
  // The two numbers are the strict flag and the WITHOUT ROWID flag. So devices is a STRICT table
  // with a rowid, while verified_ranges is STRICT and has none.
  EXPECT_EQ(cli("SELECT group_concat(name || ':' || strict || ':' || wr, ',') FROM pragma_table_list "
                "WHERE schema = 'main' AND name IN ('verified_ranges', 'devices') ORDER BY name"),
            "devices:1:0,verified_ranges:1:1\n");
}

TEST_F(DatabaseTest, ReopeningACurrentFileKeepsItsRows) {
  add_device(id32(1));
  // The second open finds the file already at the current version, so it must leave both the
  // version and the row as they were.
  reopen();
  EXPECT_EQ(read_user_version(db_).value(), kSchemaVersion);
  EXPECT_EQ(get_device_display_name(db_, id32(1)).value(), "peer");
}

// An open that succeeded leaves SQLite's close as it is: the last close
// copies the log into the file and removes it.
TEST_F(DatabaseTest, ClosingAnOpenedDatabaseFoldsItsLogIntoTheFile) {
  if (!tarnuvo::testing::have_program("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
  add_device(id32(1));
  // The log has to exist before the close, or finding it gone afterwards would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(path_.string() + "-wal"));
  // Assigning an empty Connection destroys the open one. It is the only connection to this file,
  // so SQLite treats its close as the last.
  db_ = Connection();
  EXPECT_FALSE(std::filesystem::exists(path_.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path_.string() + "-shm"));
  // The file on its own holds the row.
  std::filesystem::create_directory(dir_ / "alone");
  const auto alone = dir_ / "alone" / kDatabaseFileName;
  // Only the main file is copied, into a folder of its own, so no log beside it can supply the
  // row.
  std::filesystem::copy_file(path_, alone);
  EXPECT_EQ(sqlite_cli(alone, "SELECT count(*) FROM devices"), "1\n");
}

// The schema's own rules, written past the repository code.
TEST_F(DatabaseTest, SchemaRefusesWhatItsChecksForbid) {
  // The rows below name this device, so a refusal cannot come from a reference to a device that
  // does not exist.
  add_device(id32(1));
  const std::string dev = blob(id32(1));
  const std::string tr = blob(id16(1));
  // Builds a valid row that a case changes in one respect. The extra columns and values are
  // spliced in as two parallel lists, each starting with a comma. The total is 10 bytes, which is
  // the limit the verified_bytes cases of 10 and 11 test. The state is paused by default, since a
  // pause reason is accepted there and refused on a failed row.
  auto transfer_row = [&](const std::string& columns, const std::string& values,
                          const std::string& state = "paused") {
    return "INSERT INTO transfers (transfer_id, session_id, direction, peer_device_id, peer_device_name, "
           "state, manifest_hash, total_bytes, created_at, updated_at" + columns + ") VALUES (" + tr + ", " +
           blob(id16(2)) + ", 'send', " + dev + ", 'p', '" + state + "', " + blob(id32(3)) + ", 10, 1, 1" +
           values + ")";
  };
  const std::string base = transfer_row("", "");
  const std::string file_row = "INSERT INTO transfer_files (transfer_id, file_id, relative_path, size, mtime_ms, state";
  // The same scheme for a file row. It belongs to the transfer that base inserts, so a case has to
  // run base first.
  auto file_insert = [&](const std::string& path, const std::string& extra_columns = "",
                         const std::string& extra_values = "") {
    return file_row + extra_columns + ") VALUES (" + tr + ", " + blob(id16(4)) + ", '" + path + "', 10, 1, 'pending'" +
           extra_values + ")";
  };
  struct Case {
    std::string name;
    std::vector<std::string> statements;  // the last one is judged
    bool accepted;
  };
  const std::string preview20 = "'" + std::string(20, 'a') + "'";
  const std::string preview21 = "'" + std::string(21, 'a') + "'";
  // Twenty euro signs are 20 characters but 60 bytes in UTF-8. That this preview is accepted while
  // 21 plain letters are refused shows that the limit counts characters, not bytes.
  std::string euro20 = "'";
  for (int i = 0; i < 20; ++i) euro20 += "\xe2\x82\xac";
  euro20 += "'";
  // Limits are mostly tested from both sides, such as paths of 4096 and 4097 bytes. A blob literal
  // takes two hex digits a byte, so 130 digits make 65 bytes and 128 make 64. Ranges exclude their
  // end: 5 to 5 is empty and refused, 5 to 6 holds one byte.
  const std::vector<Case> cases = {
      {"pause reason on a failed row", {transfer_row(", pause_reason", ", 'user_requested'", "failed")}, false},
      {"pause reason on a paused row", {transfer_row(", pause_reason", ", 'user_requested'")}, true},
      {"unknown pause reason", {transfer_row(", pause_reason", ", 'tired'")}, false},
      {"preview of 20 characters", {transfer_row(", is_text, text_preview", ", 1, " + preview20)}, true},
      {"preview of 20 three-byte characters", {transfer_row(", is_text, text_preview", ", 1, " + euro20)}, true},
      {"preview of 21 characters", {transfer_row(", is_text, text_preview", ", 1, " + preview21)}, false},
      {"preview without is_text", {transfer_row(", text_preview", ", 'hi'")}, false},
      {"verified above total", {transfer_row(", verified_bytes", ", 11")}, false},
      {"verified equal to total", {transfer_row(", verified_bytes", ", 10")}, true},
      {"send_type 5", {transfer_row(", send_type", ", 5")}, false},
      {"send_type NULL", {transfer_row(", send_type", ", NULL")}, true},
      {"path of 4096 bytes", {base, file_insert(std::string(4096, 'p'))}, true},
      {"path of 4097 bytes", {base, file_insert(std::string(4097, 'p'))}, false},
      {"empty path", {base, file_insert("")}, false},
      {"final key of 0 bytes", {base, file_insert("a", ", final_file_key", ", X''")}, false},
      {"final key of 65 bytes", {base, file_insert("a", ", final_file_key", ", X'" + std::string(130, '0') + "'")}, false},
      {"final key of 64 bytes", {base, file_insert("a", ", final_file_key", ", X'" + std::string(128, '0') + "'")}, true},
      {"final key NULL", {base, file_insert("a", ", final_file_key", ", NULL")}, true},
      {"empty range", {base, file_insert("a"), "INSERT INTO verified_ranges VALUES (" + tr + ", " + blob(id16(4)) + ", 5, 5, 1)"}, false},
      {"range of one byte", {base, file_insert("a"), "INSERT INTO verified_ranges VALUES (" + tr + ", " + blob(id16(4)) + ", 5, 6, 1)"}, true},
      {"relay config id 2", {"INSERT INTO relay_server_config (id, join_code, updated_at) VALUES (2, 'abcd', 1)"}, false},
      {"relay port 0", {"INSERT INTO relay_server_config (id, fixed_port, join_code, updated_at) VALUES (1, 0, 'abcd', 1)"}, false},
      {"relay port 65536", {"INSERT INTO relay_server_config (id, fixed_port, join_code, updated_at) VALUES (1, 65536, 'abcd', 1)"}, false},
      {"relay port NULL", {"INSERT INTO relay_server_config (id, fixed_port, join_code, updated_at) VALUES (1, NULL, 'abcd', 1)"}, true},
      {"text in an integer column", {"INSERT INTO manual_devices VALUES (" + dev + ", 'a', 'n', 'p', 'added', 'soon')"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs inside its own savepoint, because the cases reuse the same transfer and file
    // ids and would otherwise collide with rows left by an earlier one.
    exec(db_, "SAVEPOINT schema_case");
    int rc = SQLITE_OK;
    for (const auto& sql : c.statements) {
      rc = sqlite3_exec(db_.native_handle(), sql.c_str(), nullptr, nullptr, nullptr);
      // Comparing addresses finds the last statement without an index. The statements before it
      // must succeed, or a case expecting a refusal could pass because its setup failed.
      if (&sql != &c.statements.back()) {
        EXPECT_EQ(rc, SQLITE_OK) << sql;
      }
    }
    if (c.accepted) {
      EXPECT_EQ(rc, SQLITE_OK);
    } else {
      // The low byte is the primary result code. A failed CHECK, for example, may come back as the
      // extended code 275, and 275 & 0xff is 19, SQLITE_CONSTRAINT.
      EXPECT_EQ(rc & 0xff, SQLITE_CONSTRAINT);
    }
    // ROLLBACK TO undoes the rows but leaves the savepoint open, so RELEASE is needed to remove it
    // before the next case opens one of the same name.
    exec(db_, "ROLLBACK TO schema_case; RELEASE schema_case");
  }
}

TEST_F(DatabaseTest, SharedConnectionSerialisesCallsFromManyThreads) {
  // The connection moves into the shared wrapper, so db_ must not be used for the rest of the
  // test. The final count is read by the sqlite3 program instead.
  SharedConnection shared(std::move(db_));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (std::uint8_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint8_t i = 0; i < 25; ++i) {
        DeviceRecord d;
        // The thread and loop numbers together make each id distinct, 4 times 25 or 100 in all. A
        // repeated id would update a row and leave the count short.
        d.device_id = id32(t, i);
        d.display_name = "d";
        // The connection is reached only inside the callback, and the callback's result is handed
        // back to the thread that called.
        auto done = shared.with([&](Connection& c) { return upsert_device(c, d); });
        if (!done) ++failures;
      }
    });
  }
  // All threads are joined before the counter and the table are read, so no write can still be
  // under way.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(cli("SELECT count(*) FROM devices"), "100\n");
}

TEST(DatabaseFiles, FileAndFoldersAreCreatedUserOnly) {
  TempDir dir;
  const auto folder = dir / "support" / "nested";
  const auto path = folder / kDatabaseFileName;
  ::umask(022);
  // Under a umask of 022, default creation would give folders 0755 and files 0644. The stricter
  // modes expected below must therefore come from open_database itself.
  auto db = open_database(path);
  ASSERT_TRUE(db.has_value()) << db.error().describe();
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(dir / "support"), 0700u);
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(path), 0600u);
  // The two side files exist only while the database is open, so db must stay alive through these
  // checks.
  EXPECT_EQ(mode(path.string() + "-wal"), 0600u);
  EXPECT_EQ(mode(path.string() + "-shm"), 0600u);
}

// SQLite does not look at the header when it opens a handle, only when it first reads the file.
// The refusal therefore depends on open_database reading from the file before it reports success.
TEST(DatabaseFiles, TextFileIsCorrupt) {
  TempDir dir;
  const auto path = dir / kDatabaseFileName;
  write_file(path, "this is a text file, not a database\n");
  auto db = open_database(path);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code(), "storage.corrupt_database");
  EXPECT_TRUE(db.error().is_damage());
  EXPECT_EQ(db.error().sqlite_code & 0xff, SQLITE_NOTADB);
}

TEST(DatabaseFiles, NewerSchemaIsRefusedAndLeftByteIdentical) {
  // Tries the version just above the supported one and the largest that fits the signed 32-bit
  // user_version field.
  for (std::int64_t version : {std::int64_t{kSchemaVersion} + 1, std::int64_t{2147483647}}) {
    TempDir dir;
    const auto path = dir / kDatabaseFileName;
    sqlite_cli(path, "CREATE TABLE future (x INTEGER); INSERT INTO future VALUES (1); "
                     "PRAGMA user_version = " + std::to_string(version) + ";");
    // The bytes are taken before the open and compared after it. Switching to WAL mode rewrites
    // part of the header, so the version has to be checked before the connection is configured.
    const std::string before = read_file(path);
    auto db = open_database(path);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().code(), "storage.unsupported_schema");
    EXPECT_EQ(db.error().found_version(), static_cast<std::uint32_t>(version));
    EXPECT_EQ(db.error().supported_version(), kSchemaVersion);
    EXPECT_TRUE(db.error().is_damage());
    EXPECT_EQ(read_file(path), before);
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
    // The journal mode is still SQLite's default, delete, which shows that the refused open did
    // not switch it.
    EXPECT_EQ(sqlite_cli(path, "PRAGMA journal_mode; PRAGMA user_version"),
              "delete\n" + std::to_string(version) + "\n");
  }
}

// SQLite stores user_version as a signed number, while the storage code reports versions unsigned.
// A value of -1 must fail as an unreadable column, named in the cause, and not wrap round to a
// huge version that would look like a newer schema.
TEST(DatabaseFiles, NegativeUserVersionIsAnOpenFailure) {
  TempDir dir;
  const auto path = dir / kDatabaseFileName;
  sqlite_cli(path, "PRAGMA user_version = -1;");
  auto db = open_database(path);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code(), "storage.open_failed");
  ASSERT_TRUE(db.error().cause.has_value());
  EXPECT_EQ(db.error().cause->column, "user_version");
  EXPECT_FALSE(db.error().is_damage());
}

TEST(DatabaseFiles, QuickCheckProblemIsCorrupt) {
  TempDir dir;
  const auto path = dir / kDatabaseFileName;
  // A NOT NULL rule written into the schema after a NULL was stored: the file
  // opens, but quick_check names the problem in its first row.
  sqlite_cli(path, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (NULL); "
                   "PRAGMA writable_schema = ON; "
                   "UPDATE sqlite_schema SET sql = 'CREATE TABLE t (x INTEGER NOT NULL)' WHERE name = 't';");
  // Makes sure the edit took effect: if quick_check still said ok, the test would have nothing to
  // detect.
  ASSERT_NE(sqlite_cli(path, "PRAGMA quick_check"), "ok\n");
  auto db = open_database(path);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code(), "storage.corrupt_database");
  EXPECT_TRUE(db.error().is_damage());
}

TEST(DatabaseFiles, UnopenablePathIsAPassingFault) {
  TempDir dir;
  // A folder where the file should be, and a path with a NUL character.
  std::filesystem::create_directories(dir / "taken");
  // The explicit length of 8 keeps the characters after the NUL. Without it the string would end
  // at "bad", which is an ordinary file name.
  for (const std::filesystem::path& path :
       {dir / "taken", std::filesystem::path(std::string("bad\0name", 8))}) {
    auto db = open_database(path);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().code(), "storage.open_failed") << db.error().describe();
    EXPECT_FALSE(db.error().is_damage());
  }
}

TEST(DatabaseFiles, EveryEarlierVersionUpgradesAndKeepsItsRows) {
  if (!tarnuvo::testing::have_program("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
  TempDir fresh_dir;
  ASSERT_TRUE(open_database(fresh_dir / kDatabaseFileName).has_value());
  // This text is the reference that each upgraded file is compared with, so a migration has to
  // leave the same SQL text as a fresh file, not just equivalent tables.
  const std::string fresh_schema = sqlite_cli(fresh_dir / kDatabaseFileName, ".schema");
  // Guards against comparing two empty or failed outputs, which would be equal as well.
  ASSERT_NE(fresh_schema.find("CREATE TABLE saved_relays"), std::string::npos);
  for (std::uint32_t version = 0; version < kSchemaVersion; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    TempDir dir;
    const auto path = dir / kDatabaseFileName;
    build_old_database(path, version);
    auto db = open_database(path);
    ASSERT_TRUE(db.has_value()) << db.error().describe();
    EXPECT_EQ(read_user_version(*db).value(), kSchemaVersion);
    EXPECT_EQ(query_text(*db, "PRAGMA quick_check"), "ok");
    // The upgraded schema is exactly a fresh file's, as the sqlite3 program
    // prints both.
    EXPECT_EQ(sqlite_cli(path, ".schema"), fresh_schema);
    // The version 0 fixture has no transfer to look for, so only its schema is checked.
    if (version == 0) continue;
    auto t = get_transfer(*db, id16(7));
    ASSERT_TRUE(t.has_value()) << t.error().describe();
    ASSERT_TRUE(t->has_value());
    EXPECT_EQ((*t)->state, TransferState::paused);
    EXPECT_EQ((*t)->verified_bytes, 40u);
    // Where the old schema lacked one of these columns, the migration that adds it must leave
    // existing rows with no value or false, not with an invented one.
    EXPECT_FALSE((*t)->pause_reason.has_value());
    EXPECT_FALSE((*t)->is_text);
    EXPECT_FALSE((*t)->is_clipboard);
    EXPECT_FALSE((*t)->send_type.has_value());
    auto files = list_transfer_files(*db, id16(7)).value();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].relative_path, "a/b.txt");
    EXPECT_FALSE(files[0].replace_existing);
    EXPECT_EQ(list_verified_ranges(*db, id16(7), id16(9)).value(),
              (std::vector<VerifiedRangeRecord>{{0, 40, 1}}));
    // The fixtures hold a rule from version 4 on and a manual device from version 9 on. Upgrades
    // from before that must end with these tables empty.
    EXPECT_EQ(list_auto_receive_rules(*db).value().size(), version >= 4 ? 1u : 0u);
    EXPECT_EQ(list_manual_devices(*db).value().size(), version >= 9 ? 1u : 0u);
  }
}

// Fills the file system holding `path`'s folder with a ballast file.
void fill_file_system(const std::filesystem::path& ballast) {
  // Blocks are 64 KiB, and the loop gives up after about 1024 of them, or 64 MiB, so a ballast
  // file on a larger file system stays bounded.
  const std::string block(64 << 10, 'b');
  FILE* f = std::fopen(ballast.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // Without a buffer each fwrite goes straight to the system, so its result shows at once that the
  // room has run out. With buffering, writes would seem to succeed and fail only at a later flush.
  std::setvbuf(f, nullptr, _IONBF, 0);
  std::size_t pieces = 0;
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && pieces < 1024) ++pieces;
  // The last, partial block: what is left is smaller than one.
  std::size_t left = block.size();
  while (left > 1 && std::fwrite(block.data(), 1, 1, f) == 1) --left;
  std::fclose(f);
}

TEST(DatabaseFiles, FullDiskReportsTheErrorAndKeepsCommittedRows) {
  TempDir dir;
  tarnuvo::testing::SmallTmpfs small(dir / "small");
  // Mounting may be refused on some machines. The test is then skipped with the reason, since
  // filling an ordinary disk is no substitute.
  if (!small.mounted()) GTEST_SKIP() << small.error();
  const auto path = dir / "small" / kDatabaseFileName;
  auto db = open_database(path);
  ASSERT_TRUE(db.has_value()) << db.error().describe();
  DeviceRecord device;
  device.display_name = std::string(1000, 'n');
  device.trust_state = DeviceTrustState::verified;
  device.last_seen_at = 1;
  // Writes device n, reusing one record. The id takes the low byte of n and then the next one, so
  // ids stay distinct past 255: n = 300 gives 44 and 1.
  const auto put = [&](int n) {
    device.device_id = id32(static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8));
    device.public_key = device.device_id;
    return upsert_device(*db, device);
  };
  // About 20 KiB in the write-ahead log, below the automatic checkpoint.
  int committed = 0;
  for (; committed < 20; ++committed) {
    auto written = put(committed);
    ASSERT_TRUE(written.has_value()) << written.error().describe();
  }
  fill_file_system(dir / "small" / "ballast");

  std::optional<StorageError> full;
  for (int n = committed; n < committed + 1000 && !full; ++n) {
    auto written = put(n);
    // Each success is counted and the first error ends the loop, so committed is exactly the
    // number of rows that must still be there later.
    if (written) ++committed; else full = written.error();
  }
  ASSERT_TRUE(full.has_value()) << "the inserts never ran out of room";
  EXPECT_EQ(full->code(), "storage.query_failed") << full->describe();
  // Running out of room is reported as a failed query and not as damage, because the file is
  // intact and works again once there is space.
  EXPECT_EQ(full->sqlite_code & 0xff, SQLITE_FULL) << full->describe();
  EXPECT_FALSE(full->is_damage());

  // Copying the log into the database file needs room the disk lacks.
  const int checkpoint =
      sqlite3_wal_checkpoint_v2(db->native_handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  // The failed checkpoint must lose nothing: the rows stay in the log, and the count that follows
  // still reads them from there.
  EXPECT_EQ(checkpoint & 0xff, SQLITE_FULL) << sqlite3_errstr(checkpoint);
  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM devices"), committed);

  // With room again the file reopens whole, with every committed row.
  *db = Connection();
  // The ballast goes only after the connection was closed, so the close ran on a full disk too and
  // the reopen has to work from whatever it left behind.
  std::filesystem::remove(dir / "small" / "ballast");
  auto again = open_database(path);
  ASSERT_TRUE(again.has_value()) << again.error().describe();
  EXPECT_EQ(query_int(*again, "SELECT count(*) FROM devices"), committed);
  EXPECT_EQ(query_text(*again, "PRAGMA quick_check"), "ok");
}

// On a full disk a transfer is stored with all its files or not at all, and
// a completed state that could not be stored is not shown: whatever the
// engine reads back, now or after a restart, was stored whole.
// The fixture's row makers, for a test that keeps its database elsewhere.
struct Rows : StorageTest {
  using StorageTest::file;
  using StorageTest::transfer;
};

TEST(DatabaseFiles, FullDiskKeepsEveryTransferWholeOrAbsent) {
  TempDir dir;
  tarnuvo::testing::SmallTmpfs small(dir / "small");
  if (!small.mounted()) GTEST_SKIP() << small.error();
  const auto path = dir / "small" / kDatabaseFileName;
  auto db = open_database(path);
  ASSERT_TRUE(db.has_value()) << db.error().describe();
  DeviceRecord peer;
  peer.device_id = id32(1);
  peer.public_key = id32(0xee, 1);
  peer.display_name = "peer";
  peer.trust_state = DeviceTrustState::verified;
  peer.last_seen_at = 1;
  ASSERT_TRUE(upsert_device(*db, peer).has_value());
  // Forty files of long names: a transfer spans several pages.
  const auto files_of = [](std::uint8_t n) {
    // Each path is over 200 characters, so forty of them take more than 8000 bytes. A write can
    // therefore run out of room partway through one transfer, which is the case this test is
    // after.
    std::vector<TransferFileRecord> files;
    for (std::uint8_t i = 0; i < 40; ++i) {
      auto f = Rows::file(i, 100, std::string(200, static_cast<char>('a' + n % 26)) + "/" + std::to_string(i));
      // Rows::file is given only i, so its id cannot differ between transfers. This one mixes in n
      // as well.
      f.file_id = id16(i, n);
      files.push_back(std::move(f));
    }
    return files;
  };
  const auto store = [&](std::uint8_t n) { return insert_transfer(*db, Rows::transfer(n), files_of(n)); };
  // One transfer is stored while there is room, so that there is one to finish on the full disk
  // however early the inserts fail.
  ASSERT_TRUE(store(1).has_value());
  fill_file_system(dir / "small" / "ballast");

  std::uint8_t stored = 1;
  std::optional<StorageError> full;
  for (std::uint8_t n = 2; n < 200 && !full; ++n) {
    auto written = store(n);
    if (written) stored = n; else full = written.error();
  }
  ASSERT_TRUE(full.has_value()) << "the inserts never ran out of room";
  EXPECT_EQ(full->sqlite_code & 0xff, SQLITE_FULL) << full->describe();
  // The loop stops at its first failure, so the refused transfer is the one right after the last
  // stored: if 2 to 6 succeed and 7 fails, stored is 6 and refused is 7.
  const std::uint8_t refused = static_cast<std::uint8_t>(stored + 1);
  // Finishing a stored transfer needs room too; if it is refused, the
  // transfer is not shown as completed.
  const auto finished = record_transfer_outcome(*db, id16(1), TransferState::completed, std::nullopt, 900,
                                                TransferProgress{1000, 5});

  // Runs once on the full disk and once after reopening, with the same expectations, so what is
  // read back may not change over a restart. An ASSERT in here leaves only the lambda, and the
  // test goes on.
  const auto expect_whole = [&](Connection& connection, const char* when) {
    SCOPED_TRACE(when);
    for (std::uint8_t n = 1; n <= stored; ++n) {
      auto t = get_transfer(connection, id16(n));
      ASSERT_TRUE(t.has_value() && t->has_value()) << int(n);
      EXPECT_EQ(list_transfer_files(connection, id16(n)).value().size(), 40u) << int(n);
    }
    EXPECT_FALSE(get_transfer(connection, id16(refused)).value().has_value());
    EXPECT_TRUE(list_transfer_files(connection, id16(refused)).value().empty());
    // The total over the whole table also catches file rows left without their transfer, which the
    // lookups by id would miss.
    EXPECT_EQ(query_int(connection, "SELECT count(*) FROM transfer_files"), 40 * stored);
    const auto first = get_transfer(connection, id16(1)).value();
    ASSERT_TRUE(first.has_value());
    // Either result of the finishing write is acceptable, but the state read back must agree with
    // what the call reported.
    EXPECT_EQ(first->state, finished ? TransferState::completed : TransferState::transferring)
        << (finished ? "stored" : finished.error().describe());
  };
  expect_whole(*db, "on the full disk");
  *db = Connection();
  std::filesystem::remove(dir / "small" / "ballast");
  auto again = open_database(path);
  ASSERT_TRUE(again.has_value()) << again.error().describe();
  expect_whole(*again, "after a restart with room");
  EXPECT_EQ(query_text(*again, "PRAGMA quick_check"), "ok");
}

TEST(DatabaseFiles, FailedMigrationKeepsTheLastCommittedVersion) {
  TempDir dir;
  const auto path = dir / kDatabaseFileName;
  // Starting at version 5 puts one migration that succeeds, to 6, before the one that fails, to 7.
  // This shows that each is committed on its own.
  build_old_database(path, 5);
  // Another tool left an index with the name migration 7 creates, so that
  // migration fails after its column changes ran.
  sqlite_cli(path, "CREATE INDEX transfer_files_final_fingerprint_idx ON devices(display_name);");
  auto db = open_database(path);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code(), "storage.migration_failed");
  EXPECT_EQ(db.error().from_version(), 6u);
  EXPECT_EQ(db.error().to_version(), 7u);
  EXPECT_FALSE(db.error().is_damage());
  EXPECT_EQ(sqlite_cli(path, "PRAGMA user_version"), "6\n");
  // The answers come in order: text_preview is there at version 6, final_mtime_ns is not, because
  // the failed migration's column changes were rolled back, and the transfer and its file are
  // unchanged.
  EXPECT_EQ(sqlite_cli(path, "SELECT count(*) FROM pragma_table_info('transfers') WHERE name = 'text_preview';"
                             "SELECT count(*) FROM pragma_table_info('transfer_files') WHERE name = 'final_mtime_ns';"
                             "SELECT hex(transfer_id), state, verified_bytes FROM transfers;"
                             "SELECT relative_path FROM transfer_files;"),
            "1\n0\n07000000000000000000000000000000|paused|40\na/b.txt\n");
  // Once the obstacle is gone the next open resumes at migration 7.
  sqlite_cli(path, "DROP INDEX transfer_files_final_fingerprint_idx;");
  auto again = open_database(path);
  ASSERT_TRUE(again.has_value()) << again.error().describe();
  EXPECT_EQ(read_user_version(*again).value(), kSchemaVersion);
  EXPECT_EQ(list_transfer_files(*again, id16(7)).value().size(), 1u);
}

TEST(StorageErrors, CodesAreStableAndDistinct) {
  const std::vector<std::pair<StorageErrorKind, std::string_view>> table = {
      {StorageErrorKind::corrupt_database, "storage.corrupt_database"},
      {StorageErrorKind::unsupported_schema, "storage.unsupported_schema"},
      {StorageErrorKind::invalid_input, "storage.invalid_input"},
      {StorageErrorKind::resume_mismatch, "storage.resume_mismatch"},
      {StorageErrorKind::constraint_violation, "storage.constraint_violation"},
      {StorageErrorKind::open_failed, "storage.open_failed"},
      {StorageErrorKind::migration_failed, "storage.migration_failed"},
      {StorageErrorKind::query_failed, "storage.query_failed"},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Pins the numeric value of each kind as well as its code, so reordering the enum or inserting
    // into its middle fails here. A kind added at the end needs its own row in the table.
    EXPECT_EQ(static_cast<std::size_t>(table[i].first), i);
    EXPECT_EQ(storage_error_code(table[i].first), table[i].second);
  }
}

TEST(StorageErrors, SqliteCodesMapToKindsAndDamage) {
  struct Case {
    int code;
    StorageErrorKind kind;
    bool damage;
  };
  // Extended codes such as SQLITE_CORRUPT_INDEX are sorted by their primary code. Codes that mean
  // neither corruption nor a broken constraint take the fallback kind the caller passes, so
  // SQLITE_CANTOPEN is a failed query here.
  const std::vector<Case> cases = {
      {SQLITE_CORRUPT, StorageErrorKind::corrupt_database, true},
      {SQLITE_CORRUPT_INDEX, StorageErrorKind::corrupt_database, true},
      {SQLITE_NOTADB, StorageErrorKind::corrupt_database, true},
      {SQLITE_CONSTRAINT_CHECK, StorageErrorKind::constraint_violation, false},
      {SQLITE_CONSTRAINT_TRIGGER, StorageErrorKind::constraint_violation, false},
      {SQLITE_BUSY, StorageErrorKind::query_failed, false},
      {SQLITE_LOCKED, StorageErrorKind::query_failed, false},
      {SQLITE_READONLY, StorageErrorKind::query_failed, false},
      {SQLITE_FULL, StorageErrorKind::query_failed, false},
      {SQLITE_IOERR_WRITE, StorageErrorKind::query_failed, false},
      {SQLITE_CANTOPEN, StorageErrorKind::query_failed, false},
      {0, StorageErrorKind::query_failed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    StorageError error = map_database_error(DatabaseError{c.code, "m", ""}, StorageErrorKind::query_failed);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.is_damage(), c.damage);
    EXPECT_EQ(error.sqlite_code, c.code);
    // Only the fallback kind carries the underlying database error as its cause. In each case the
    // SQLite code is kept in sqlite_code.
    EXPECT_EQ(error.cause.has_value(), c.kind == StorageErrorKind::query_failed);
  }
  // Inside a migration a constraint failure is a failed migration.
  EXPECT_EQ(map_database_error(DatabaseError{SQLITE_CONSTRAINT, "m", ""},
                               StorageErrorKind::migration_failed, true).kind,
            StorageErrorKind::migration_failed);
  EXPECT_EQ(invalid_input("transfer does not exist").describe(),
            "storage.invalid_input: transfer does not exist");
}

// A statement given back to the connection's cache is reset with its
// bindings cleared, even when dropped halfway through its rows; one in use
// is never handed out twice; and the kept ones do not hold the database
// open once the connection is closed.
TEST_F(DatabaseTest, KeptStatementsComeBackResetAndCloseWithTheConnection) {
  // Counts from 1 up to the bound number, so the rows show which binding is in force: 5 would give
  // five rows, 2 gives 1 and 2.
  constexpr std::string_view kCount = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?1) "
                                      "SELECT x FROM n";
  auto rows = [](detail::Statement& stmt) {
    std::vector<std::int64_t> out;
    while (stmt.step().value()) out.push_back(stmt.column_int(0, "x").value());
    return out;
  };
  // These raw pointers outlive their statements and serve only to be compared, never to be used.
  sqlite3_stmt* first_handle = nullptr;
  sqlite3_stmt* second_handle = nullptr;
  {
    auto first = detail::Statement::prepare(db_, kCount).value();
    ASSERT_TRUE(first.bind_int(1, 5).has_value());
    ASSERT_TRUE(first.step().value());  // one row of five read, then dropped
    first_handle = first.handle();
    // In use: the same text is prepared anew.
    auto second = detail::Statement::prepare(db_, kCount).value();
    second_handle = second.handle();
    EXPECT_NE(second_handle, first_handle);
    ASSERT_TRUE(second.bind_int(1, 2).has_value());
    EXPECT_EQ(rows(second), (std::vector<std::int64_t>{1, 2}));
  }
  {
    auto again = detail::Statement::prepare(db_, kCount).value();
    // One of the two was kept and comes back.
    EXPECT_TRUE(again.handle() == first_handle || again.handle() == second_handle);
    // A statement dropped in the middle of its rows stays busy until it is reset, so this shows
    // that the reset took place.
    EXPECT_EQ(sqlite3_stmt_busy(again.handle()), 0);
    // Its binding was cleared: NULL ends the count at its first row.
    EXPECT_EQ(rows(again), (std::vector<std::int64_t>{1}));
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset must
    // come before the new binding.
    sqlite3_reset(again.handle());
    ASSERT_TRUE(again.bind_int(1, 3).has_value());
    EXPECT_EQ(rows(again), (std::vector<std::int64_t>{1, 2, 3}));
  }

  // Counts this process's descriptors that point at the database file, as Linux lists them under
  // /proc. The error code overload lets an entry whose link cannot be read be passed over without
  // an exception.
  auto open_handles = [&] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec) == path_) ++n;
    }
    return n;
  };
  // Shows that the count can find an open file at all, so that the zero below means something.
  ASSERT_GT(open_handles(), 0u);
  { auto kept = detail::Statement::prepare(db_, "SELECT 1").value(); }
  // SQLite does not fully close a connection while it has unfinalized statements, so the cached
  // ones must be finalized first or the file would stay open.
  db_ = Connection();
  EXPECT_EQ(open_handles(), 0u);
}

}  // namespace
}  // namespace tarnuvo::storage::testing
