#pragma once
// Files and databases as the end-to-end tests look at them: pseudo-random
// content, b3sum listings of whole trees and sqlite3 queries of an engine's
// database, each through the independent tool.
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::e2e {

// `size` bytes from a generator seeded with `seed`.
inline std::string seeded_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(generator());
  return out;
}

// Writes `content` to `path`, making its folders.
inline void put_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  tarnuvo::testing::write_file(path, content);
}

// `b3sum` of every file under `root`, by relative path in sorted order.
inline std::string b3sum_listing(const std::filesystem::path& root) {
  using tarnuvo::testing::shell_quote;
  return tarnuvo::testing::run_command("cd " + shell_quote(root.string()) +
                                       " && find . -type f -print0 | sort -z | xargs -0 -r b3sum")
      .output;
}

// The b3sum digest of one file (empty when it cannot be read).
inline std::string b3sum_of(const std::filesystem::path& file) {
  return tarnuvo::testing::run_command("b3sum --no-names " + tarnuvo::testing::shell_quote(file.string()) +
                                       " 2>/dev/null")
      .output;
}

// `sql` run by sqlite3 on the engine database in `support`.
inline std::string query_engine_database(const std::filesystem::path& support, const std::string& sql) {
  using tarnuvo::testing::shell_quote;
  return tarnuvo::testing::run_command("sqlite3 " + shell_quote((support / "tarnuvo.sqlite3").string()) + " " +
                                       shell_quote(sql))
      .output;
}

}  // namespace tarnuvo::e2e
