#pragma once
// The local-file layer's two uses of the engine database: storing verified
// ranges once their part files are on disk, and storing a new transfer with
// its peer device.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/files/part_file.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/devices.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace tarnuvo::files {

// Stores checkpoints in the engine database, all items under one hold of the
// database lock; the items of one transfer in one transaction, so a
// checkpoint that fails stores none of that transfer's items.
class StorageCheckpointStore : public CheckpointStore {
 public:
  explicit StorageCheckpointStore(storage::SharedConnection& database) : database_(database) {}
  Result<void, storage::StorageError> write_transfer_checkpoint(std::span<const CheckpointItem> items,
                                                               std::int64_t now_ms) override;

 private:
  storage::SharedConnection& database_;
};

struct PeerIdentity {
  storage::DeviceId device_id{};
  storage::Id32 public_key{};
};

// Stores or refreshes the peer as a verified device, then inserts the transfer
// and its files; both under one hold of the database lock, not one
// transaction. The first failure ends it.
Result<void, storage::StorageError> persist_new_transfer(storage::SharedConnection& database,
                                                         const PeerIdentity& peer,
                                                         std::string_view display_name,
                                                         const storage::NewTransfer& transfer,
                                                         const std::vector<storage::TransferFileRecord>& files);

}  // namespace tarnuvo::files
