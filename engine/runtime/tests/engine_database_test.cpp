/*
 * Checks how the engine database is opened and how a stored transfer is removed, using real files
 * in temporary folders. The opening tests put a fresh, garbage, newer, locked, damaged or
 * unwritable database in place, open it, and then compare the error or recovery line with the
 * names and bytes left in the folder. The removal tests share a fixture that builds an engine
 * context over a real database: they seed a record and the context's in-memory registries, delete
 * by task label, and look at what remains in both and on disk. The last test makes two threads
 * contend for the database and registry locks to prove their order. Tests that need the sqlite3
 * program, root or a small tmpfs skip themselves where it is lacking.
 */
#include "tarnuvo/runtime/engine_database.hpp"

#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "runtime_fixture.hpp"
#include "services_env.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/runtime/startup_recovery.hpp"
#include "tarnuvo/files/paths.hpp"

namespace tarnuvo::runtime {
namespace {

using namespace testing;
using storage::TransferState;
using tarnuvo::testing::have_program;
using tarnuvo::testing::read_file;
using tarnuvo::testing::run_command;
using tarnuvo::testing::shell_quote;
using tarnuvo::testing::TempDir;
using tarnuvo::testing::write_file;

// A directory iterator yields entries in no fixed order, so the names are sorted to read the same
// on each run. Subfolders are named but not entered.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(EngineDatabaseOpen, FreshDatabaseHasNoRecoveryLine) {
  TempDir dir;
  auto opened = open_engine_database(dir / "tarnuvo.sqlite3");
  ASSERT_TRUE(opened) << opened.error().describe();
  EXPECT_FALSE(opened->recovery_line);
  EXPECT_TRUE(opened->recovered.empty());
}

// A file of 8192 'x' bytes lacks the SQLite header, so it cannot be read as a database. The open
// must still succeed, and the old main file, log and index must all survive byte for byte under
// one shared backup stamp.
TEST(EngineDatabaseOpen, GarbageIsSetAsideWithItsCompanions) {
  TempDir dir;
  const auto db = dir / "tarnuvo.sqlite3";
  write_file(db, std::string(8192, 'x'));
  write_file(dir / "tarnuvo.sqlite3-wal", "wal bytes");
  write_file(dir / "tarnuvo.sqlite3-shm", "shm bytes");
  auto opened = open_engine_database(db);
  ASSERT_TRUE(opened) << opened.error().describe();
  // The optional itself is compared, so an unset line fails the check instead of being
  // dereferenced.
  EXPECT_EQ(opened->recovery_line,
            "STORAGE recovered reason=storage.corrupt_database action=preserved_old_database_and_created_fresh");
  std::string backup;
  for (const auto& name : names_in(dir.path())) {
    // The companions of the backup begin with the same prefix, so the main file is found by ruling
    // out their endings.
    if (name.starts_with("tarnuvo.sqlite3.backup-") && !name.ends_with("-wal") && !name.ends_with("-shm")) backup = name;
  }
  // This has to stop the test, because substr below throws when the name is shorter than the
  // prefix.
  ASSERT_FALSE(backup.empty());
  const std::string stamp = backup.substr(std::string("tarnuvo.sqlite3.backup-").size());
  EXPECT_FALSE(stamp.empty());
  // Digits alone means the first candidate name was free: a numbered retry such as "-7" would
  // bring in a hyphen and fail here.
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(read_file(dir / backup), std::string(8192, 'x'));
  EXPECT_EQ(read_file(dir / (backup + "-wal")), "wal bytes");
  EXPECT_EQ(read_file(dir / (backup + "-shm")), "shm bytes");
  // The fresh database is a working one.
  EXPECT_TRUE(storage::list_transfers(opened->connection, 10));
}

TEST(EngineDatabaseOpen, NewerSchemaIsSetAsideWithoutCompanions) {
  if (!have_program("sqlite3")) GTEST_SKIP() << "sqlite3 not installed";
  TempDir dir;
  const auto db = dir / "tarnuvo.sqlite3";
  // The returned connection is a temporary and is gone before the sqlite3 program opens the same
  // file.
  ASSERT_TRUE(storage::open_database(db));
  // The file stays healthy and only its version number is raised, so it is the schema check, not
  // damage, that must set it aside.
  ASSERT_EQ(run_command("sqlite3 " + shell_quote(db.string()) + " 'PRAGMA user_version=999;'").exit_code, 0);
  std::filesystem::remove(dir / "tarnuvo.sqlite3-wal");
  std::filesystem::remove(dir / "tarnuvo.sqlite3-shm");
  auto opened = open_engine_database(db);
  ASSERT_TRUE(opened) << opened.error().describe();
  ASSERT_TRUE(opened->recovery_line);
  EXPECT_NE(opened->recovery_line->find("reason=storage.unsupported_schema"), std::string::npos);
}

// An attempt number of 0 adds nothing to the name; any other, such as 7, is appended after a
// hyphen, so that a second backup in the same millisecond can get a name of its own.
TEST(EngineDatabaseOpen, BackupNames) {
  EXPECT_EQ(database_backup_path("/s/tarnuvo.sqlite3", 1700000000123, 0), "/s/tarnuvo.sqlite3.backup-1700000000123");
  EXPECT_EQ(database_backup_path("/s/tarnuvo.sqlite3", 1700000000123, 7), "/s/tarnuvo.sqlite3.backup-1700000000123-7");
}

// Another process holds the database; the file is a healthy one and must
// stay where it is.
TEST(EngineDatabaseOpen, DatabaseLockedByAnotherProcessIsNotSetAside) {
  if (!have_program("sqlite3")) GTEST_SKIP() << "sqlite3 not installed";
  TempDir dir;
  const auto db = dir / "tarnuvo.sqlite3";
  ASSERT_TRUE(storage::open_database(db));
  const auto marker = dir / "locked";
  // The marker is touched by the sqlite3 process itself, after BEGIN EXCLUSIVE has run, so its
  // presence means the lock is held. The sleep keeps the pipe open; without it sqlite3 would reach
  // the end of its input, exit and drop the lock.
  const std::string script = "printf 'PRAGMA locking_mode=EXCLUSIVE;\\nBEGIN EXCLUSIVE;\\nCREATE TABLE held(a);\\n.shell touch " +
                             marker.string() + "\\n'; sleep 20";
  // The child runs in a session of its own so that the whole group goes at
  // the end, the sleeping writer of its input included.
  auto started = run_command("setsid sh -c " + shell_quote("(" + script + ") | sqlite3 " + shell_quote(db.string())) +
                             " </dev/null >/dev/null 2>&1 & echo $!");
  ASSERT_EQ(started.exit_code, 0);
  // The pid of the background setsid job is also the id of its process group, which is what the
  // negative argument to kill addresses further down.
  const int child = std::stoi(started.output);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Without the lock the open below would simply succeed and the test would say nothing about
  // contention.
  ASSERT_TRUE(std::filesystem::exists(marker));

  auto opened = open_engine_database(db);
  ::kill(-child, SIGTERM);
  // The checks start after the kill, so one that fails here does not leave the child running.
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().code().starts_with("storage.")) << opened.error().describe();
  EXPECT_NE(opened.error().code(), "storage.corrupt_database");
  // The storage failure itself comes back, and it is not damage.
  const auto* storage_failure = opened.error().get<storage::StorageError>();
  ASSERT_NE(storage_failure, nullptr);
  EXPECT_FALSE(storage_failure->is_damage());
  for (const auto& name : names_in(dir.path())) EXPECT_EQ(name.find(".backup-"), std::string::npos) << name;
  EXPECT_TRUE(std::filesystem::exists(db));
}

