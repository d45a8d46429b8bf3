/*
 * Builds predictable ids, records and database rows, and reads databases back as text.
 * new_transfer and file_record make the plain records, a SeedTransfer adds the state to end up
 * with, and seed writes it all through one connection. It uses the storage functions for the
 * device and the transfer, then raw SQL for the state and ranges. The connection must already have
 * the tables.
 */
#pragma once
// Seeds engine databases and part files for the start-up tests.
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/devices.hpp"
#include "tarnuvo/storage/transfers.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::runtime::testing {

// Consecutive bytes starting at the seed, wrapping after 255: seed 1 gives 1 to 16. Different
// seeds differ in the first byte, so their ids never collide.
inline storage::Id16 id16(std::uint8_t seed) {
  storage::Id16 id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

// Starts at three times the seed, cut to a byte: seed 2 starts at 6, seed 86 at 258 - 256 = 2.
// Different seeds still give different first bytes.
inline storage::Id32 id32(std::uint8_t seed) {
  storage::Id32 id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed * 3 + i);
  return id;
}

inline storage::Bytes bytes_of(std::string_view text) { return storage::Bytes(text.begin(), text.end()); }

inline std::int64_t mtime_ms_of(const std::filesystem::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Nanoseconds are cut down, not rounded: 5 s and 1999999 ns give 5001.
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

inline storage::Digest digest_of(std::string_view content) {
  return blake3(content);
}

inline void exec_sql(storage::Connection& connection, const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(connection.native_handle(), sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << " in " << sql;
  // SQLite allocates the message, so it must be released with sqlite3_free, after the text above
  // has been used; null is allowed.
  sqlite3_free(message);
}

// Writes a SQLite blob literal, high half of each byte first: bytes 10 and 255 become X'0aff'.
inline std::string hex_literal(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out = "X'";
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out + "'";
}

// One transfer to seed: its record and files, then the stored state, code,
// pause reason and verified ranges.
struct SeedFile {
  storage::TransferFileRecord record;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

struct SeedTransfer {
  storage::NewTransfer transfer;
  std::vector<SeedFile> files;
  // Replaces transfer.state after the insert, so a draft from new_transfer ends up as transferring
  // by default.
  storage::TransferState state = storage::TransferState::transferring;
  std::optional<std::string> error_code;
  std::optional<std::string> pause_reason;
  std::int64_t updated_at = 1000;
};

// The order matters: the device and transfer go in first, then the update finds the transfer by
// its id. A failed ASSERT returns from this function only; the caller carries on with a partly
// seeded database.
inline void seed(storage::Connection& connection, const SeedTransfer& seed) {
  std::vector<storage::TransferFileRecord> records;
  for (const auto& file : seed.files) records.push_back(file.record);
  storage::DeviceRecord device;
  device.device_id = seed.transfer.peer_device_id;
  device.display_name = seed.transfer.peer_device_name;
  ASSERT_TRUE(storage::upsert_device(connection, device));
  auto inserted = storage::insert_transfer(connection, seed.transfer, records);
  ASSERT_TRUE(inserted) << inserted.error().describe();
  const std::string id = hex_literal(seed.transfer.transfer_id);
  // An unset optional becomes a bare NULL, a set one a quoted string.
  std::string sql = "UPDATE transfers SET state='" + std::string(storage::to_word(seed.state)) + "', error_code=" +
                    (seed.error_code ? "'" + *seed.error_code + "'" : std::string("NULL")) + ", pause_reason=" +
                    (seed.pause_reason ? "'" + *seed.pause_reason + "'" : std::string("NULL")) +
                    ", updated_at=" + std::to_string(seed.updated_at) + " WHERE transfer_id=" + id + ";";
  exec_sql(connection, sql);
  for (const auto& file : seed.files) {
    for (const auto& [start, end] : file.ranges) {
      // No columns are named, so the five values must follow the table's column order.
      exec_sql(connection, "INSERT INTO verified_ranges VALUES (" + id + ", " + hex_literal(file.record.file_id) +
                               ", " + std::to_string(start) + ", " + std::to_string(end) + ", 1);");
    }
  }
}

// One seed sets the transfer, session and peer ids, and the first two are equal. The total stays 0
// unless the caller changes it, whatever files are added.
inline storage::NewTransfer new_transfer(std::uint8_t seed, storage::TransferDirection direction,
                                         std::optional<std::string> destination_root = std::nullopt) {
  storage::NewTransfer transfer;
  transfer.transfer_id = id16(seed);
  transfer.session_id = id16(seed);
  transfer.direction = direction;
  transfer.peer_device_id = id32(seed);
  transfer.peer_device_name = "peer-" + std::to_string(seed);
  transfer.state = storage::TransferState::draft;
  transfer.total_bytes = 0;
  transfer.destination_root = std::move(destination_root);
  transfer.created_at = 1;
  return transfer;
}

// The id depends on the seed alone, so files that need distinct ids need distinct seeds.
inline storage::TransferFileRecord file_record(std::uint8_t seed, std::string relative, std::uint64_t size) {
  storage::TransferFileRecord file;
  file.file_id = id16(seed);
  file.relative_path = std::move(relative);
  file.size = size;
  return file;
}

// Needs the sqlite3 command-line tool; a failed run fails the test but still returns whatever was
// printed.
inline std::string sqlite_dump(const std::filesystem::path& database) {
  auto result = tarnuvo::testing::run_command("sqlite3 " + tarnuvo::testing::shell_quote(database.string()) +
                                              " .dump");
  EXPECT_EQ(result.exit_code, 0);
  return result.output;
}

}  // namespace tarnuvo::runtime::testing
