/*
 * Turns a resolved DNS-SD service into a DiscoveryObservation, or into nothing when a required
 * part is missing or malformed. The TXT entries v, id, name, caps and port must all be present,
 * and version and port are checked before the observation is filled. validate_observation has the
 * last word, so several bad inputs are passed on to it in a form it refuses.
 */
#include "tarnuvo/discovery/resolution.hpp"

#include <algorithm>

#include "tarnuvo/common/utf8.hpp"

namespace tarnuvo::discovery {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of the first TXT entry with this key (letter case ignored); a
// key without "=" reads as empty text.
std::optional<std::string> txt_value(const std::vector<std::string>& txt, std::string_view key) {
  for (const auto& entry : txt) {
    auto eq = entry.find('=');
    // Without "=", eq is npos and substr keeps the whole entry as the key.
    std::string_view entry_key = std::string_view(entry).substr(0, eq);
    if (entry_key.size() != key.size() ||
        !std::equal(entry_key.begin(), entry_key.end(), key.begin(),
                    [](char a, char b) { return lower(a) == lower(b); })) {
      continue;
    }
    return eq == std::string::npos ? std::string() : entry.substr(eq + 1);
  }
  return std::nullopt;
}

// Accepts one leading plus sign and leading zeros, so "+080" reads as 80. Checking the range after
// each digit keeps value below 655360, so long input cannot overflow it.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<DiscoveryObservation> observation_from_resolved(const ServiceResolved& resolved) {
  auto version = txt_value(resolved.txt, "v");
  if (!version || *version != "1") return std::nullopt;
  auto id_text = txt_value(resolved.txt, "id");
  if (!id_text) return std::nullopt;
  auto id = parse_id_hex(*id_text);
  if (!id) return std::nullopt;
  auto name = txt_value(resolved.txt, "name");
  if (!name) return std::nullopt;
  // An empty name fails validate_observation, so invalid UTF-8 drops the whole service.
  if (!utf8::is_valid(*name)) name->clear();
  auto caps = txt_value(resolved.txt, "caps");
  if (!caps) return std::nullopt;
  auto port_text = txt_value(resolved.txt, "port");
  if (!port_text) return std::nullopt;
  auto port = parse_port(*port_text);
  // The TXT port has to agree with the port the service itself resolved to.
  if (!port || *port == 0 || *port != resolved.port) return std::nullopt;

  DiscoveryObservation o;
  o.instance = resolved.full_name;
  o.display_name = std::move(*name);
  std::size_t start = 0;
  for (;;) {
    auto comma = caps->find(',', start);
    // Empty pieces are kept on purpose: "a,,b" or an empty list yields an empty label, which
    // validation refuses.
    o.capabilities.push_back(caps->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  for (auto address : resolved.addresses) {
    // Filtered here because validation would refuse the whole observation for one such address. If
    // none remain, the empty list is refused instead.
    if (is_unroutable(address)) continue;
    address.port = resolved.port;
    address.flowinfo = 0;
    o.addresses.push_back(address);
  }
  o.ttl = std::chrono::seconds(120);
  o.id = *id;
  if (!validate_observation(o)) return std::nullopt;
  return o;
}

}  // namespace tarnuvo::discovery