// The parent of the database path is a regular file, so the database can be neither opened nor
// created there. The failure must come back as a storage error, since there is no old file to set
// aside.
TEST(EngineDatabaseOpen, MissingFolderFailsWithoutRecovery) {
  TempDir dir;
  write_file(dir / "file", "x");
  auto opened = open_engine_database(dir / "file" / "tarnuvo.sqlite3");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().code().starts_with("storage."));
  EXPECT_EQ(opened.error().kind, EngineErrorKind::storage);
}

// The names in `folder` that belong to a set-aside database.
std::vector<std::string> backup_names_in(const std::filesystem::path& folder) {
  // The -wal and -shm companions of a backup match as well; a caller that wants the main file has
  // to filter them out.
  std::vector<std::string> out;
  for (const auto& name : names_in(folder)) {
    if (name.find(".backup-") != std::string::npos) out.push_back(name);
  }
  return out;
}

// Overwrites the cell pointers of page `page` (numbered from 1) of the
// database at `path`; the header on page 1 is left whole.
void break_cell_pointers(const std::filesystem::path& path, std::uint32_t page) {
  // Opening for both reading and writing keeps the existing contents; writing alone would truncate
  // the file.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file);
  unsigned char size_bytes[2] = {};
  // The SQLite header stores the page size at bytes 16 and 17, high byte first: 0x10 0x00 gives
  // 4096. The value 1 stands for 65536, which does not fit in two bytes.
  file.seekg(16);
  file.read(reinterpret_cast<char*>(size_bytes), 2);
  std::uint32_t page_size = (std::uint32_t{size_bytes[0]} << 8) | size_bytes[1];
  if (page_size == 1) page_size = 65536;
  // SQLite pages are at least 512 bytes, so this also catches a file too short to hold the size,
  // where the bytes stay zero.
  ASSERT_GE(page_size, 512u);
  // A leaf page begins with an 8-byte header followed by two-byte cell pointers. For page 10 of
  // 4096-byte pages the write starts at 9 * 4096 + 8 = 36872, and its 32 bytes turn sixteen
  // pointers into 65535, far beyond the end of the page.
  file.seekp(static_cast<std::streamoff>(page - 1) * page_size + 8);
  const std::string garbage(32, '\xff');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  ASSERT_TRUE(file);
}

