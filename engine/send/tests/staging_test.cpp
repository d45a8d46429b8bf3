/*
 * Exercises package staging: a folder that cannot travel as plain files is archived into a
 * 32-character subfolder of "outgoing-packages", and that subfolder has to disappear again at the
 * right moment. The tests follow its life from creation and reuse on a retry, through a failed or
 * cancelled write, to the start-up sweep and the release with the send or its stored transfer.
 * Files and databases live in a temporary directory for each test, but diagnostics lines go to the
 * engine state shared by the process. Log checks therefore take next_line_number before the action
 * and pass it to lines_since afterwards.
 */
#include "tarnuvo/send/staging.hpp"

#include <fcntl.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tarnuvo/files/system.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/devices.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::send {
namespace {

using tarnuvo::testing::TempDir;
using tarnuvo::testing::write_file;

std::uint64_t next_line_number() {
  auto state = state::lock_engine_state();
  return state->diagnostic_line_number;
}

// The diagnostics lines logged since `first` that carry `text`.
std::vector<std::string> lines_since(std::uint64_t first, std::string_view text) {
  // Takes the same lock as next_line_number, so a caller must not already hold the engine state.
  auto state = state::lock_engine_state();
  // The subtraction is unsigned: `first` must come from an earlier reading, or the count wraps to
  // a huge value.
  const std::uint64_t logged = state->diagnostic_line_number - first;
  std::vector<std::string> found;
  const auto& lines = state->diagnostic_lines;
  // Only the newest lines are kept, so more may have been logged than are still there. The minimum
  // stops the start index from wrapping: with 5 lines kept and 2 logged the scan starts at index
  // 3, with 1500 logged and 1024 kept it starts at 0.
  for (std::size_t i = lines.size() - std::min<std::size_t>(lines.size(), logged); i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) found.push_back(lines[i]);
  }
  return found;
}

// The context shares ownership of the connection, so a test can keep its own pointer and store
// rows that the context then sees.
std::shared_ptr<state::EngineContext> make_context(const std::filesystem::path& support,
                                                   std::shared_ptr<storage::SharedConnection> database = nullptr) {
  state::EngineContextSetup setup;
  setup.support_directory = support;
  setup.database = std::move(database);
  return std::make_shared<state::EngineContext>(std::move(setup));
}

// A package folder that holds a link, so that it travels as an archive.
std::filesystem::path make_package(const std::filesystem::path& dir) {
  const auto package = dir / "Tool.app";
  std::filesystem::create_directories(package / "Contents");
  write_file(package / "Contents" / "bin", "binary");
  // The link target is stored as the bare text "bin", relative to the link's own folder, which is
  // why the archive listing shows "current -> bin".
  std::filesystem::create_symlink("bin", package / "Contents" / "current");
  return package;
}

// An entry as it stands before staging: no source file, the package folder set and size 0. Staging
// fills in the source and the size and clears the package folder.
files::ManifestSourceEntry package_entry(const std::filesystem::path& package, std::string relative) {
  return files::ManifestSourceEntry{std::move(relative), std::nullopt, package, 0, false};
}

TEST(PackageStaging, ArchivesListWithTarAndAreReusedOnRetry) {
  TempDir dir;
  const auto package = make_package(dir.path());
  const auto support = dir / "support";
  std::vector entries = {package_entry(package, "pick/Tool.app.tar.gz")};
  std::optional<std::filesystem::path> folder;
  ASSERT_TRUE(stage_package_archives(support, entries, folder, {}));
  ASSERT_TRUE(folder);
  // The lookup answers with a canonical path, so the folder is made canonical too; a temporary
  // directory reached through a link would otherwise compare unequal.
  EXPECT_EQ(outgoing_package_path(support, *folder), std::filesystem::canonical(*folder));
  EXPECT_EQ(folder->filename().string().size(), 32u);
  ASSERT_TRUE(entries[0].source);
  const std::filesystem::path archive(*entries[0].source);
  // The name follows from the entry's relative path alone, so a retry in the same folder arrives
  // at the same file.
  EXPECT_EQ(archive.filename().string(), package_archive_name("pick/Tool.app.tar.gz"));
  EXPECT_EQ(archive.parent_path(), *folder);
  EXPECT_EQ(entries[0].size, std::filesystem::file_size(archive));
  EXPECT_FALSE(entries[0].package_source);

  if (tarnuvo::testing::have_program("tar")) {
    auto listing = tarnuvo::testing::run_command("tar -tvzf " + tarnuvo::testing::shell_quote(archive.string()));
    EXPECT_EQ(listing.exit_code, 0);
    EXPECT_NE(listing.output.find("Contents/bin"), std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find("Contents/current -> bin"), std::string::npos) << listing.output;
  }

  // A retry keeps the folder and reuses the archive as it is.
  write_file(archive, "kept");
  // A fresh entry has no source or size yet, so the retry has to fill both from the file on disk.
  // The 4 bytes "kept" are no real archive; writing it again would change both the size and the
  // content.
  std::vector again = {package_entry(package, "pick/Tool.app.tar.gz")};
  const auto held = folder;
  ASSERT_TRUE(stage_package_archives(support, again, folder, {}));
  EXPECT_EQ(folder, held);
  EXPECT_EQ(again[0].size, 4u);
  EXPECT_EQ(tarnuvo::testing::read_file(archive), "kept");
}

