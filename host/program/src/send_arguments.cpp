/*
 * Reads the paths to send from the command line, resolves them against a working folder and makes
 * raw bytes printable. parseSendArguments() separates valid UTF-8 from invalid.
 * makePathsAbsolute() then rewrites the valid paths in place and moves those it cannot resolve to
 * unresolved.
 */
#include "tarnuvo/host/send_arguments.hpp"

#include <cstdio>
#include <filesystem>

#include "tarnuvo/common/utf8.hpp"

namespace tarnuvo::host {

bool isFirewallMode(std::span<const char* const> arguments) {
  return arguments.size() == 1 && arguments[0] != nullptr && std::string_view(arguments[0]) == kFirewallSwitch;
}

SendArguments parseSendArguments(std::span<const char* const> arguments) {
  SendArguments result;
  bool collecting = false;
  for (const char* raw : arguments) {
    if (raw == nullptr) break;
    std::string_view argument(raw);
    if (!collecting) {
      // Arguments up to and including the switch are skipped; a second switch after it is taken as
      // a path.
      collecting = argument == kSendSwitch;
      continue;
    }
    if (argument.empty()) continue;
    if (!utf8::is_valid(argument)) {
      result.invalid.emplace_back(argument);
      continue;
    }
    result.paths.emplace_back(argument);
    // Only accepted paths count towards the limit, and nothing after the last one is examined.
    if (result.paths.size() == kMaxSendPaths) break;
  }
  return result;
}

void makePathsAbsolute(SendArguments& arguments, const std::string& workingFolder) {
  const std::filesystem::path folder(workingFolder);
  const bool known = !workingFolder.empty() && folder.is_absolute() && utf8::is_valid(workingFolder);
  std::vector<std::string> paths;
  paths.reserve(arguments.paths.size());
  for (std::string& path : arguments.paths) {
    const std::filesystem::path given(path);
    if (given.is_absolute()) {
      paths.push_back(std::move(path));
    } else if (known) {
      // Joined as text: /home/u and ../a.txt give /home/u/../a.txt.
      paths.push_back((folder / given).string());
    } else {
      arguments.unresolved.push_back(std::move(path));
    }
  }
  arguments.paths = std::move(paths);
}

std::string escapeBytes(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // The backslash is escaped too, so the output stays unambiguous: a newline becomes \x0A, a
    // real backslash \x5C.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buffer[5];
      std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
      out += buffer;
    }
  }
  return out;
}

}  // namespace tarnuvo::host