// A damaged database whose write-ahead log holds committed frames: the first
// table's pages are in the main file and one of them is broken; the second
// table's rows are only in the log. Both files are copied while the writer
// still has them open, as a crash would leave them.
TEST(EngineDatabaseOpen, DamagedDatabaseIsSetAsideWithItsLogUntouched) {
  if (!have_program("sqlite3")) GTEST_SKIP() << "sqlite3 not installed";
  TempDir dir;
  const auto db = dir / "tarnuvo.sqlite3";
  const auto wal = dir / "tarnuvo.sqlite3-wal";
  const auto main_copy = dir / "main.copy";
  const auto wal_copy = dir / "wal.copy";
  // The 200 rows of 500 digits need about 100 KB, enough leaves for page 10 to be one of them. The
  // TRUNCATE checkpoint moves them into the main file and empties the log, so what follows lives
  // in the log alone. The copies are made by .shell inside the session, because closing the last
  // connection would fold the log into the main file and delete it.
  const std::string script =
      "PRAGMA journal_mode=WAL;\n"
      "CREATE TABLE first(a INTEGER PRIMARY KEY, b TEXT);\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200)"
      " INSERT INTO first SELECT i, printf('%0500d', i) FROM n;\n"
      "PRAGMA wal_checkpoint(TRUNCATE);\n"
      "CREATE TABLE second(a INTEGER PRIMARY KEY, b TEXT);\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<50)"
      " INSERT INTO second SELECT i, printf('%0300d', i) FROM n;\n"
      ".shell cp " + shell_quote(wal.string()) + " " + shell_quote(wal_copy.string()) + " && cp " +
      shell_quote(db.string()) + " " + shell_quote(main_copy.string()) + "\n";
  write_file(dir / "build.sql", script);
  ASSERT_EQ(run_command("sqlite3 " + shell_quote(db.string()) + " < " + shell_quote((dir / "build.sql").string()) +
                        " >/dev/null")
                .exit_code,
            0);
  const std::string log = read_file(wal_copy);
  // The log opens with a 32-byte header, so a copy of exactly that size would hold nothing to
  // lose.
  ASSERT_GT(log.size(), 32u) << "the log copy holds no frames";
  // On exit the sqlite3 program merged its log into the database. Putting the earlier copy back
  // restores the state in which the second table is missing from the main file.
  std::filesystem::copy_file(main_copy, db, std::filesystem::copy_options::overwrite_existing);
  // Page 1 is the schema, page 2 the first table's root; its leaves follow.
  break_cell_pointers(db, 10);
  // Proves that SQLite itself notices the damage; otherwise a clean open below would be correct
  // and the test would be pointless.
  const auto check = run_command("sqlite3 " + shell_quote(db.string()) + " 'PRAGMA quick_check' 2>&1");
  ASSERT_NE(check.output, "ok\n") << "the broken page went unnoticed";
  // The check only reads; a log it may leave behind on its way out is empty.
  if (std::filesystem::exists(wal)) {
    ASSERT_EQ(std::filesystem::file_size(wal), 0u);
    std::filesystem::remove(wal);
  }
  const std::string damaged = read_file(db);
  // The log goes back only after the check, since a checking process could have merged or removed
  // it on closing. The old index is dropped too, as it does not describe this log.
  std::filesystem::copy_file(wal_copy, wal);
  std::filesystem::remove(dir / "tarnuvo.sqlite3-shm");

  auto opened = open_engine_database(db);
  ASSERT_TRUE(opened) << opened.error().describe();
  ASSERT_TRUE(opened->recovery_line);
  EXPECT_NE(opened->recovery_line->find("reason=storage.corrupt_database"), std::string::npos)
      << *opened->recovery_line;
  std::string backup;
  for (const auto& name : backup_names_in(dir.path())) {
    if (!name.ends_with("-wal") && !name.ends_with("-shm")) backup = name;
  }
  ASSERT_FALSE(backup.empty());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary files.
  EXPECT_TRUE(read_file(dir / backup) == damaged) << "the damaged file was rewritten";
  ASSERT_TRUE(std::filesystem::exists(dir / (backup + "-wal"))) << "the log was removed";
  EXPECT_TRUE(read_file(dir / (backup + "-wal")) == log) << "the log was changed";
  EXPECT_TRUE(storage::list_transfers(opened->connection, 10));
}

