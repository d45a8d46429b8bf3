// The sending side's operations as the engine services reach them, and the
// removal of staged-package folders they rest on.
#include "tarnuvo/send/services.hpp"

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime_fixture.hpp"
#include "services_env.hpp"
#include "tarnuvo/files/system.hpp"
#include "tarnuvo/runtime/engine_database.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/runtime/engine_startup.hpp"
#include "tarnuvo/runtime/startup_recovery.hpp"
#include "tarnuvo/runtime/transfer_leases.hpp"
#include "tarnuvo/send/staging.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::send {
namespace {

using namespace std::chrono_literals;
using runtime::testing::bytes_of;
using runtime::testing::file_record;
using runtime::testing::id16;
using runtime::testing::new_transfer;
using runtime::testing::seed;
using runtime::testing::SeedTransfer;
using storage::TransferDirection;
using storage::TransferState;
using tarnuvo::testing::TempDir;
using tarnuvo::testing::write_file;

// Checks the removal of staged package folders on real directories and a real database inside a
// temporary directory. The folders are reached by releasing a transfer's leases, by deleting a
// stored transfer, by the sweep at start-up and by direct calls. SetUp installs the sending
// operations into the shared environment, and make_context hands that same environment to the
// context, which is how the runtime's calls find them. Apart from the start-up test, the removal
// tests set a folder that has to go beside something that must survive, and check both.
class SendServices : public ::testing::Test {
 protected:
  void SetUp() override { install_send_services(services()); }

  // The folder has to exist first, as SQLite creates the database file but not its directories. If
  // opening fails, the check is recorded and the context is still built, only without a database,
  // so a test that needs one asserts on it.
  std::shared_ptr<state::EngineContext> make_context(const std::filesystem::path& support) {
    std::filesystem::create_directories(support);
    auto opened = storage::open_database(support / "tarnuvo.sqlite3");
    EXPECT_TRUE(opened);
    state::EngineContextSetup setup;
    setup.support_directory = support;
    if (opened) setup.database = std::make_shared<storage::SharedConnection>(std::move(*opened));
    setup.env = env;
    return std::make_shared<state::EngineContext>(std::move(setup));
  }

  // The folder name is the given character 32 times over, so 'b' and 'c' give two distinct names
  // of the length a staged folder has.
  static std::filesystem::path staged_folder(const std::filesystem::path& parent, char digit) {
    auto folder = parent / std::string(32, digit);
    std::filesystem::create_directories(folder);
    write_file(folder / "Photos.pkg.tar.gz", "archive");
    return folder;
  }

  runtime::EngineServices& services() { return *env->services; }

