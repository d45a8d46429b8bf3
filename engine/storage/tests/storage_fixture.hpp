#pragma once
// Shared helpers of the storage tests: a real database file in a temporary
// folder, raw SQL through the connection and through the sqlite3 program.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/devices.hpp"
#include "tarnuvo/storage/transfers.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::storage::testing {

using tarnuvo::testing::TempDir;

// A text of n copies of c, for length limits.
inline std::string repeat(std::size_t n, char c = 'x') { return std::string(n, c); }

inline Id16 id16(std::uint8_t first, std::uint8_t fill = 0) {
  Id16 id;
  id.fill(fill);
  id[0] = first;
  return id;
}

inline Id32 id32(std::uint8_t first, std::uint8_t fill = 0) {
  Id32 id;
  id.fill(fill);
  id[0] = first;
  return id;
}

template <class Bytes>
std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[static_cast<std::uint8_t>(b) >> 4];
    out += digits[static_cast<std::uint8_t>(b) & 15];
  }
  return out;
}

// X'..' literal of an id, for fixtures written as SQL text.
template <class Bytes>
std::string blob(const Bytes& bytes) {
  return "X'" + hex(bytes) + "'";
}

// Runs SQL through the connection; fails the test on error.
inline void exec(Connection& connection, const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(connection.native_handle(), sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << " in " << sql;
  sqlite3_free(message);
}

// First column of the first row, as text ("" when there is none).
inline std::string query_text(Connection& connection, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(connection.native_handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sql;
  std::string out;
  if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return out;
}

inline std::int64_t query_int(Connection& connection, const std::string& sql) {
  return std::stoll(query_text(connection, sql));
}

// Runs the sqlite3 program on `file` with `sql`; returns its output. Fixtures
// that break the schema's rules use it with ignore_check_constraints.
inline std::string sqlite_cli(const std::filesystem::path& file, const std::string& sql) {
  auto result = tarnuvo::testing::run_command("sqlite3 -batch " + tarnuvo::testing::shell_quote(file.string()) +
                                              " " + tarnuvo::testing::shell_quote(sql) + " 2>&1");
  EXPECT_EQ(result.exit_code, 0) << result.output << " for " << sql;
  return result.output;
}

// A freshly opened database in its own folder.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / kDatabaseFileName;
    auto opened = open_database(path_);
    ASSERT_TRUE(opened.has_value()) << opened.error().describe();
    db_ = std::move(*opened);
  }

  void reopen() {
    db_ = Connection();
    auto opened = open_database(path_);
    ASSERT_TRUE(opened.has_value()) << opened.error().describe();
    db_ = std::move(*opened);
  }

  std::string cli(const std::string& sql) { return sqlite_cli(path_, sql); }

  void add_device(const DeviceId& id, DeviceTrustState trust = DeviceTrustState::verified,
                  std::string name = "peer", std::int64_t seen = 1000) {
    DeviceRecord device;
    device.device_id = id;
    device.display_name = std::move(name);
    device.public_key = id32(0xee, id[0]);
    device.trust_state = trust;
    device.last_seen_at = seen;
    auto done = upsert_device(db_, device);
    ASSERT_TRUE(done.has_value()) << done.error().describe();
  }

  static NewTransfer transfer(std::uint8_t n, TransferDirection direction = TransferDirection::receive,
                              TransferState state = TransferState::transferring,
                              std::uint64_t total = 1000) {
    NewTransfer t;
    t.transfer_id = id16(n);
    t.session_id = id16(n, 0x55);
    t.direction = direction;
    t.peer_device_id = id32(1);
    t.peer_device_name = "peer";
    t.state = state;
    t.manifest_hash = id32(0xaa, n);
    t.total_bytes = total;
    t.destination_root = "/dest";
    t.created_at = 100 + n;
    return t;
  }

  static TransferFileRecord file(std::uint8_t n, std::uint64_t size = 100,
                                 std::string path = std::string()) {
    TransferFileRecord f;
    f.file_id = id16(n, 0x11);
    f.relative_path = path.empty() ? "file-" + std::to_string(n) : std::move(path);
    f.size = size;
    f.mtime_ms = 5000 + n;
    return f;
  }

  // Records a transfer (with its peer device) and fails the test on error.
  void record(const NewTransfer& t, const std::vector<TransferFileRecord>& files) {
    if (!get_device_display_name(db_, t.peer_device_id).value().has_value()) add_device(t.peer_device_id);
    auto done = insert_transfer(db_, t, files);
    ASSERT_TRUE(done.has_value()) << done.error().describe();
  }

  TempDir dir_;
  std::filesystem::path path_;
  Connection db_;
};

// Expects an error of `kind` (and, for invalid input, exactly `message`).
template <class T>
void expect_error(const Result<T, StorageError>& result, StorageErrorKind kind,
                  std::string_view message = {}) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), storage_error_code(kind)) << result.error().describe();
  if (!message.empty()) {
    EXPECT_EQ(result.error().message, message);
  }
}

}  // namespace tarnuvo::storage::testing
