#include "sqlite.hpp"
#include "tarnuvo/storage/devices.hpp"

namespace tarnuvo::storage {
Result<std::vector<ManualDeviceRecord>, StorageError> list_manual_devices(Connection&) {
  return std::vector<ManualDeviceRecord>{};
}
}  // namespace tarnuvo::storage