  TempDir dir;
  std::shared_ptr<state::EngineEnv> env = runtime::testing::services_env();
};

TEST_F(SendServices, InstallFillsTheStagingOperations) {
  // SetUp has already installed the operations; without this reset the checks after the install
  // would pass even if it did nothing.
  services() = runtime::EngineServices();
  EXPECT_FALSE(services().clean_package_staging);
  EXPECT_FALSE(services().release_staged_package);
  EXPECT_FALSE(services().remove_transfer_packages);
  install_send_services(services());
  EXPECT_TRUE(services().clean_package_staging);
  EXPECT_TRUE(services().release_staged_package);
  EXPECT_TRUE(services().remove_transfer_packages);
}

TEST_F(SendServices, LeaseReleaseRemovesOnlyAStagedFolder) {
  const auto support = dir / "support";
  auto context = make_context(support);
  const auto package = staged_folder(support / kPackageStagingFolder, 'b');
  // A staged package outside the staging folder is never removed.
  const auto stray = staged_folder(dir / "elsewhere", 'c');
  // Both records are alike but for where the staged folder lies, so the location alone decides
  // which one is removed.
  for (const auto& [transfer, folder] : {std::pair{"outgoing-7", package}, std::pair{"outgoing-8", stray}}) {
    auto record = std::make_shared<state::RetainedSendCommand>();
    record->selection.push_back({"/home/user/plain.txt", "item", 1, false, false, false});
    record->staged_package = folder;
    context->retained_sources.with([&](auto& map) { map[transfer] = record; });
  }

  runtime::release_transfer_leases(*context, "outgoing-7");
  runtime::release_transfer_leases(*context, "outgoing-8");
  // Both entries leave the map, including the one whose folder stays on disk.
  EXPECT_TRUE(context->retained_sources.with([](auto& map) { return map.empty(); }));
  EXPECT_FALSE(std::filesystem::exists(package));
  EXPECT_TRUE(std::filesystem::exists(stray / "Photos.pkg.tar.gz"));
}

TEST_F(SendServices, HistoryRemovalRemovesTheStoredTransfersPackages) {
  const auto support = dir / "support";
  auto context = make_context(support);
  ASSERT_TRUE(context->database);
  const auto package = staged_folder(support / kPackageStagingFolder, 'd');
  // No stored file points into this folder, so it shows that the removal is limited to the
  // transfer's own packages.
  const auto kept = staged_folder(support / kPackageStagingFolder, 'e');
  SeedTransfer t{new_transfer(1, TransferDirection::send), {}};
  t.state = TransferState::completed;
  auto file = file_record(2, "Photos.pkg.tar.gz", 7);
  // The locator names the archive, while the removal takes the folder that holds it.
  file.source_locator = bytes_of((package / "Photos.pkg.tar.gz").string());
  t.files.push_back({file, {}});
  context->database->with([&](storage::Connection& connection) { seed(connection, t); });
  const std::string task = runtime::recovered_label(id16(1));
  // The deletion is asked for by task label, so the label is registered here for the stored id.
  context->session_task_ids.with([&](auto& ids) { ids[id16(1)] = task; });

  EXPECT_TRUE(runtime::delete_transfer_record_and_files(*context, task));
  EXPECT_FALSE(std::filesystem::exists(package));
  EXPECT_TRUE(std::filesystem::exists(kept / "Photos.pkg.tar.gz"));
  EXPECT_TRUE(context->database->with([](storage::Connection& connection) {
    auto row = storage::get_transfer(connection, id16(1));
    // The outer test is for a read that worked, the inner one for a row that is absent, so a
    // failed read does not pass as a deleted row.
    return row && !*row;
  }));
}

using tarnuvo::testing::thread_names;

// Each test runs in a process of its own (one engine per process).
class SendServicesStartup : public SendServices {
 protected:
  // The session thread and its runtime end before the test program does.
  void TearDown() override {
    // No context is installed when start-up failed early, and then there is nothing to wait for.
    if (auto context = state::installed_engine_context()) {
      context->listener_port_requests.set(nullptr);
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      // Polls every 5 ms until the session thread and both workers are gone from the list of
      // thread names. Past 30 seconds the fatal check leaves TearDown at once.
      for (;;) {
        const auto names = thread_names();
        if (!names.contains("tarnuvo-session") && !names.contains("tarnuvo-w0") && !names.contains("tarnuvo-w1")) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the session thread did not end";
        std::this_thread::sleep_for(5ms);
      }
    }
    SendServices::TearDown();
  }
};

TEST_F(SendServicesStartup, StartUpSweepsTheStagedPackages) {
  const auto support = dir / "support";
  // Made before the engine starts and named by no stored transfer, since the database is new too.
  const auto orphan = staged_folder(support / kPackageStagingFolder, 'a');
  auto started = runtime::initialize_dashboard_engine(
      {support.string(), (dir / "received").string(), "Desk", true, false}, env);
  ASSERT_TRUE(started) << started.error().describe();
  EXPECT_FALSE(std::filesystem::exists(orphan));
  std::vector<std::string> swept;
  for (const auto& line : state::dashboard_snapshot().diagnostic_lines) {
    if (line.find("STARTUP package_staging_removed") != std::string::npos) swept.push_back(line);
  }
  // One line for the whole sweep, whose count matches the single orphan.
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_TRUE(swept[0].ends_with("count=1")) << swept[0];
}

TEST(StagedPackages, ReleasesEachFolderOnceAndNothingElse) {
  TempDir dir;
  const auto support = dir / "support";
  const auto staging = support / "outgoing-packages";
  const std::string name1(32, 'a');
  // Has the full 32 characters, in mixed case, but no locator refers to it, so it has to stay.
  const std::string name2 = "0123456789abcdef0123456789ABCDEF";
  for (const auto& folder : {staging / name1, staging / name2, staging / "short", dir / "elsewhere" / name1}) {
    std::filesystem::create_directories(folder);
    write_file(folder / "x", "x");
  }
  auto opened = storage::open_database(support / "tarnuvo.sqlite3");
  ASSERT_TRUE(opened);
  SeedTransfer t{new_transfer(1, TransferDirection::send), {}};
  // Two locators share a folder, so the second finds it already removed. The others must remove
  // nothing: a name that is too short, a full-length name outside the staging folder, and a path
  // that is not absolute. The files named need not exist, as each folder holds only "x".
  const std::vector<std::filesystem::path> locators = {staging / name1 / "a.tar.gz", staging / name1 / "b.tar.gz",
                                                        staging / "short" / "c", dir / "elsewhere" / name1 / "x",
                                                        "relative-only"};
  for (std::size_t i = 0; i < locators.size(); ++i) {
    auto file = file_record(static_cast<std::uint8_t>(10 + i), "f" + std::to_string(i), 1);
    file.source_locator = bytes_of(locators[i].string());
    t.files.push_back({file, {}});
  }
  // Seeded before the connection is moved into the context below; afterwards `opened` no longer
  // holds a usable one.
  seed(*opened, t);
  state::EngineContextSetup setup;
  setup.support_directory = support;
  setup.database = std::make_shared<storage::SharedConnection>(std::move(*opened));
  state::EngineContext context(std::move(setup));

  send::remove_transfer_packages(context, id16(1));
  EXPECT_FALSE(std::filesystem::exists(staging / name1));
  EXPECT_TRUE(std::filesystem::exists(staging / name2));
  EXPECT_TRUE(std::filesystem::exists(staging / "short"));
  EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere" / name1));
  // Unknown transfers and unreadable files remove nothing.
  send::remove_transfer_packages(context, id16(7));
  EXPECT_TRUE(std::filesystem::exists(staging / name2));
}

// Between the check of a staged package folder and its removal, the folder is
// swapped for a link to a folder outside the staging folder.
class SwapFolderOnOpen : public files::FileSystem {
 public:
  std::string victim;
  std::filesystem::path folder;
  std::filesystem::path outside;
  int swaps = 0;
  // Swaps just before the real open, so the caller meets a link under a name it took for a folder.
  // Only the first directory open of that name triggers it; later opens pass straight through. The
  // match is on a bare name, so it relies on the folder being opened relative to its parent's
  // descriptor.
  int openat(int dirfd, const char* name, int flags, mode_t mode) override {
    if (victim == name && (flags & O_DIRECTORY) != 0 && swaps == 0) {
      ++swaps;
      // Renamed and not deleted, which frees the name for the link while the contents live on
      // under "<name>.moved".
      std::filesystem::rename(folder, std::filesystem::path(folder.string() + ".moved"));
      std::filesystem::create_symlink(outside, folder);
    }
    return files::FileSystem::openat(dirfd, name, flags, mode);
  }
};

TEST(StagedPackages, RemovalGoesByFolderDescriptorAndName) {
  TempDir dir;
  const auto support = dir / "support";
  const std::string name(32, 'c');
  const auto package = support / "outgoing-packages" / name;
  // The nested folder makes the removal go down more than one level.
  std::filesystem::create_directories(package / "inner");
  write_file(package / "inner" / "a.tar.gz", "a");
  write_file(package / "b.tar.gz", "b");
  std::filesystem::create_directories(dir / "keep");
  write_file(dir / "keep" / "precious", "p");

  // A plain staged folder goes with all it holds.
  remove_staged_package(support, package);
  EXPECT_FALSE(std::filesystem::exists(package));

  std::filesystem::create_directories(package);
  write_file(package / "c.tar.gz", "c");
  SwapFolderOnOpen swap;
  swap.victim = name;
  swap.folder = package;
  swap.outside = dir / "keep";
  remove_staged_package(support, package, swap);
  // Shows that the swap took place; otherwise the two checks below would say nothing about it.
  EXPECT_EQ(swap.swaps, 1);
  EXPECT_EQ(tarnuvo::testing::read_file(dir / "keep" / "precious"), "p");
  // The link itself is left in place: the removal neither follows it nor deletes it.
  EXPECT_TRUE(std::filesystem::is_symlink(package));
}

}  // namespace
}  // namespace tarnuvo::send
