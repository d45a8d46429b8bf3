// The firewall rules over a policy of the tests' own: paths, ports, rule
// matching, the profile walk and the firewall mode.
#include "tarnuvo/host/desktop/firewall.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tarnuvo::host {
namespace {

constexpr std::string_view kExe = "C:\\Users\\Ana\\AppData\\Local\\Tarnuvo\\Tarnuvo.exe";

// By default a profile has the firewall on and blocks inbound traffic that no rule allows.
struct Profile {
  bool enabled = true;
  bool blockAll = false;
  FirewallAction inbound = FirewallAction::block;
};

// A policy held in memory. Tests set the fields directly, and the code under test reads and
// changes them through the interface, so a test can inspect the rules afterwards.
class FakePolicy final : public FirewallPolicy {
 public:
  std::optional<std::uint32_t> current = kProfilePrivate;
  std::vector<FirewallRule> list;
  std::map<std::uint32_t, Profile> profiles{
      {kProfileDomain, {}}, {kProfilePrivate, {}}, {kProfilePublic, {}}};
  bool failRules = false;
  // The profile whose enabled() read fails; 0 means none. The other two reads do not look at it.
  std::uint32_t failProfile = 0;

  std::optional<std::uint32_t> currentProfiles() override { return current; }
  std::optional<std::vector<FirewallRule>> rules() override {
    if (failRules) return std::nullopt;
    return list;
  }
  std::optional<bool> enabled(std::uint32_t p) override {
    if (p == failProfile) return std::nullopt;
    return profiles[p].enabled;
  }
  std::optional<bool> blocksAllInbound(std::uint32_t p) override { return profiles[p].blockAll; }
  std::optional<FirewallAction> defaultInboundAction(std::uint32_t p) override { return profiles[p].inbound; }
  bool setAction(std::size_t index, FirewallAction action) override {
    // The index is a position in the list that rules() returned. at() throws for one out of range,
    // so a wrong index cannot pass unnoticed.
    list.at(index).action = action;
    return true;
  }
  void removeRules(std::string_view name) override {
    // Removes every rule of that name, not just the first.
    std::erase_if(list, [&](const FirewallRule& r) { return r.name == name; });
  }
  bool addRule(FirewallRule rule) override {
    list.push_back(std::move(rule));
    return true;
  }
};

// Left to its defaults, a rule covers TCP on all profiles with no port limit. Protocol 17 in the
// cases below is UDP.
FirewallRule rule(std::string application, FirewallAction action, std::optional<std::string> ports = std::nullopt,
                  int protocol = kProtocolTcp, std::uint32_t profiles = kAllProfiles) {
  FirewallRule r;
  r.name = "rule";
  r.application = std::move(application);
  r.protocol = protocol;
  r.localPorts = std::move(ports);
  r.profiles = profiles;
  r.action = action;
  return r;
}

TEST(FirewallRules, ProgramPathsCompareOnceNormalised) {
  // Only LOCALAPPDATA is set. A path with an unset variable must compare as different.
  const EnvironmentLookup env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "LOCALAPPDATA") return std::string("C:\\Users\\Ana\\AppData\\Local");
    return std::nullopt;
  };
  struct Case {
    std::string_view path;
    bool same;
  };
  const Case cases[] = {
      {"\"C:\\Users\\Ana\\AppData\\Local\\Tarnuvo\\Tarnuvo.exe\"", true},
      {"C:\\USERS\\ANA\\APPDATA\\LOCAL\\TARNUVO\\TARNUVO.EXE", true},
      {"C:/Users/Ana/AppData/Local/Tarnuvo/Tarnuvo.exe", true},
      {"\\\\?\\C:\\Users\\Ana\\AppData\\Local\\Tarnuvo\\Tarnuvo.exe", true},
      {"%LOCALAPPDATA%\\Tarnuvo\\Tarnuvo.exe", true},
      {"%UNSET%\\Tarnuvo\\Tarnuvo.exe", false},
      {"\"C:\\Users\\Ana\\AppData\\Local\\Tarnuvo\\Tarnuvo.exe", false},  // one quote only
      {"C:\\Users\\Ana\\AppData\\Local\\Tarnuvo\\Other.exe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameProgramPath(kExe, c.path, env), c.same) << c.path;
  // Two empty paths are equal as text but name no program, so they must not match.
  EXPECT_FALSE(sameProgramPath("", ""));
  // Quotes go, slashes turn into backslashes, and lower-casing reaches beyond ASCII: C3 89 (É)
  // becomes C3 A9 (é).
  EXPECT_EQ(normalizeFirewallPath("\"/Opt/\xC3\x89T\xC3\x89/Tarnuvo\""), "\\opt\\\xC3\xA9t\xC3\xA9\\tarnuvo");
}

TEST(FirewallRules, LocalPortsAreNumbersRangesOrAnything) {
  struct Case {
    std::string_view ports;
    std::uint16_t port;
    bool match;
  };
  // 70000 must not wrap round to 4464 (70000 - 65536). A reversed range and one with an end
  // missing match nothing, while an empty string and "*" match any port. Empty items in a list are
  // skipped, so ",,80" still matches 80.
  const Case cases[] = {
      {"5000-5010,6000", 5005, true}, {"5000-5010,6000", 6000, true}, {"5000-5010,6000", 5011, false},
      {"5000-5010, 6000", 5000, true}, {" 5010 - 5000 ", 5005, false},  {"70000", 4464, false},
      {" 5-", 5, false},               {"-5", 5, false},                {"", 1, true},
      {"*", 65535, true},              {"RPC", 135, false},              {"7000", 7000, true},
      {"65535", 65535, true},          {"0-65535", 80, true},            {",,80", 80, true},
  };
  for (const Case& c : cases) EXPECT_EQ(localPortsMatch(c.ports, c.port), c.match) << c.ports << " " << c.port;
}

// Asks about port 5005 in each case. `restricted` is the expected answer: true when inbound
// connections to the program would be blocked.
TEST(FirewallStatus, RulesAndProfilesDecide) {
  struct Case {
    const char* name;
    std::vector<FirewallRule> rules;
    std::uint32_t current;
    FirewallAction inbound;
    bool restricted;
  };
  const std::string exe(kExe);
  // With a default of block, every current profile needs an allow rule: one for private alone
  // leaves public blocked. With a default of allow, a block rule counts only if it covers a
  // current profile.
  const Case cases[] = {
      {"default block, no rule", {}, kProfilePrivate, FirewallAction::block, true},
      {"default allow, no rule", {}, kProfilePrivate, FirewallAction::allow, false},
      {"allow 5000-5010,6000", {rule(exe, FirewallAction::allow, "5000-5010,6000")}, kProfilePrivate,
       FirewallAction::block, false},
      {"allow 7000 only", {rule(exe, FirewallAction::allow, "7000")}, kProfilePrivate, FirewallAction::block, true},
      {"allow any protocol ignores ports", {rule(exe, FirewallAction::allow, "7000", kProtocolAny)}, kProfilePrivate,
       FirewallAction::block, false},
      {"UDP rule does not count", {rule(exe, FirewallAction::allow, std::nullopt, 17)}, kProfilePrivate,
       FirewallAction::block, true},
      {"block rule in another case and quoted", {rule("\"" + exe + "\"", FirewallAction::block)}, kProfilePrivate,
       FirewallAction::allow, true},
      {"block rule for another profile", {rule(exe, FirewallAction::block, std::nullopt, kProtocolTcp, kProfilePublic)},
       kProfilePrivate, FirewallAction::allow, false},
      {"allow for private only, public current too",
       {rule(exe, FirewallAction::allow, std::nullopt, kProtocolTcp, kProfilePrivate)},
       kProfilePrivate | kProfilePublic, FirewallAction::block, true},
      {"another program's allow rule", {rule("C:\\other.exe", FirewallAction::allow)}, kProfilePrivate,
       FirewallAction::block, true},
  };
  for (const Case& c : cases) {
    FakePolicy policy;
    policy.list = c.rules;
    policy.current = c.current;
    // All profiles get the same default action, so the result depends only on the rules and on
    // which profiles are current.
    for (auto& [bit, profile] : policy.profiles) profile.inbound = c.inbound;
    EXPECT_EQ(queryFirewallStatus(policy, 5005, kExe), c.restricted) << c.name;
  }
}

TEST(FirewallStatus, TheProfileWalkAndWhatLeavesItUndetermined) {
  // One policy is carried through the whole test, so each step builds on the settings left by the
  // one before.
  FakePolicy policy;
  policy.current = kProfileDomain | kProfilePrivate | kProfilePublic;
  for (auto& [bit, profile] : policy.profiles) profile.enabled = false;
  EXPECT_EQ(queryFirewallStatus(policy, 5005, kExe), false);  // the firewall is off everywhere
  policy.profiles[kProfilePublic].enabled = true;
  policy.profiles[kProfilePublic].inbound = FirewallAction::allow;
  EXPECT_EQ(queryFirewallStatus(policy, 5005, kExe), false);
  // Blocking all inbound traffic wins over the profile's default of allow.
  policy.profiles[kProfilePublic].blockAll = true;
  EXPECT_EQ(queryFirewallStatus(policy, 5005, kExe), true);
  // A profile that is not current is not read.
  policy.current = kProfilePrivate;
  EXPECT_EQ(queryFirewallStatus(policy, 5005, kExe), false);

  // No answer is given for port 0 or an empty program path, even though the policy itself can be
  // read.
  EXPECT_EQ(queryFirewallStatus(policy, 0, kExe), std::nullopt);
  EXPECT_EQ(queryFirewallStatus(policy, 5005, ""), std::nullopt);
  policy.failProfile = kProfilePrivate;
  EXPECT_EQ(queryFirewallStatus(policy, 5005, kExe), std::nullopt);
  // Each failure is undone before the next is set, so every empty answer has a single cause.
  policy.failProfile = 0;
  policy.failRules = true;
  EXPECT_EQ(queryFirewallStatus(policy, 5005, kExe), std::nullopt);
  policy.failRules = false;
  // With no current profile there is nothing to judge, and the result is undetermined instead of
  // unrestricted.
  policy.current = 0;
  EXPECT_EQ(queryFirewallStatus(policy, 5005, kExe), std::nullopt);

  UndeterminedFirewallPolicy linux;
  // A policy that can tell nothing gives no status, and allowing the program reports failure.
  EXPECT_EQ(queryFirewallStatus(linux, 5005, kExe), std::nullopt);
  EXPECT_FALSE(allowThroughFirewall(linux, kExe));
}

TEST(FirewallMode, BlocksBecomeAllowsAndTwoRunsLeaveOneRule) {
  FakePolicy policy;
  policy.current = kProfilePrivate | kProfilePublic;
  // The first rule names the program in lower case with forward slashes, and covers UDP ports 1-2
  // only. It must be changed all the same; the other program's rule must not.
  policy.list = {rule("c:/users/ana/appdata/local/tarnuvo/tarnuvo.exe", FirewallAction::block, "1-2", 17),
                 rule("C:\\other.exe", FirewallAction::block)};
  ASSERT_TRUE(allowThroughFirewall(policy, kExe));
  // The second run must replace the rule the first one added, which the count of 1 below checks.
  ASSERT_TRUE(allowThroughFirewall(policy, kExe));
  // Positions 0 and 1 still hold the original rules: new ones go to the end, and removal by name
  // takes only the added rule.
  EXPECT_EQ(policy.list[0].action, FirewallAction::allow);  // protocol and ports are not considered
  EXPECT_EQ(policy.list[1].action, FirewallAction::block);
  int named = 0;
  for (const FirewallRule& r : policy.list) {
    if (r.name != kAllowRuleName) continue;
    ++named;
    EXPECT_EQ(r.application, std::string(kExe));
    EXPECT_EQ(r.protocol, kProtocolAny);
    // The added rule covers the profiles that were current, not all of them.
    EXPECT_EQ(r.profiles, kProfilePrivate | kProfilePublic);
    EXPECT_EQ(r.action, FirewallAction::allow);
  }
  EXPECT_EQ(named, 1);
  // With both current profiles blocking by default, the allow rules alone make the program
  // reachable.
  EXPECT_EQ(queryFirewallStatus(policy, 5005, kExe), false);
}

}  // namespace
}  // namespace tarnuvo::host