// Fills the file system that holds `ballast` until not one more byte fits.
void fill_with_ballast(const std::filesystem::path& ballast) {
  const std::string block(64 << 10, 'b');
  FILE* f = std::fopen(ballast.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // Without buffering, each fwrite reaches the file system at once and its result shows whether
  // the bytes really fit.
  std::setvbuf(f, nullptr, _IONBF, 0);
  // The cap of 1024 blocks of 64 KiB limits the ballast to 64 MiB, so the file system under test
  // has to be smaller than that.
  for (int pieces = 0; pieces < 1024 && std::fwrite(block.data(), 1, block.size(), f) == block.size(); ++pieces) {
  }
  // A refused block can leave a gap smaller than itself, so single bytes follow until one of them
  // is refused too.
  for (std::size_t left = block.size(); left > 1 && std::fwrite(block.data(), 1, 1, f) == 1; --left) {
  }
  std::fclose(f);
}

// A database of schema version `version`, as an older build left it.
void write_older_database(const std::filesystem::path& path, std::uint32_t version) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
  std::string sql = "PRAGMA journal_mode=WAL;";
  // Migrations are applied in order from 1, and the version is written last, so the next open sees
  // which steps are still to come. With version 1 just the first one runs.
  for (std::uint32_t v = 1; v <= version; ++v) sql += std::string(storage::migration_sql(v));
  sql += "PRAGMA user_version=" + std::to_string(version) + ";";
  char* message = nullptr;
  const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
  // The text is copied before SQLite's buffer is freed, and the handle is closed before the result
  // is asserted, so a failed script still cleans up. Closing the last connection also folds the
  // log into the main file.
  const std::string text = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(handle);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// Serves as both user and group id. The system calls take bare numbers, so no such account has to
// exist.
constexpr uid_t kNobody = 65534;
// The first region of a log's shared-memory index.
constexpr std::uintmax_t kSharedIndexBytes = 32 << 10;

// The result of an open reduced to plain values, so that one made in a child process can be sent
// through a pipe and checked just like one made here.
struct OpenOutcome {
  bool opened = false;
  std::string code;
  bool damage = false;
  bool storage = false;
  int sqlite_code = 0;
};

OpenOutcome outcome_of(const Result<OpenedEngineDatabase, EngineError>& opened) {
  OpenOutcome out;
  out.opened = opened.has_value();
  if (opened) return out;
  out.code = std::string(opened.error().code());
  // A failure with another cause yields null here; storage then stays false and sqlite_code 0,
  // which the caller's checks reject.
  if (const auto* failure = opened.error().get<storage::StorageError>()) {
    out.storage = true;
    out.damage = failure->is_damage();
    out.sqlite_code = failure->sqlite_code;
  }
  return out;
}

// Opens `path` in a child process running as an unprivileged user, so that
// file permissions apply.
OpenOutcome open_as_nobody(const std::filesystem::path& path) {
  int fds[2];
  // An empty outcome has storage unset, so a failed pipe or fork cannot pass for a refused open.
  if (::pipe(fds) != 0) return {};
  // The ids are dropped in a child because root cannot be regained afterwards. The child leaves
  // through _exit on each path, so it does not run the test program's exit handlers or carry on
  // with the remaining tests.
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    ::close(fds[0]);
    // The user id goes last: once it is dropped, the process may no longer change its groups.
    // Setting the real, effective and saved ids together leaves no way back to root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(2);
    }
    const OpenOutcome out = outcome_of(open_engine_database(path));
    // Three flag digits, the SQLite code, a space, then the error code. A storage failure without
    // damage and with SQLite code 14 starts with "01014 "; the parent reads the flags by position
    // and the number from index 3 up to the space.
    const std::string line = std::string(out.opened ? "1" : "0") + (out.storage ? "1" : "0") +
                             (out.damage ? "1" : "0") + std::to_string(out.sqlite_code) + " " + out.code;
    const bool written = ::write(fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(fds[1]);
  std::string line;
  char buffer[256];
  // The read ends once the last write end is closed, which is why the parent closed its own copy
  // first. Draining the pipe before waitpid also means the child cannot block on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  OpenOutcome out;
  // A child that could not drop its ids or write its answer exits with a nonzero status. The
  // length check guards the three indexed reads below.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || line.size() < 3) {
    out.code = "child failed, status " + std::to_string(status);
    return out;
  }
  out.opened = line[0] == '1';
  out.storage = line[1] == '1';
  out.damage = line[2] == '1';
  const auto space = line.find(' ', 3);
  if (space == std::string::npos) {
    out.code = "unreadable answer " + line;
    return out;
  }
  out.sqlite_code = std::atoi(line.substr(3, space - 3).c_str());
  out.code = line.substr(space + 1);
  return out;
}

