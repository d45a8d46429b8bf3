/*
 * Writes transfer state to the database: checkpoints of file byte ranges, and the first record of
 * a new transfer together with its peer's device row. Both functions do their whole work inside
 * the callback given to the shared connection's with, so one call uses one connection from its
 * first statement to its last. The first storage error ends the call and is moved out to the
 * caller through fail.
 */
#include "tarnuvo/files/store.hpp"

#include <chrono>
#include <limits>

namespace tarnuvo::files {
namespace {

// Milliseconds since 1970; a clock before 1970 or beyond range gives the largest value.
std::int64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // The sign is tested before the conversion because the cast truncates toward zero: with ticks
  // finer than a millisecond, a clock one tick before 1970 would become 0 and pass as a valid
  // time.
  if (since.count() < 0) return std::numeric_limits<std::int64_t>::max();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? std::numeric_limits<std::int64_t>::max() : ms;
}

}  // namespace

Result<void, storage::StorageError> StorageCheckpointStore::write_transfer_checkpoint(
    std::span<const CheckpointItem> items, std::int64_t now_ms) {
  return database_.with([&](storage::Connection& connection) -> Result<void, storage::StorageError> {
    // The items of one transfer in one transaction, which writes the
    // transfer's row once.
    std::size_t next = 0;
    // Only neighbouring items with the same transfer id are grouped, so callers should keep a
    // transfer's items together: ids A, A, B give two writes, while A, B, A give three. An empty
    // span writes nothing and succeeds.
    while (next < items.size()) {
      const auto& transfer_id = items[next].transfer_id;
      std::vector<storage::FileCheckpoint> files;
      for (; next < items.size() && items[next].transfer_id == transfer_id; ++next) {
        const CheckpointItem& item = items[next];
        storage::FileCheckpoint file{item.file_id, {}, item.generation};
        file.ranges.reserve(item.ranges.size());
        for (auto [start, end] : item.ranges) file.ranges.push_back(storage::ByteRange{start, end});
        files.push_back(std::move(file));
      }
      auto stored = storage::write_transfer_checkpoints(connection, transfer_id, files, now_ms);
      if (!stored) return fail(std::move(stored.error()));
    }
    return {};
  });
}

Result<void, storage::StorageError> persist_new_transfer(storage::SharedConnection& database,
                                                         const PeerIdentity& peer,
                                                         std::string_view display_name,
                                                         const storage::NewTransfer& transfer,
                                                         const std::vector<storage::TransferFileRecord>& files) {
  return database.with([&](storage::Connection& connection) -> Result<void, storage::StorageError> {
    storage::DeviceRecord device;
    device.device_id = peer.device_id;
    device.display_name = std::string(display_name);
    device.public_key = peer.public_key;
    // Set without a check here, so the caller must have established the peer's identity first.
    device.trust_state = storage::DeviceTrustState::verified;
    device.last_seen_at = now_millis();
    device.last_addresses = std::string(storage::kEmptyJsonList);
    device.capabilities = std::string(storage::kEmptyJsonList);
    // The device goes in first, and a failure there returns before the transfer is inserted.
    if (auto upserted = storage::upsert_device(connection, device); !upserted)
      return fail(std::move(upserted.error()));
    if (auto inserted = storage::insert_transfer(connection, transfer, files); !inserted)
      return fail(std::move(inserted.error()));
    return {};
  });
}

}  // namespace tarnuvo::files
