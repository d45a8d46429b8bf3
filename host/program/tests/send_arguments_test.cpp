/*
 * Checks how the program's command line is read, without starting the program. Arguments are first
 * parsed into paths and invalid entries; relative paths are then joined to the folder of the
 * start, and those that cannot be joined are set aside as unresolved. Further tests cover the
 * switch for the firewall mode and the escaping of raw bytes for diagnostics. Most tests are
 * tables of cases, so a new rule usually needs just another row.
 */
#include "tarnuvo/host/send_arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnuvo::host {
namespace {

// The pointers borrow from the strings passed in, so that vector must stay alive and unchanged
// while the result is used.
std::vector<const char*> pointers(const std::vector<std::string>& arguments) {
  std::vector<const char*> out;
  for (const auto& argument : arguments) out.push_back(argument.c_str());
  return out;
}

// The switch is matched by exact case, and only its first occurrence counts: a second "--send" is
// taken as a path. Empty arguments are dropped silently, while those that are not UTF-8 are
// reported apart from the paths.
TEST(SendArgumentsTest, CollectsThePathsAfterTheFirstSendSwitch) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> paths;
    std::vector<std::string> invalid;
  };
  const std::string bad = std::string("caf\xC3", 4);
  const Case cases[] = {
      {{"a", "--send", "b", "", "c", "--send", "d"}, {"b", "c", "--send", "d"}, {}},
      {{"a", "b"}, {}, {}},
      {{"--SEND", "a"}, {}, {}},
      {{"--send"}, {}, {}},
      {{"--send", "x", bad, "y"}, {"x", "y"}, {bad}},
      {{"--send", "\xF0\x9F\x93\x81 folder", "/tmp/\xC3\xA9t\xC3\xA9"}, {"\xF0\x9F\x93\x81 folder", "/tmp/\xC3\xA9t\xC3\xA9"}, {}},
  };
  for (const auto& c : cases) {
    auto args = pointers(c.arguments);
    auto parsed = parseSendArguments(args);
    EXPECT_EQ(parsed.paths, c.paths) << c.arguments.size();
    EXPECT_EQ(parsed.invalid, c.invalid);
  }
}

// Of p0 to p1499, the first thousand are kept, so the last is p999 and the rest are dropped.
TEST(SendArgumentsTest, KeepsTheFirstThousandPathsInOrder) {
  std::vector<std::string> arguments{"--send"};
  for (int i = 0; i < 1500; ++i) arguments.push_back("p" + std::to_string(i));
  auto args = pointers(arguments);
  auto parsed = parseSendArguments(args);
  ASSERT_EQ(parsed.paths.size(), 1000u);
  EXPECT_EQ(parsed.paths.front(), "p0");
  EXPECT_EQ(parsed.paths.back(), "p999");
}

// A later start's relative paths name files in its own folder: they leave
// it absolute, joined only (no link resolved, nothing looked up).
TEST(SendArgumentsTest, RelativePathsBecomeAbsoluteInTheStartsFolder) {
  struct Case {
    std::string folder;
    std::vector<std::string> paths;
    std::vector<std::string> absolute;
    std::vector<std::string> unresolved;
  };
  const Case cases[] = {
      {"/home/u/docs", {"notes.txt", "/etc/hosts", "sub/a b.png"},
       {"/home/u/docs/notes.txt", "/etc/hosts", "/home/u/docs/sub/a b.png"}, {}},
      {"/home/u/docs", {"../up", "./here", "--send"}, {"/home/u/docs/../up", "/home/u/docs/./here", "/home/u/docs/--send"}, {}},
      {"/", {"x"}, {"/x"}, {}},
      {"/w/", {"x"}, {"/w/x"}, {}},
      // No folder of its own (removed under it): relative paths cannot be
      // found by anyone and are left out.
      {"", {"x", "/abs", "y"}, {"/abs"}, {"x", "y"}},
      {"relative/folder", {"x"}, {}, {"x"}},
      {std::string("/caf\xC3", 5), {"x", "/y"}, {"/y"}, {"x"}},
  };
  for (const auto& c : cases) {
    SendArguments arguments;
    arguments.paths = c.paths;
    // Works in place: paths is rewritten, and relative entries without a usable folder move to
    // unresolved. A folder is unusable when it is empty, relative or not UTF-8; absolute paths
    // pass through in each case.
    makePathsAbsolute(arguments, c.folder);
    EXPECT_EQ(arguments.paths, c.absolute) << c.folder;
    EXPECT_EQ(arguments.unresolved, c.unresolved) << c.folder;
  }
}

// The mode needs exactly one argument that matches byte for byte; a trailing space or other
// capitals make it a normal start.
TEST(SendArgumentsTest, FirewallModeOnlyForTheSwitchAlone) {
  struct Case {
    std::vector<std::string> arguments;
    bool firewall;
  };
  const Case cases[] = {
      {{"--tarnuvo-allow-firewall"}, true},
      {{"--tarnuvo-allow-firewall "}, false},
      {{"--tarnuvo-allow-firewall", "x"}, false},
      {{"x", "--tarnuvo-allow-firewall"}, false},
      {{"--TARNUVO-allow-firewall"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    auto args = pointers(c.arguments);
    EXPECT_EQ(isFirewallMode(args), c.firewall) << (c.arguments.empty() ? "" : c.arguments[0]);
  }
}

// The byte outside ASCII and the newline become \x escapes, while the space stays. The backslash
// is escaped too, so a literal "\xC3" in a name cannot be mistaken for an escaped byte.
TEST(SendArgumentsTest, EscapesBytesForTheDiagnosticsLine) {
  EXPECT_EQ(escapeBytes(std::string("a\xC3 b\\\n", 6)), "a\\xC3 b\\x5C\\x0A");
}

}  // namespace
}  // namespace tarnuvo::host
