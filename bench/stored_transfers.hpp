#pragma once
// A support folder's database with 1,000 stored transfers for the start-up
// benchmarks: 300 completed sends, 200 cancelled receives, 200 failed sends,
// 150 sends in progress whose sources exist, 149 receives in progress with a
// half-written part file, and one 1 GiB received file, either interrupted
// with its part file or complete at its destination but not yet recorded
// (which start-up reads and hashes again).
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/files/paths.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/devices.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace tarnuvo::bench_support {

enum class BigFile { interrupted, complete_unrecorded };

namespace stored_detail {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kBigFile = 1ull << 30;

// Writes `size` bytes of varied content (no holes) and returns their digest.
inline Digest write_real_bytes(const fs::path& path, std::uint64_t size) {
  std::string block(4u << 20, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  Blake3Hasher hasher;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::uint64_t written = 0; written < size; written += block.size()) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written));
    out.write(block.data(), static_cast<std::streamsize>(n));
    hasher.update(std::string_view(block.data(), n));
  }
  out.close();
  if (!out) std::abort();
  return hasher.finalize();
}

inline void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline void exec(storage::Connection& c, const std::string& sql) {
  sqlite3_exec(c.native_handle(), sql.c_str(), nullptr, nullptr, nullptr);
}

inline std::string hex_literal(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out = "X'";
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out + "'";
}

inline storage::Id16 id_of(int i) {
  storage::Id16 id{};
  id[0] = static_cast<std::uint8_t>(i & 0xff);
  id[1] = static_cast<std::uint8_t>(i >> 8);
  id[15] = 0x5a;
  return id;
}

inline std::int64_t mtime_ms(const fs::path& path) {
  struct stat info{};
  ::stat(path.c_str(), &info);
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

}  // namespace stored_detail

// A template database with the 1,000 transfers under `base` (their sources
// and receive folder beside it), made once; returns its path. Copied as
// tarnuvo.sqlite3 into a support folder, it is what an engine starts on.
inline std::filesystem::path thousand_transfers_template(const std::filesystem::path& base_folder, BigFile big) {
  namespace fs = std::filesystem;
  using namespace stored_detail;
  const fs::path base = base_folder / (big == BigFile::interrupted ? "tpl-interrupted" : "tpl-complete");
  const fs::path db_path = base / "template.sqlite3";
  if (fs::exists(db_path)) return db_path;
  const fs::path src = base / "src";
  const fs::path recv = base / "recv";
  fs::create_directories(src);
  fs::create_directories(recv);
  auto connection = storage::open_database(db_path);
  if (!connection) std::abort();
  exec(*connection, "PRAGMA synchronous=OFF;");
  storage::DeviceRecord device;
  device.device_id[0] = 7;
  device.display_name = "peer";
  (void)storage::upsert_device(*connection, device);
  for (int i = 0; i < 1000; ++i) {
    storage::NewTransfer t;
    t.transfer_id = id_of(i);
    t.session_id = id_of(i);
    t.peer_device_id = device.device_id;
    t.peer_device_name = "peer";
    t.created_at = 1;
    std::string state = "transferring";
    std::vector<storage::TransferFileRecord> files;
    storage::TransferFileRecord file;
    file.file_id = id_of(i);
    file.relative_path = "file-" + std::to_string(i) + ".bin";
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    if (i < 300) {
      t.direction = storage::TransferDirection::send;
      state = "completed";
    } else if (i < 500) {
      t.direction = storage::TransferDirection::receive;
      t.destination_root = recv.string();
      state = "cancelled";
    } else if (i < 700) {
      t.direction = storage::TransferDirection::send;
      state = "failed";
    } else if (i < 850) {
      t.direction = storage::TransferDirection::send;
      const fs::path source = src / file.relative_path;
      write_text(source, "source " + std::to_string(i));
      const std::string locator = source.string();
      file.source_locator = storage::Bytes(locator.begin(), locator.end());
      file.size = fs::file_size(source);
      file.mtime_ms = mtime_ms(source);
    } else if (i < 999) {
      t.direction = storage::TransferDirection::receive;
      t.destination_root = recv.string();
      file.size = 8 << 20;
      ranges.push_back({0, 4 << 20});
      const fs::path part = *files::hidden_part_path(recv / file.relative_path);
      write_text(part, "");
      fs::resize_file(part, 4 << 20);
    } else {
      t.direction = storage::TransferDirection::receive;
      t.destination_root = recv.string();
      file.size = kBigFile;
      file.relative_path = "big.bin";
      if (big == BigFile::interrupted) {
        ranges.push_back({0, kBigFile - (64ull << 20)});
        const fs::path part = *files::hidden_part_path(recv / "big.bin");
        write_text(part, "");
        fs::resize_file(part, kBigFile - (64ull << 20));
        file.expected_hash = blake3(std::string_view("not the content"));
      } else {
        // Fully written and renamed, but the run ended before it was
        // recorded: real bytes on disk (a file of holes would read back
        // without touching the disk), and the digest they have.
        file.expected_hash = write_real_bytes(recv / "big.bin", kBigFile);
        file.replace_existing = true;
      }
    }
    t.total_bytes = file.size;
    files.push_back(file);
    if (!storage::insert_transfer(*connection, t, files)) std::abort();
    exec(*connection, "UPDATE transfers SET state='" + state + "', updated_at=" + std::to_string(1000 + i) +
                          " WHERE transfer_id=" + hex_literal(t.transfer_id) + ";");
    for (const auto& [start, end] : ranges) {
      exec(*connection, "INSERT INTO verified_ranges VALUES (" + hex_literal(t.transfer_id) + ", " +
                            hex_literal(file.file_id) + ", " + std::to_string(start) + ", " + std::to_string(end) +
                            ", 1);");
    }
  }
  exec(*connection, "PRAGMA wal_checkpoint(TRUNCATE);");
  return db_path;
}

}  // namespace tarnuvo::bench_support