// A disk that fills up while the archive is written.
class FullDisk : public files::FileSystem {
 public:
  // Only the write fails; the other operations keep the real behaviour, so the failure comes after
  // the folder has been made. The cause travels in errno, which ends up as "file.disk_full".
  ssize_t pwrite(int, const void*, std::size_t, off_t) override {
    errno = ENOSPC;
    return -1;
  }
};

TEST(PackageStaging, AFailureLeavesNoStagedFolder) {
  TempDir dir;
  const auto package = make_package(dir.path());
  const auto support = dir / "support";
  std::vector entries = {package_entry(package, "Tool.app.tar.gz")};
  std::optional<std::filesystem::path> folder;
  FullDisk full;
  Result<void, SendError> staged = stage_package_archives(support, entries, folder, {}, full);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().code(), "file.disk_full");
  // The folder's path stays set after a failure although the folder is gone, so a set value does
  // not prove that it exists.
  ASSERT_TRUE(folder);
  EXPECT_FALSE(std::filesystem::exists(*folder));
  EXPECT_TRUE(std::filesystem::is_empty(support / "outgoing-packages"));

  // Cancelled while archiving: the same.
  std::vector cancelled = {package_entry(package, "Tool.app.tar.gz")};
  std::optional<std::filesystem::path> other;
  // The callback asks for cancellation from its very first call.
  auto stopped = stage_package_archives(support, cancelled, other, [] { return true; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), "transfer.cancelled");
  EXPECT_TRUE(std::filesystem::is_empty(support / "outgoing-packages"));
}

void exec_sql(storage::Connection& connection, const std::string& sql) {
  char* message = nullptr;
  // A failure is recorded without leaving the function, so the message is still freed below;
  // sqlite3_free accepts null.
  const int rc = sqlite3_exec(connection.native_handle(), sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << " in " << sql;
  sqlite3_free(message);
}

// Stores a send whose one file is read from `locator`, in `state`.
void store_send(storage::Connection& connection, std::uint8_t n, const std::string& locator, const char* state) {
  // `n` becomes the id of the transfer, session, device and file alike, so each call on one
  // database needs a different value.
  storage::NewTransfer transfer;
  transfer.transfer_id = storage::TransferId{n};
  transfer.session_id = storage::SessionId{n};
  transfer.peer_device_id = storage::DeviceId{n};
  transfer.peer_device_name = "peer";
  transfer.created_at = 1;
  transfer.total_bytes = 1;
  storage::DeviceRecord device;
  device.device_id = transfer.peer_device_id;
  device.display_name = "peer";
  ASSERT_TRUE(storage::upsert_device(connection, device));
  storage::TransferFileRecord file;
  file.file_id = storage::FileId{n};
  file.relative_path = "Tool.app.tar.gz";
  file.size = 1;
  file.source_locator = storage::Bytes(locator.begin(), locator.end());
  ASSERT_TRUE(storage::insert_transfer(connection, transfer, {file}));
  // The new transfer is given no state here, so the UPDATE sets it, finding the row by the first
  // byte of its id. For n = 10 the pattern is "0a%"; hex() writes "0A", which still matches
  // because LIKE ignores ASCII case.
  char id[8];
  std::snprintf(id, sizeof id, "%02x", n);
  exec_sql(connection, std::string("UPDATE transfers SET state='") + state + "' WHERE hex(transfer_id) LIKE '" +
                           std::string(id).append("%").c_str() + "';");
}

TEST(PackageStaging, StartUpSweepTable) {
  TempDir dir;
  const auto support = dir / "support";
  const auto staging = support / "outgoing-packages";
  struct Folder {
    std::string name;
    const char* stored_state;  // nullptr: no stored send refers to it
    bool kept;
  };
  // A folder with a staged-package name stays only while an unfinished send refers to it; a
  // completed send protects it no more than none at all. The last three rows miss the name's form
  // by one character: too short, too long, and 32 long but with "g", which is no hex digit.
  const std::vector<Folder> folders = {
      {std::string(32, 'a'), "transferring", true},
      {"0123456789abcdef0123456789ABCDEF", "paused", true},
      {std::string(32, 'c'), "completed", false},
      {std::string(32, 'd'), nullptr, false},
      {std::string(32, 'e'), nullptr, false},
      {std::string(31, 'f'), nullptr, true},  // not a staged-package name
      {std::string(33, 'f'), nullptr, true},
      {std::string(31, 'f') + "g", nullptr, true},
  };
  for (const auto& folder : folders) {
    std::filesystem::create_directories(staging / folder.name);
    write_file(staging / folder.name / "x.tar.gz", "archive");
    write_file(staging / folder.name / "y.tar.gz.partial", "left over");
  }
  // A link to a staged-looking folder elsewhere is no staged-package folder.
  std::filesystem::create_directories(dir / "elsewhere" / std::string(32, 'b'));
  // The link's name has the right form, so only its being a link can spare it. It is not in the
  // table and gets its own checks below.
  std::filesystem::create_symlink(dir / "elsewhere" / std::string(32, 'b'), staging / std::string(32, 'b'));

  auto opened = storage::open_database(support / "tarnuvo.sqlite3");
  ASSERT_TRUE(opened);
  std::uint8_t n = 1;
  for (const auto& folder : folders) {
    if (folder.stored_state)
      store_send(*opened, n++, (staging / folder.name / "x.tar.gz").string(), folder.stored_state);
  }

  // Read after the database is opened and filled, so that lines logged by those steps are not
  // counted.
  const auto first = next_line_number();
  clean_package_staging(support, *opened);
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder.name);
    EXPECT_EQ(std::filesystem::exists(staging / folder.name), folder.kept);
  }
  // Kept folders lose only the leftovers of an interrupted archive write.
  EXPECT_TRUE(std::filesystem::exists(staging / std::string(32, 'a') / "x.tar.gz"));
  // The same leftover survives in the 31-character folder, because the sweep does not touch the
  // content of folders it does not recognise.
  EXPECT_FALSE(std::filesystem::exists(staging / std::string(32, 'a') / "y.tar.gz.partial"));
  EXPECT_TRUE(std::filesystem::exists(staging / std::string(31, 'f') / "y.tar.gz.partial"));
  EXPECT_TRUE(std::filesystem::is_symlink(staging / std::string(32, 'b')));
  EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere" / std::string(32, 'b')));
  const auto logged = lines_since(first, "STARTUP package_staging_removed");
  ASSERT_EQ(logged.size(), 1u);
  // Compared by its end, since a line starts with its number and time. The three are the "c", "d"
  // and "e" folders.
  EXPECT_TRUE(logged[0].ends_with("STARTUP package_staging_removed count=3")) << logged[0];

  // Without a staging folder nothing is logged.
  TempDir empty;
  const auto before = next_line_number();
  clean_package_staging(empty.path(), *opened);
  EXPECT_EQ(next_line_number(), before);

  // A failed query removes nothing.
  std::filesystem::create_directories(staging / std::string(32, '9'));
  // Without its table the sweep cannot tell which folders are in use. The new folder has no stored
  // send and would be removed by a working sweep, so its survival shows that nothing was deleted
  // on a guess. This step comes last because it ruins the database.
  exec_sql(*opened, "DROP TABLE verified_ranges; DROP TABLE transfer_files;");
  const auto failed_first = next_line_number();
  clean_package_staging(support, *opened);
  EXPECT_TRUE(std::filesystem::exists(staging / std::string(32, '9')));
  EXPECT_EQ(lines_since(failed_first, "STARTUP package_staging_query_failed").size(), 1u);
}

