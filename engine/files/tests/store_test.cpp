/*
 * Runs the receive-side storage path against a real SQLite file in a temporary folder. SetUp opens
 * the database and fills in one transfer with one 10 MiB file, but stores neither, so each test
 * first calls persist_new_transfer. The two checkpoint tests then create part files, write chunks
 * through the shared part and hand CheckpointItem batches to checkpoint_part_files, which stores
 * them through a StorageCheckpointStore on the same connection. Results are read back with
 * separate queries, so what is compared is the rows and not the return value alone.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tarnuvo/files/store.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::uint64_t kStoreMiB = 1024 * 1024;

class StoreTest : public ::testing::Test {
 protected:
  TempDir temp;
  // Empty until SetUp has opened the database. The tests dereference it unchecked, which holds
  // because gtest skips the test body after a fatal failure in SetUp. It is declared after temp,
  // so it is destroyed before the folder object.
  std::optional<storage::SharedConnection> database;
  PeerIdentity peer{{7}, {9}};
  storage::NewTransfer transfer;
  std::vector<storage::TransferFileRecord> files;

  void SetUp() override {
    auto opened = storage::open_database(temp / "tarnuvo.sqlite3");
    ASSERT_TRUE(opened);
    database.emplace(std::move(*opened));
    transfer.transfer_id = {1};
    transfer.session_id = {2};
    transfer.direction = storage::TransferDirection::receive;
    transfer.peer_device_id = peer.device_id;
    transfer.peer_device_name = "Laptop";
    transfer.state = storage::TransferState::transferring;
    // Equals the sum of the sizes in files; a test that adds a file has to raise it by the same
    // amount.
    transfer.total_bytes = 10 * kStoreMiB;
    transfer.created_at = 1000;
    storage::TransferFileRecord file;
    file.file_id = {3};
    file.relative_path = "ten.bin";
    file.size = 10 * kStoreMiB;
    files.push_back(file);
  }
};

TEST_F(StoreTest, CheckpointsLandInTheDatabaseAfterTheFlush) {
  ASSERT_TRUE(persist_new_transfer(*database, peer, "Laptop", transfer, files));
  auto created = create_part_file(temp / "inbox", "ten.bin", 10 * kStoreMiB, false);
  ASSERT_TRUE(created);
  SharedPartFile part = share_part_file(std::move(*created));
  std::vector<std::uint8_t> chunk(kChunkSize, 0x5A);
  StorageCheckpointStore store(*database);
  // Two rounds: the checks below expect generation 2 and an end at 8 MiB, which means chunks of 4
  // MiB. The rounds store [0, 4 MiB) as generation 1 and [4 MiB, 8 MiB) as generation 2.
  for (std::uint64_t offset = 0; offset < 8 * kStoreMiB; offset += kChunkSize) {
    // The chunk goes into the part file before its range is checkpointed, so a stored range never
    // names bytes that were not written. The star makes the assertion test the value inside what
    // with returns.
    ASSERT_TRUE(*part->with([&](PartFile& p) { return write_part_chunk(p, offset, chunk, blake3(chunk)); }));
    CheckpointItem item{part, transfer.transfer_id, files[0].file_id, {{offset, offset + kChunkSize}},
                        offset / kChunkSize + 1};
    auto stored = checkpoint_part_files(std::span(&item, 1), store, 2000);
    ASSERT_TRUE(stored) << stored.error().code();
  }
  auto ranges = database->with([&](storage::Connection& c) {
    return storage::list_verified_ranges(c, transfer.transfer_id, files[0].file_id);
  });
  ASSERT_TRUE(ranges);
  // Adjacent ranges are merged: two checkpoints leave one row, [0, 8 MiB), which carries the
  // generation of the later one.
  ASSERT_EQ(ranges->size(), 1u);
  EXPECT_EQ((*ranges)[0].end_offset, 8 * kStoreMiB);
  EXPECT_EQ((*ranges)[0].checkpoint_generation, 2u);

  // A range outside the file is the storage layer's refusal, passed on as its code.
  CheckpointItem wrong{part, transfer.transfer_id, files[0].file_id, {{0, 11 * kStoreMiB}}, 3};
  auto refused = checkpoint_part_files(std::span(&wrong, 1), store, 3000);
  ASSERT_FALSE(refused);
  const auto* storage_failure = refused.error().get<storage::StorageError>();
  // The error can hold other types, and get yields null for those; the assertion stops the test
  // before the pointer is used on the next line.
  ASSERT_NE(storage_failure, nullptr) << refused.error().code();
  EXPECT_EQ(refused.error().code(), storage_failure->code());
}

// The items of one checkpoint are stored together or not at all: a refused
// item leaves no range of the others behind (none of them is acknowledged).
TEST_F(StoreTest, ACheckpointOfSeveralFilesStoresAllOrNothing) {
  storage::TransferFileRecord second;
  second.file_id = {4};
  second.relative_path = "one.bin";
  second.size = 2 * kChunkSize;
  files.push_back(second);
  // Keeps the total in step with the added file before anything is persisted.
  transfer.total_bytes += second.size;
  ASSERT_TRUE(persist_new_transfer(*database, peer, "Laptop", transfer, files));
  std::vector<SharedPartFile> parts;
  for (const auto& row : files) {
    auto created = create_part_file(temp / "inbox", row.relative_path, row.size, false);
    ASSERT_TRUE(created);
    parts.push_back(share_part_file(std::move(*created)));
  }
  std::vector<std::uint8_t> chunk(kChunkSize, 0x5A);
  // Only the first chunk of each file is written, which is what the accepted case checkpoints.
  for (auto& part : parts)
    ASSERT_TRUE(*part->with([&](PartFile& p) { return write_part_chunk(p, 0, chunk, blake3(chunk)); }));
  StorageCheckpointStore store(*database);
  auto ranges_of = [&](const storage::FileId& id) {
    return database->with([&](storage::Connection& c) { return storage::list_verified_ranges(c, transfer.transfer_id, id); })
        .value();
  };
  auto verified = [&] {
    return database->with([&](storage::Connection& c) { return storage::get_transfer(c, transfer.transfer_id); })
        .value()
        ->verified_bytes;
  };
  struct Case {
    const char* name;
    std::uint64_t second_end;  // the second item's range [0, second_end)
    bool stored;
  };
  // The refused case has to run first. It expects no ranges at all, and the accepted case leaves
  // rows behind that would break that. The second file is two chunks long, so an end at three
  // chunks lies outside it while an end at one chunk fits.
  for (const Case& c : {Case{"second beyond its file", 3 * kChunkSize, false}, Case{"both fit", kChunkSize, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<CheckpointItem> items{{parts[0], transfer.transfer_id, files[0].file_id, {{0, kChunkSize}}, 1},
                                      {parts[1], transfer.transfer_id, files[1].file_id, {{0, c.second_end}}, 1}};
    auto done = checkpoint_part_files(items, store, 2000);
    EXPECT_EQ(static_cast<bool>(done), c.stored);
    EXPECT_EQ(ranges_of(files[0].file_id).size(), c.stored ? 1u : 0u);
    EXPECT_EQ(ranges_of(files[1].file_id).size(), c.stored ? 1u : 0u);
    // One chunk from each of the two files when stored; after the refusal the transfer's counter
    // must not have moved either.
    EXPECT_EQ(verified(), c.stored ? 2 * kChunkSize : 0u);
  }
}

TEST_F(StoreTest, PersistKeepsTheDeviceWhenTheInsertFails) {
  ASSERT_TRUE(persist_new_transfer(*database, peer, "Laptop", transfer, files));
  // The repeated transfer id makes the insert fail, while the new display name shows whether the
  // device row was written all the same.
  auto again = persist_new_transfer(*database, peer, "Renamed", transfer, files);  // same transfer id
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "storage.constraint_violation");
  auto name = database->with([&](storage::Connection& c) { return storage::get_device_display_name(c, peer.device_id); });
  ASSERT_TRUE(name);
  // The new name survives the failed insert, so the device update is not rolled back together with
  // the transfer.
  EXPECT_EQ(*name, std::optional<std::string>("Renamed"));
}

}  // namespace
}  // namespace tarnuvo::files