// A file system that refuses writes, a full disk and a file the engine may
// not open: each fails the open, and none of them is damage. The file stays
// where it is, as it was, and nothing is set aside.
TEST(EngineDatabaseOpen, PassingFaultsNeverSetTheDatabaseAside) {
  if (!tarnuvo::testing::is_root()) GTEST_SKIP() << "needs root: a small tmpfs, remounting and changing users";
  // Decides what is on disk before the fault: nothing, so the open must create the file; a
  // database of the current schema; or one of schema 1, so the open must migrate it.
  enum class Stored { none, current, older };
  struct Case {
    const char* name;
    Stored stored;
    mode_t file_mode;
    void (*fault)(const std::filesystem::path& folder);
    bool as_nobody;
    int primary_code;  // the SQLite result the open ends with
  } cases[] = {
      {"read-only file system", Stored::current, 0600,
       [](const std::filesystem::path& folder) {
         ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
             << std::strerror(errno);
       },
       false, SQLITE_READONLY},
      {"full disk, fresh database", Stored::none, 0600,
       [](const std::filesystem::path& folder) { fill_with_ballast(folder / "ballast"); }, false, SQLITE_FULL},
      // Room for the log's shared-memory index, none for the log the
      // migrations write.
      {"full disk, migration from an older schema", Stored::older, 0600,
       [](const std::filesystem::path& folder) {
         fill_with_ballast(folder / "ballast");
         const auto size = std::filesystem::file_size(folder / "ballast");
         // Guards the subtraction below, which is unsigned and would wrap round to a huge size.
         ASSERT_GT(size, kSharedIndexBytes);
         std::filesystem::resize_file(folder / "ballast", size - kSharedIndexBytes);
       },
       false, SQLITE_FULL},
      {"file of another user, not readable", Stored::current, 0600,
       [](const std::filesystem::path& folder) { ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0); }, true,
       SQLITE_CANTOPEN},
      {"file of another user, readable only", Stored::current, 0644,
       [](const std::filesystem::path& folder) { ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0); }, true,
       SQLITE_READONLY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The unprivileged child must reach the folder; the folder itself is
    // its own, so that a wrongful rename would succeed.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    const auto folder = dir / "small";
    // Declared after dir, so it is destroyed before the folder it is mounted on. Each case gets
    // its own, so a remount or ballast does not carry over into the next.
    tarnuvo::testing::SmallTmpfs small(folder);
    if (!small.mounted()) {
      GTEST_SKIP() << small.error();
    }
    const auto db = folder / "tarnuvo.sqlite3";
    if (c.stored == Stored::current) {
      ASSERT_TRUE(storage::open_database(db));
    } else if (c.stored == Stored::older) {
      write_older_database(db, 1);
    }
    if (c.stored != Stored::none) {
      ASSERT_EQ(::chmod(db.c_str(), c.file_mode), 0);
      // With no log beside it, the main file holds the whole database, so comparing that one file
      // before and after is enough.
      ASSERT_FALSE(std::filesystem::exists(folder / "tarnuvo.sqlite3-wal"));
    }
    const std::string before = c.stored != Stored::none ? read_file(db) : std::string();
    c.fault(folder);
    // A failed ASSERT inside the fault function returns from that function alone; this carries the
    // stop over to the test.
    if (HasFatalFailure()) return;

    const OpenOutcome out = c.as_nobody ? open_as_nobody(db) : outcome_of(open_engine_database(db));
    EXPECT_FALSE(out.opened);
    // SQLite keeps the primary result in the low byte of an extended code.
    // SQLITE_READONLY_DIRECTORY is 1544, or 6 * 256 + 8, and masks down to 8, SQLITE_READONLY.
    EXPECT_EQ(out.sqlite_code & 0xff, c.primary_code) << out.code << " " << sqlite3_errstr(out.sqlite_code);
    EXPECT_TRUE(out.storage) << out.code;
    EXPECT_TRUE(out.code.starts_with("storage.")) << out.code;
    EXPECT_FALSE(out.damage) << out.code;
    EXPECT_NE(out.code, "storage.corrupt_database");
    EXPECT_TRUE(backup_names_in(folder).empty()) << ::testing::PrintToString(names_in(folder));
    if (c.stored != Stored::none) {
      ASSERT_TRUE(std::filesystem::exists(db));
      EXPECT_TRUE(read_file(db) == before) << "the database file was changed";
    }
  }
}

class HistoryRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support = dir / "support";
    root = dir / "recv";
    outside = dir / "outside";
    for (const auto& folder : {support, root, outside, support / "outgoing-text", support / "received-text"}) {
      std::filesystem::create_directories(folder);
    }
    auto opened = storage::open_database(support / "tarnuvo.sqlite3");
    ASSERT_TRUE(opened);
    auto shared = std::make_shared<storage::SharedConnection>(std::move(*opened));
    state::EngineContextSetup setup;
    setup.support_directory = support;
    setup.receive_directory = root;
    setup.database = shared;
    setup.env = env;
    context = std::make_shared<state::EngineContext>(std::move(setup));
  }
  // Writes the record, then maps its session to the label the removal is called with. The database
  // lock is released before the registry lock is taken, so the two are not nested.
  void store(const SeedTransfer& transfer) {
    context->database->with([&](storage::Connection& connection) { seed(connection, transfer); });
    const state::SessionId session = transfer.transfer.session_id;
    context->session_task_ids.with([&](auto& ids) { ids[session] = recovered_label(session); });
  }
  bool stored(std::uint8_t id) {
    return context->database->with([&](storage::Connection& connection) {
      auto row = storage::get_transfer(connection, id16(id));
      // The first test is for a query that worked, the second for a row that was found.
      return row && *row;
    });
  }

  // Declared first and so destroyed last, after the context that holds the open database inside
  // it.
  TempDir dir;
  std::filesystem::path support, root, outside;
  // Shared with the context, so a test can replace a service after SetUp and the context sees the
  // change.
  std::shared_ptr<state::EngineEnv> env = testing::services_env();
  std::shared_ptr<state::EngineContext> context;
};

// Of the five paths offered for deletion, only a regular file lying directly in a text folder may
// go. The others are a file elsewhere, a link, a file reached through a linked folder and a file
// one level too deep.
TEST_F(HistoryRemovalTest, TextFilesOnlyInsideTheTextFolders) {
  write_file(support / "outgoing-text" / "a.txt", "a");
  write_file(outside / "secret.txt", "keep");
  write_file(outside / "target.txt", "keep");
  std::filesystem::create_symlink(outside / "target.txt", support / "outgoing-text" / "link.txt");
  // A path through this link starts with the allowed folder but ends outside it, so comparing path
  // prefixes would not be enough to protect the target.
  std::filesystem::create_directory_symlink(outside, support / "outgoing-text" / "escape");
  std::filesystem::create_directory(support / "outgoing-text" / "nested");
  write_file(support / "outgoing-text" / "nested" / "deep.txt", "keep");

  SeedTransfer t{new_transfer(1, storage::TransferDirection::send), {}};
  t.transfer.is_text = true;
  t.transfer.total_bytes = 1;
  t.state = TransferState::completed;
  const std::vector<std::filesystem::path> locators = {
      support / "outgoing-text" / "a.txt", outside / "secret.txt", support / "outgoing-text" / "link.txt",
      support / "outgoing-text" / "escape" / "target.txt", support / "outgoing-text" / "nested" / "deep.txt"};
  // A text transfer holds one file; the others come from the retained selection.
  auto file = file_record(1, "a.txt", 1);
  file.source_locator = bytes_of(locators[0].string());
  t.files.push_back({file, {}});
  store(t);
  auto retained = std::make_shared<state::RetainedSendCommand>();
  // Starts at 1 because the first path is already named by the file record.
  for (std::size_t i = 1; i < locators.size(); ++i) {
    retained->selection.push_back({locators[i].string(), "x", 1, false, true, false});
  }
  context->retained_sources.with([&](auto& map) { map[recovered_label(id16(1))] = retained; });

  EXPECT_TRUE(delete_transfer_record_and_files(*context, recovered_label(id16(1))));
  EXPECT_FALSE(stored(1));
  EXPECT_FALSE(std::filesystem::exists(support / "outgoing-text" / "a.txt"));
  EXPECT_EQ(read_file(outside / "secret.txt"), "keep");
  EXPECT_EQ(read_file(outside / "target.txt"), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(support / "outgoing-text" / "link.txt"));
  EXPECT_EQ(read_file(support / "outgoing-text" / "nested" / "deep.txt"), "keep");
}

