/*
 * Fills an engine's private text folders with files in different situations, runs
 * clear_private_cache and checks what is gone, what stays and how many bytes are reported. Whether
 * a received file may go depends on the stored transfer records, the retained sends and the file's
 * time stamp, so the tests set these up first and let some time pass before the clear. The last
 * test checks the path helpers, which work out the names a received file can have on disk.
 */
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "transfer_command_fixture.hpp"

namespace tarnuvo::commands {
namespace {

using namespace testing;
using runtime::testing::digest_of;
using runtime::testing::file_record;
using runtime::testing::new_transfer;
using runtime::testing::SeedTransfer;

// Makes missing parent folders and replaces an existing file. The size given is exactly what the
// file adds to the freed bytes.
void put_file(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
}

class PrivateCacheTest : public LocalEngineTest {
 protected:
  void SetUp() override {
    // The base sets up the engine first; its directory is needed for the folders below.
    LocalEngineTest::SetUp();
    received_ = engine_->dir / "received-text";
    fs::create_directories(received_);
    fs::create_directories(engine_->dir / "outgoing-text");
  }

  // A received text transfer into `root` in `state`.
  void store_received(std::uint8_t seed, const fs::path& root, const std::string& name, storage::TransferState state) {
    SeedTransfer seeded;
    seeded.transfer = new_transfer(seed, storage::TransferDirection::receive, root.string());
    seeded.transfer.is_text = true;
    // The record says 1 byte whatever the test puts on disk, so a freed count of 100 for such a
    // file can only come from the file itself.
    seeded.transfer.total_bytes = 1;
    seeded.files = {{file_record(seed, name, 1), {}}};
    seeded.state = state;
    store(seeded, "incoming-" + std::to_string(seed));
  }

  // File stamps are coarse: what the test wrote must lie before the clear.
  static void let_stamps_pass() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

  fs::path received_;
};

TEST_F(PrivateCacheTest, FinishedReceivedTextsGoAndEverythingStillNeededStays) {
  store_received(1, received_, "done.txt", storage::TransferState::completed);
  put_file(received_ / "done.txt", 100);
  put_file(received_ / ".done.txt.part", 7);
  // A transfer that is still running protects both its final file and its part file.
  store_received(2, received_, "busy.txt", storage::TransferState::transferring);
  put_file(received_ / "busy.txt", 11);
  put_file(received_ / ".busy.txt.part", 13);
  // No record names this file, and it is old enough to go.
  put_file(received_ / "stray.txt", 20);
  put_file(received_ / "retained.txt", 30);
  state::RetainedSendCommand retained;
  // A retained send still reads from this path, so the file must stay although it lies in the
  // received folder and no transfer record names it.
  retained.selection.push_back({(received_ / "retained.txt").string(), "retained.txt", 30, false, true, false});
  retain_send(*context_, "outgoing-9", retained);
  // The clear does not go down into subfolders.
  fs::create_directories(received_ / "sub");
  put_file(received_ / "sub" / "inner.txt", 5);
  put_file(dir_.path() / "target.txt", 9);
  // Neither the link nor the file it points to may be removed.
  fs::create_symlink(dir_.path() / "target.txt", received_ / "link.txt");
  const fs::path receive_folder = dir_.path() / "Received";
  // This text is completed like the first one, but its destination is outside the private folder,
  // so it belongs to the user's files and stays.
  store_received(3, receive_folder, "kept.txt", storage::TransferState::completed);
  put_file(receive_folder / "kept.txt", 40);
  put_file(engine_->dir / "outgoing-text" / "mine.txt", 50);
  let_stamps_pass();

  auto freed = clear_private_cache(context_);
  ASSERT_TRUE(freed);
  // done.txt, its part file and stray.txt: 100 + 7 + 20 = 127 bytes in three files, the same
  // numbers as in the log line below.
  EXPECT_EQ(*freed, 100u + 7u + 20u);
  EXPECT_FALSE(fs::exists(received_ / "done.txt"));
  EXPECT_FALSE(fs::exists(received_ / ".done.txt.part"));
  EXPECT_FALSE(fs::exists(received_ / "stray.txt"));
  for (const fs::path& kept : {received_ / "busy.txt", received_ / ".busy.txt.part", received_ / "retained.txt",
                               received_ / "sub" / "inner.txt", dir_.path() / "target.txt",
                               receive_folder / "kept.txt", engine_->dir / "outgoing-text" / "mine.txt"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(received_ / "link.txt"));
  EXPECT_TRUE(logged("CACHE clear freed_bytes=127 removed_files=3"));

  // What the first clear kept is kept again, so a second run frees nothing and still succeeds.
  auto again = clear_private_cache(context_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

// A text receive that starts while the clear runs is not in the records the
// clear read; its files must survive all the same.
TEST_F(PrivateCacheTest, ATextReceiveStartingDuringAClearKeepsItsFiles) {
  put_file(received_ / "old.txt", 10);
  let_stamps_pass();
  // The hook runs between reading the records and removing files. To the clear these two files
  // look like strays, just as old.txt does; what sets them apart is that they were written after
  // it began.
  cache_test_hooks().after_records_read = [&] {
    put_file(received_ / ".new.txt.part", 64);
    put_file(received_ / "new.txt", 64);
  };
  auto freed = clear_private_cache(context_);
  ASSERT_TRUE(freed);
  EXPECT_EQ(*freed, 10u);
  EXPECT_TRUE(fs::exists(received_ / ".new.txt.part"));
  EXPECT_TRUE(fs::exists(received_ / "new.txt"));
}

TEST_F(PrivateCacheTest, NoFoldersFreeNothingAndNoEngineIsUnavailable) {
  fs::remove_all(received_);
  fs::remove_all(engine_->dir / "outgoing-text");
  // Missing folders are no error: the result is 0 bytes, unlike the refusal for a null context
  // below.
  auto freed = clear_private_cache(context_);
  ASSERT_TRUE(freed);
  EXPECT_EQ(*freed, 0u);
  auto refused = clear_private_cache(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "cache.clear_unavailable");
}

TEST_F(PrivateCacheTest, ReceivedFilePathsNameThePartFilesAndTheFinalFile) {
  storage::TransferRecord transfer;
  transfer.direction = storage::TransferDirection::receive;
  transfer.destination_root = "/r";
  auto file = file_record(1, "d/a.txt", 1);
  file.temp_path = "/r/d/t";
  // The recorded temp path comes first, then the hidden part name, the plain part name and the
  // final file.
  const std::vector<fs::path> expected = {"/r/d/t", "/r/d/.a.txt.part", "/r/d/a.txt.part", "/r/d/a.txt"};
  EXPECT_EQ(received_file_paths(transfer, file), expected);
  // A relative path that leaves the destination root yields no derived names; the recorded temp
  // path is still returned.
  file.relative_path = "../x";
  EXPECT_EQ(received_file_paths(transfer, file), std::vector<fs::path>{"/r/d/t"});
  transfer.direction = storage::TransferDirection::send;
  EXPECT_TRUE(received_file_paths(transfer, file).empty());
  // The parent folder is resolved but the last name is not, so a link is named itself rather than
  // its target, and the entry need not exist. A missing parent gives no path.
  EXPECT_EQ(canonical_entry_path(received_ / "link-name"), fs::canonical(received_) / "link-name");
  EXPECT_FALSE(canonical_entry_path(dir_.path() / "missing" / "x"));
}

}  // namespace
}  // namespace tarnuvo::commands
