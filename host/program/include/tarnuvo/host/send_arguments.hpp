#pragma once
// The program's command line: the firewall switch and the paths to send.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnuvo::host {

inline constexpr std::string_view kFirewallSwitch = "--tarnuvo-allow-firewall";
inline constexpr std::string_view kSendSwitch = "--send";
inline constexpr std::size_t kMaxSendPaths = 1000;

// True only when the one argument after the program name is exactly the
// firewall switch; with anything beside it the program starts normally.
bool isFirewallMode(std::span<const char* const> arguments);

struct SendArguments {
  // Every non-empty argument after the first "--send" (a later "--send" is a
  // path too), in order, at most 1000.
  std::vector<std::string> paths;
  // Arguments that would have been paths but are not valid UTF-8; they are
  // left out rather than changed, and count toward no limit.
  std::vector<std::string> invalid;
  // Relative paths that could not be made absolute (no working folder);
  // left out, since another folder would give them another meaning.
  std::vector<std::string> unresolved;
};

// `arguments` are those after the program name.
SendArguments parseSendArguments(std::span<const char* const> arguments);

// Makes every relative path absolute against `workingFolder` (this start's
// own folder, an absolute path), by joining only: the running instance,
// whose folder may be another, then finds the file this start was given.
// With an empty, relative or non-UTF-8 `workingFolder` relative paths move
// to `unresolved`.
void makePathsAbsolute(SendArguments& arguments, const std::string& workingFolder);

// A byte string made printable for a diagnostics line: printable ASCII as
// is, every other byte as \xHH.
std::string escapeBytes(std::string_view bytes);

}  // namespace tarnuvo::host