// Here the text folder itself is the link. The file looks like a direct child of it, yet it really
// lies outside the support folder. The task has neither a record nor a session, and the removal
// still reports success.
TEST_F(HistoryRemovalTest, TextFolderThatIsALinkIsLeftAlone) {
  std::filesystem::create_directory_symlink(outside, support / "received-clipboard");
  write_file(outside / "clip.txt", "keep");
  auto retained = std::make_shared<state::RetainedSendCommand>();
  retained->selection.push_back({(support / "received-clipboard" / "clip.txt").string(), "clip", 4, false, false, true});
  context->retained_sources.with([&](auto& map) { map["task-x"] = retained; });
  EXPECT_TRUE(delete_transfer_record_and_files(*context, "task-x"));
  EXPECT_EQ(read_file(outside / "clip.txt"), "keep");
}

// Four received files cover the rules: a part file in the root goes, one reached through a linked
// subfolder stays, a recorded temporary path outside the root stays, and a finished file stays
// although its record is deleted.
TEST_F(HistoryRemovalTest, PartFilesOnlyInsideTheReceiveRoot) {
  std::filesystem::create_directory_symlink(outside, root / "sub");
  write_file(*files::hidden_part_path(root / "in.bin"), "part");
  write_file(*files::hidden_part_path(outside / "x.bin"), "keep");
  write_file(outside / "temp.part", "keep");
  write_file(root / "done.bin", "final");

  SeedTransfer t{new_transfer(2, storage::TransferDirection::receive, root.string()), {}};
  t.state = TransferState::cancelled;
  auto in = file_record(2, "in.bin", 10);
  auto via_link = file_record(3, "sub/x.bin", 10);
  auto temp = file_record(4, "t.bin", 10);
  temp.temp_path = (outside / "temp.part").string();
  auto done = file_record(5, "done.bin", 5);
  t.files = {{in, {}}, {via_link, {}}, {temp, {}}, {done, {}}};
  store(t);
  context->transfer_controls.with([](auto& c) { c[recovered_label(id16(2))] = state::TransferControlState::cancelled; });

  EXPECT_TRUE(delete_transfer_record_and_files(*context, recovered_label(id16(2))));
  EXPECT_FALSE(std::filesystem::exists(*files::hidden_part_path(root / "in.bin")));
  EXPECT_EQ(read_file(*files::hidden_part_path(outside / "x.bin")), "keep");
  EXPECT_EQ(read_file(outside / "temp.part"), "keep");
  EXPECT_EQ(read_file(root / "done.bin"), "final");
  EXPECT_FALSE(stored(2));
  EXPECT_TRUE(context->transfer_controls.get().empty());
  EXPECT_TRUE(context->session_task_ids.get().empty());
}

// A transfer still in progress is refused as a whole: the call returns false, and both the record
// and its registry entry remain.
TEST_F(HistoryRemovalTest, ActiveTransferIsKept) {
  SeedTransfer t{new_transfer(3, storage::TransferDirection::receive, root.string()), {}};
  t.state = TransferState::transferring;
  store(t);
  EXPECT_FALSE(delete_transfer_record_and_files(*context, recovered_label(id16(3))));
  EXPECT_TRUE(stored(3));
  EXPECT_EQ(context->session_task_ids.get().size(), 1u);
}

TEST_F(HistoryRemovalTest, UnregisteredOrMissingTasksClearTheirEntries) {
  std::vector<std::string> released;
  // Replaces the lease release with a recorder, so the last check can show that it ran once per
  // removed task, in call order, even where no record existed.
  env->services->release_transfer_leases = [&](state::EngineContext&, std::string_view task) {
    released.emplace_back(task);
  };
  context->transfer_controls.with([](auto& c) { c["plain"] = state::TransferControlState::paused; });
  EXPECT_TRUE(delete_transfer_record_and_files(*context, "plain"));
  EXPECT_TRUE(context->transfer_controls.get().empty());

  // Registered, but its record is gone.
  const state::SessionId ghost = id16(9);
  context->session_task_ids.with([&](auto& ids) { ids[ghost] = recovered_label(ghost); });
  context->pending_recovered_sends.with([&](auto& p) { p[ghost] = std::make_shared<state::RecoveredTransfer>(); });
  EXPECT_TRUE(delete_transfer_record_and_files(*context, recovered_label(ghost)));
  EXPECT_TRUE(context->session_task_ids.get().empty());
  EXPECT_TRUE(context->pending_recovered_sends.get().empty());
  EXPECT_EQ(released, (std::vector<std::string>{"plain", recovered_label(ghost)}));
}

// A registry lock held by another thread that then waits for the database:
// the removal, holding the database, must never want that registry lock too.
// The probe stops the removal at its first statement of the given kind (the
// database lock held) until the other thread holds the registry lock and
// waits for the database. Taken in the wrong order, the two would wait on
// each other for good; the test then ends the program after a bounded wait.
struct RegistryLockProbe {
  std::string statement_prefix;
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;  // the removal is inside the database lock
  bool holding = false;  // the other thread holds the registry lock

