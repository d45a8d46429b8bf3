#include "tarnuvo/testing/build_values.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>

namespace {

namespace fs = std::filesystem;

constexpr const char* kTableName = "tarnuvo_build_values.tsv";
// Programs lie a few folders below the top of their build tree.
constexpr int kMaxLevels = 12;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "build values: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

fs::path find_table() {
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec);
  if (ec) fail("cannot read /proc/self/exe: " + ec.message());
  for (int level = 0; level < kMaxLevels && dir.has_parent_path() && dir != dir.parent_path(); ++level) {
    dir = dir.parent_path();
    const fs::path candidate = dir / kTableName;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  fail(std::string("no ") + kTableName + " above the program; run it from its build tree");
}

std::unordered_map<std::string, std::string> load() {
  const fs::path table = find_table();
  std::ifstream in(table);
  if (!in) fail("cannot open " + table.string());
  std::unordered_map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    if (tab == std::string::npos) fail("malformed line in " + table.string() + ": " + line);
    values.insert_or_assign(line.substr(0, tab), line.substr(tab + 1));
  }
  return values;
}

}  // namespace

extern "C" const char* tarnuvo_build_value(const char* key) {
  // Read once; the strings live as long as the process, so callers may keep
  // the pointers (static initialisers of other files call this too).
  static const std::unordered_map<std::string, std::string> values = load();
  const auto it = values.find(key);
  if (it == values.end()) fail(std::string("no value for ") + key);
  return it->second.c_str();
}