TEST(PackageStaging, ReleasedWithTheSendOrItsStoredTransfer) {
  TempDir dir;
  const auto support = dir / "support";
  auto opened = storage::open_database(support / "tarnuvo.sqlite3");
  ASSERT_TRUE(opened);
  // The connection moves into the shared holder; from here on it is reached through `database`,
  // not `opened`.
  auto database = std::make_shared<storage::SharedConnection>(std::move(*opened));
  auto context = make_context(support, database);
  const auto package = make_package(dir.path());

  std::vector entries = {package_entry(package, "Tool.app.tar.gz")};
  std::optional<std::filesystem::path> folder;
  ASSERT_TRUE(stage_package_archives(support, entries, folder, {}));
  auto record = std::make_shared<state::RetainedSendCommand>();
  record->staged_package = folder;
  context->retained_sources.with([&](auto& map) { map["send-1"] = record; });

  // Still registered as a session's transfer: the folder stays.
  context->session_task_ids.with([](auto& ids) { ids[state::SessionId{1}] = "send-1"; });
  // The retained command is dropped even though the folder stays, so from now on the stored
  // transfer's file path is what leads to the folder.
  release_staged_package_entry(*context, "send-1");
  EXPECT_TRUE(context->retained_sources.with([](auto& map) { return map.empty(); }));
  EXPECT_TRUE(std::filesystem::exists(*folder));

  // The stored transfer goes: its package folder goes with it.
  database->with([&](storage::Connection& connection) { store_send(connection, 1, *entries[0].source, "completed"); });
  // Id 1 matches the row stored just above, whose source locator is the archive inside the folder.
  remove_transfer_packages(*context, storage::TransferId{1});
  EXPECT_FALSE(std::filesystem::exists(*folder));

  // Not registered: released with the send.
  std::optional<std::filesystem::path> second;
  std::vector more = {package_entry(package, "Tool.app.tar.gz")};
  ASSERT_TRUE(stage_package_archives(support, more, second, {}));
  // The record can be used again because the first release took it out of the map; it now names
  // the second folder.
  record->staged_package = second;
  context->retained_sources.with([&](auto& map) { map["send-2"] = record; });
  // "send-2" is in no session's entry, unlike "send-1", so this release deletes the folder at
  // once.
  release_staged_package_entry(*context, "send-2");
  EXPECT_FALSE(std::filesystem::exists(*second));
}

}  // namespace
}  // namespace tarnuvo::send