  static int on_statement(unsigned, void* self, void*, void* sql) {
    auto& probe = *static_cast<RegistryLockProbe*>(self);
    const std::string_view text(static_cast<const char*>(sql));
    std::unique_lock lock(probe.mutex);
    // Only the first matching statement stops; later ones pass straight through, so the removal is
    // held up once.
    if (probe.stopped || !text.starts_with(probe.statement_prefix)) return 0;
    probe.stopped = true;
    probe.changed.notify_all();
    // Waiting gives up the probe's mutex, which lets the other thread set holding. The limit lets
    // the removal go on if that thread cannot get the registry lock.
    probe.changed.wait_for(lock, std::chrono::seconds(5), [&] { return probe.holding; });
    return 0;
  }
};

TEST_F(HistoryRemovalTest, RegistryLocksAreNeverTakenInsideTheDatabaseLock) {
  using HoldRegistry = std::function<void(state::EngineContext&, const std::function<void()>&)>;
  struct Case {
    const char* name;
    bool stored;  // else registered only
    const char* statement_prefix;
    HoldRegistry hold;
  } cases[] = {
      {"task ids while the record is deleted", true, "DELETE FROM transfers",
       [](state::EngineContext& c, const std::function<void()>& inside) { c.session_task_ids.with([&](auto&) { inside(); }); }},
      {"recovered sends while a missing record is read", false, "SELECT",
       [](state::EngineContext& c, const std::function<void()>& inside) {
         c.pending_recovered_sends.with([&](auto&) { inside(); });
       }},
  };
  std::uint8_t seed_id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Incremented before use, so the cases run with ids 41 and 42 and do not share a record.
    const state::SessionId session = id16(++seed_id);
    if (c.stored) {
      SeedTransfer t{new_transfer(seed_id, storage::TransferDirection::send), {}};
      t.state = TransferState::completed;
      store(t);
    } else {
      context->session_task_ids.with([&](auto& ids) { ids[session] = recovered_label(session); });
    }
    context->pending_recovered_sends.with(
        [&](auto& pending) { pending[session] = std::make_shared<state::RecoveredTransfer>(); });

    RegistryLockProbe probe;
    probe.statement_prefix = c.statement_prefix;
    // Installed after seeding, so the statements that store the record cannot trigger the probe.
    context->database->with([&](storage::Connection& connection) {
      sqlite3_trace_v2(connection.native_handle(), SQLITE_TRACE_STMT, &RegistryLockProbe::on_statement, &probe);
    });
    std::thread other([&] {
      {
        std::unique_lock lock(probe.mutex);
        // If the removal never reaches the expected statement, the thread ends without setting
        // holding, and the checks below fail instead of the test hanging.
        if (!probe.changed.wait_for(lock, std::chrono::seconds(10), [&] { return probe.stopped; })) return;
      }
      c.hold(*context, [&] {
        {
          std::lock_guard lock(probe.mutex);
          probe.holding = true;
        }
        probe.changed.notify_all();
        // The empty call does nothing but wait for the database lock, while the registry lock is
        // still held around it.
        context->database->with([](storage::Connection&) {});
      });
    });
    // A thread's join has no time limit; a future does, and that is what lets a deadlock be
    // reported.
    std::promise<bool> removed;
    auto outcome = removed.get_future();
    std::thread removal([&] { removed.set_value(delete_transfer_record_and_files(*context, recovered_label(session))); });
    // The 30 seconds exceed the probe's own waits of 5 and 10, so running out means a real
    // standstill. Stuck threads cannot be joined, and destroying them unjoined would call
    // terminate, so the program ends at once.
    if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      std::fprintf(stderr, "%s: the removal and a registry holder wait on each other\n", c.name);
      std::_Exit(1);
    }
    removal.join();
    other.join();
    // The probe lives only for this pass of the loop, so the trace must be removed before further
    // statements, such as the lookup in stored below, could call into it.
    context->database->with([](storage::Connection& connection) {
      sqlite3_trace_v2(connection.native_handle(), 0, nullptr, nullptr);
    });
    // Both flags show that the two threads really met; without them the removal could have
    // succeeded with no contention at all.
    EXPECT_TRUE(probe.stopped);
    EXPECT_TRUE(probe.holding);
    EXPECT_TRUE(outcome.get());
    EXPECT_FALSE(stored(seed_id));
    EXPECT_TRUE(context->session_task_ids.get().empty());
    EXPECT_TRUE(context->pending_recovered_sends.get().empty());
  }
}

}  // namespace
}  // namespace tarnuvo::runtime
