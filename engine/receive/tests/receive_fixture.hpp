#pragma once
// Shared helpers of the receive tests: a receive folder and an engine
// database in a temporary folder, transfer rows written as the manifest step
// writes them, files with known content and their b3sum digests.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/receive/plan.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/devices.hpp"
#include "tarnuvo/storage/transfers.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::receive::testing {

using tarnuvo::testing::TempDir;
namespace fs = std::filesystem;

inline FileId file_id(std::uint8_t n) {
  FileId id{};
  id.fill(0x5A);
  id[15] = n;
  return id;
}

inline std::vector<std::uint8_t> pattern(std::uint64_t size, std::uint8_t seed = 7) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = 2463534242u ^ seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline Digest32 digest_of(std::string_view text) { return blake3(text); }

// The digest b3sum prints for a file, as bytes; empty when b3sum failed.
inline std::string b3sum(const fs::path& path) {
  auto r = tarnuvo::testing::run_command("b3sum --no-names " + tarnuvo::testing::shell_quote(path.string()));
  if (r.exit_code != 0) return {};
  return r.output.substr(0, 64);
}

// A disk on which one name is held by something this user may not replace:
// every move onto it is refused with EACCES.
class HeldName final : public tarnuvo::FileSystem {
 public:
  explicit HeldName(std::string name) : name_(std::move(name)) {}
  int renameat2(int olddir, const char* oldname, int newdir, const char* newname, unsigned flags) override {
    if (name_ == newname) {
      errno = EACCES;
      return -1;
    }
    return tarnuvo::FileSystem::renameat2(olddir, oldname, newdir, newname, flags);
  }

 private:
  std::string name_;
};

class ReceiveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "Received";
    auto opened = storage::open_database(dir_ / "support" / "tarnuvo.sqlite3");
    ASSERT_TRUE(opened.has_value());
    database_ = std::make_shared<storage::SharedConnection>(std::move(*opened));
  }

  void exec(const std::string& sql) {
    database_->with([&](storage::Connection& c) {
      char* message = nullptr;
      const int rc = sqlite3_exec(c.native_handle(), sql.c_str(), nullptr, nullptr, &message);
      EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << " in " << sql;
      sqlite3_free(message);
    });
  }

  // A receive transfer into root_ in `state` with one file row per path.
  void insert_receive(std::uint8_t id, storage::TransferState state,
                      const std::vector<storage::TransferFileRecord>& rows) {
    storage::NewTransfer t;
    t.transfer_id.fill(id);
    t.session_id.fill(id);
    t.direction = storage::TransferDirection::receive;
    t.peer_device_id.fill(0x11);
    t.peer_device_name = "Peer";
    t.state = state;
    t.destination_root = destination_root_text(root_);
    t.created_at = 1;
    std::uint64_t total = 0;
    for (const auto& r : rows) total += r.size;
    t.total_bytes = total;
    database_->with([&](storage::Connection& c) {
      exec_devices(c);
      auto r = storage::insert_transfer(c, t, rows);
      EXPECT_TRUE(r.has_value()) << (r ? "" : std::string(r.error().code()));
    });
  }

  static storage::TransferFileRecord row(std::uint8_t n, std::string relative, std::uint64_t size,
                                         storage::TransferFileState state = storage::TransferFileState::pending) {
    storage::TransferFileRecord r;
    r.file_id = file_id(n);
    r.relative_path = std::move(relative);
    r.size = size;
    r.state = state;
    return r;
  }

  // sqlite3's view of the database: one text line per row, "|"-separated.
  std::string sqlite3(const std::string& sql) {
    auto r = tarnuvo::testing::run_command("sqlite3 " + tarnuvo::testing::shell_quote(
                                               (dir_ / "support" / "tarnuvo.sqlite3").string()) +
                                           " " + tarnuvo::testing::shell_quote(sql));
    return r.output;
  }

  TempDir dir_;
  fs::path root_;
  std::shared_ptr<storage::SharedConnection> database_;

 private:
  void exec_devices(storage::Connection& c) {
    storage::DeviceRecord device;
    device.device_id.fill(0x11);
    device.display_name = "Peer";
    device.trust_state = storage::DeviceTrustState::verified;
    auto r = storage::upsert_device(c, device);
    EXPECT_TRUE(r.has_value());
  }
};

}  // namespace tarnuvo::receive::testing
