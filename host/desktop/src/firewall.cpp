/*
 * Decides from a policy's rules and profile settings whether inbound TCP to one program's port is
 * restricted, and rewrites those rules to let the program in. Both operations select rules by
 * comparing normalised paths; the status query also checks protocol and port. The query gathers
 * the matching rules into a blocked and an allowed profile mask, then tests each current profile
 * against them. A policy read that fails ends either operation early, without an answer or without
 * success.
 */
#include "tarnuvo/host/desktop/firewall.hpp"

#include <QString>

#include <algorithm>
#include <cctype>

namespace tarnuvo::host {
namespace {

// %NAME% references replaced by their values; nothing when one is unset or
// a percent sign is left open.
std::optional<std::string> expandVariables(std::string_view text, const EnvironmentLookup& environment) {
  // An empty result makes the caller keep the text as it was, so a path with one unset variable is
  // compared with its percent signs in place.
  if (!environment || text.find('%') == std::string_view::npos) return std::nullopt;
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('%', pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    out.append(text.substr(pos, open - pos));
    auto value = environment(text.substr(open + 1, close - open - 1));
    if (!value) return std::nullopt;
    out.append(*value);
    pos = close + 1;
  }
  return out;
}

// A decimal number filling all of `text`, at most 65535.
std::optional<std::uint32_t> portNumber(std::string_view text) {
  // Five digits at most keep the value below 100000, so the sum cannot overflow. Leading zeros
  // pass: 00080 is 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

bool hasProfile(std::uint32_t set, std::uint32_t profile) { return set == kAllProfiles || (set & profile) != 0; }

}  // namespace

std::string normalizeFirewallPath(std::string_view path, const EnvironmentLookup& environment) {
  std::string text(path);
  // The order matters: variables are expanded before slashes are turned, so slashes inside their
  // values are turned too, and the prefix is tested last, so //?/C:/App/T.exe also loses it and
  // becomes c:\app\t.exe.
  if (text.size() > 1 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  if (auto expanded = expandVariables(text, environment)) text = std::move(*expanded);
  std::replace(text.begin(), text.end(), '/', '\\');
  if (text.size() > 3 && text.starts_with("\\\\?\\")) text.erase(0, 4);
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

bool sameProgramPath(std::string_view a, std::string_view b, const EnvironmentLookup& environment) {
  // Without this test two empty paths would be equal and match.
  if (a.empty()) return false;
  return normalizeFirewallPath(a, environment) == normalizeFirewallPath(b, environment);
}

bool localPortsMatch(std::string_view ports, std::uint16_t port) {
  if (ports.empty() || ports == "*") return true;
  std::size_t start = 0;
  // For "5000-5010, 6000" and port 6000, the first piece fails as a range; the second loses its
  // space and matches as a single port. Pieces that are not numbers, such as an empty one after a
  // last comma, match nothing, and so does a reversed range.
  while (start <= ports.size()) {
    std::size_t comma = ports.find(',', start);
    if (comma == std::string_view::npos) comma = ports.size();
    std::string piece;
    for (char c : ports.substr(start, comma - start)) {
      if (!std::isspace(static_cast<unsigned char>(c))) piece.push_back(c);
    }
    const std::size_t hyphen = piece.find('-');
    if (hyphen != std::string::npos) {
      auto low = portNumber(std::string_view(piece).substr(0, hyphen));
      auto high = portNumber(std::string_view(piece).substr(hyphen + 1));
      if (low && high && *low <= port && port <= *high) return true;
    } else if (auto single = portNumber(piece); single && *single == port) {
      return true;
    }
    start = comma + 1;
  }
  return false;
}

bool ruleAppliesToProgram(const FirewallRule& rule, std::string_view executable, std::uint16_t port,
                          const EnvironmentLookup& environment) {
  // A rule with one of these fields unreadable is left out of the status. Unreadable local ports
  // do not exclude it: the rule then counts for every port.
  if (!rule.enabled || !rule.inbound || !rule.action || !rule.profiles || !rule.protocol) return false;
  if (*rule.protocol != kProtocolAny && *rule.protocol != kProtocolTcp) return false;
  if (!rule.application || !sameProgramPath(executable, *rule.application, environment)) return false;
  if (*rule.protocol == kProtocolTcp && rule.localPorts) return localPortsMatch(*rule.localPorts, port);
  return true;
}

std::optional<bool> queryFirewallStatus(FirewallPolicy& policy, std::uint16_t port, std::string_view executable,
                                        const EnvironmentLookup& environment) {
  if (port == 0 || executable.empty()) return std::nullopt;
  const auto current = policy.currentProfiles();
  if (!current || *current == 0) return std::nullopt;
  const auto rules = policy.rules();
  if (!rules) return std::nullopt;
  std::uint32_t blocked = 0;
  std::uint32_t allowed = 0;
  for (const FirewallRule& rule : *rules) {
    if (!ruleAppliesToProgram(rule, executable, port, environment)) continue;
    (*rule.action == FirewallAction::block ? blocked : allowed) |= *rule.profiles;
  }
  for (std::uint32_t profile : {kProfileDomain, kProfilePrivate, kProfilePublic}) {
    if ((*current & profile) == 0) continue;
    const auto on = policy.enabled(profile);
    if (!on) return std::nullopt;
    if (!*on) continue;
    const auto blockAll = policy.blocksAllInbound(profile);
    const auto inbound = policy.defaultInboundAction(profile);
    if (!blockAll || !inbound) return std::nullopt;
    // Blocking wins over allowing: with blocked 3 and allowed 2, the private profile (2) is
    // restricted. With nothing blocked, a default of block is lifted only by an allow rule
    // covering this profile.
    if (*blockAll || hasProfile(blocked, profile) ||
        (*inbound == FirewallAction::block && !hasProfile(allowed, profile))) {
      return true;
    }
  }
  return false;
}

bool allowThroughFirewall(FirewallPolicy& policy, std::string_view executable, const EnvironmentLookup& environment) {
  if (executable.empty()) return false;
  const auto current = policy.currentProfiles();
  if (!current || *current == 0) return false;
  const auto rules = policy.rules();
  if (!rules) return false;
  for (std::size_t i = 0; i < rules->size(); ++i) {
    const FirewallRule& rule = (*rules)[i];
    // Ports, protocol and profiles are not compared here, so block rules of the program for other
    // ports are switched as well.
    if (!rule.enabled || !rule.inbound || rule.action != FirewallAction::block || !rule.application ||
        !sameProgramPath(executable, *rule.application, environment)) {
      continue;
    }
    if (!policy.setAction(i, FirewallAction::allow)) return false;
  }
  // Removing comes after the loop because the indexes refer to the list read above, and before
  // adding so that repeated runs do not pile up rules of this name.
  policy.removeRules(kAllowRuleName);
  FirewallRule allow;
  allow.name = std::string(kAllowRuleName);
  allow.application = std::string(executable);
  allow.protocol = kProtocolAny;
  allow.inbound = true;
  allow.enabled = true;
  allow.profiles = *current;
  allow.action = FirewallAction::allow;
  return policy.addRule(std::move(allow));
}

}  // namespace tarnuvo::host
