#pragma once
// Whether a firewall keeps peers from reaching the program's listener, and
// the firewall mode that lets them in, over a `FirewallPolicy` seam.
//
// The rules: a program's rule is found by its normalised path; TCP rules by
// their local ports; the current profiles are walked in the order domain,
// private, public, and the first restricted one decides. The mode turns the
// program's inbound block rules into allow rules and writes one allow rule
// named "Tarnuvo (LAN transfer)".
//
// This system has no per-program inbound rules, and reading its packet
// filter needs root, so the program runs on `UndeterminedFirewallPolicy`:
// the status is never known and the mode changes nothing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnuvo::host {

inline constexpr std::uint32_t kProfileDomain = 1;
inline constexpr std::uint32_t kProfilePrivate = 2;
inline constexpr std::uint32_t kProfilePublic = 4;
inline constexpr std::uint32_t kAllProfiles = 0x7FFFFFFF;
inline constexpr int kProtocolTcp = 6;
inline constexpr int kProtocolAny = 256;
inline constexpr std::string_view kAllowRuleName = "Tarnuvo (LAN transfer)";

enum class FirewallAction { block, allow };

// One rule as the policy reads it; an empty field could not be read.
struct FirewallRule {
  std::string name;
  std::optional<std::string> application;
  std::optional<int> protocol;
  std::optional<std::string> localPorts;
  bool inbound = true;
  bool enabled = true;
  std::optional<std::uint32_t> profiles;
  std::optional<FirewallAction> action;
};

// The system's firewall. Every read may fail (empty).
class FirewallPolicy {
 public:
  virtual ~FirewallPolicy() = default;
  virtual std::optional<std::uint32_t> currentProfiles() = 0;
  virtual std::optional<std::vector<FirewallRule>> rules() = 0;
  virtual std::optional<bool> enabled(std::uint32_t profile) = 0;
  virtual std::optional<bool> blocksAllInbound(std::uint32_t profile) = 0;
  virtual std::optional<FirewallAction> defaultInboundAction(std::uint32_t profile) = 0;
  // Changes the action of the rule at `index` of `rules()`.
  virtual bool setAction(std::size_t index, FirewallAction action) = 0;
  virtual void removeRules(std::string_view name) = 0;
  virtual bool addRule(FirewallRule rule) = 0;
};

// What this system's firewall tells: nothing.
class UndeterminedFirewallPolicy final : public FirewallPolicy {
 public:
  std::optional<std::uint32_t> currentProfiles() override { return std::nullopt; }
  std::optional<std::vector<FirewallRule>> rules() override { return std::nullopt; }
  std::optional<bool> enabled(std::uint32_t) override { return std::nullopt; }
  std::optional<bool> blocksAllInbound(std::uint32_t) override { return std::nullopt; }
  std::optional<FirewallAction> defaultInboundAction(std::uint32_t) override { return std::nullopt; }
  bool setAction(std::size_t, FirewallAction) override { return false; }
  void removeRules(std::string_view) override {}
  bool addRule(FirewallRule) override { return false; }
};

// An environment variable's value, or none.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// A rule's program path made comparable: outer double quotes removed,
// %NAME% variables expanded (all or nothing), slashes made backslashes, a
// leading \\?\ removed, every character lower-cased.
std::string normalizeFirewallPath(std::string_view path, const EnvironmentLookup& environment = {});
// Equal once normalised; an empty first path never matches.
bool sameProgramPath(std::string_view a, std::string_view b, const EnvironmentLookup& environment = {});
// A rule's local-ports text ("", "*", "5000-5010,6000") against a port.
bool localPortsMatch(std::string_view ports, std::uint16_t port);
// Whether the rule is an inbound rule for the program at `executable`
// reaching `port`.
bool ruleAppliesToProgram(const FirewallRule& rule, std::string_view executable, std::uint16_t port,
                          const EnvironmentLookup& environment = {});

// Restricted or not; empty when it cannot be told (port 0, no executable
// path, a failed read).
std::optional<bool> queryFirewallStatus(FirewallPolicy& policy, std::uint16_t port, std::string_view executable,
                                        const EnvironmentLookup& environment = {});

// The firewall mode's work: true when the allow rule was added.
bool allowThroughFirewall(FirewallPolicy& policy, std::string_view executable,
                          const EnvironmentLookup& environment = {});

}  // namespace tarnuvo::host
