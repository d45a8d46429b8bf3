/*
 * Converts between device data and the form it takes on the local network, with checks for both
 * directions. For sending, validate_advertisement bounds an Advertisement; advertised_names then
 * builds the service name, host name and TXT entries without checking anything again, so
 * validation has to come first. For receiving, parse_id_hex and validate_observation refuse what
 * falls outside the limits and report the field concerned. The functions share no mutable state.
 */
#include "tarnuvo/discovery/records.hpp"

#include <algorithm>

#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/common/utf8.hpp"

namespace tarnuvo::discovery {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Uppercase digits give -1 as well, so an id has exactly one accepted spelling.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The limit counts bytes, not characters, and the cheap size tests run before the text is scanned.
bool bounded_text(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && text.find('\0') == std::string_view::npos &&
         utf8::is_valid(text);
}

// Code points the device-name rules never let through: C0 and C1 controls
// and the bidirectional marks, embeddings, overrides and isolates. Such a
// name can only be forged or foreign.
bool has_refused_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // decode_next moves pos past what it decoded, which is what ends the loop; bytes that do not
    // decode count as refused.
    auto c = utf8::decode_next(text, pos);
    if (!c) return true;
    char32_t v = *c;
    // U+0085 and U+202E are refused, for example, while U+00A0 lies just past the C1 range and
    // passes.
    if (v < 0x20 || (v >= 0x7F && v <= 0x9F) || v == 0x200E || v == 0x200F || (v >= 0x202A && v <= 0x202E) ||
        (v >= 0x2066 && v <= 0x2069) || v == 0x061C) {
      return true;
    }
  }
  return false;
}

bool is_label_char(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_capability_label(std::string_view label) {
  return !label.empty() && label.size() <= 64 && std::all_of(label.begin(), label.end(), is_label_char);
}

}  // namespace

// Takes the first 16 bytes of the 32-byte device id, so two devices with equal first halves share
// one discovery id.
DiscoveryId discovery_id_of(const Bytes32& device_id) {
  DiscoveryId id{};
  std::copy_n(device_id.begin(), id.size(), id.begin());
  return id;
}

std::string encode_id_hex(const DiscoveryId& id) {
  std::string out;
  out.reserve(32);
  for (auto b : id) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

// Inverse of encode_id_hex. The length test must come first, because the loop reads up to text[31]
// without further checks. The pair "2c" becomes 2 << 4 | 12, which is 0x2c.
Result<DiscoveryId, DiscoveryError> parse_id_hex(std::string_view text) {
  if (text.size() != 32) {
    return fail(DiscoveryError::invalid_field("txt.id", "must contain 128 bits of lowercase hexadecimal"));
  }
  DiscoveryId id{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return fail(DiscoveryError::invalid_field("txt.id", "contains a non-lowercase-hex character"));
    }
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

bool is_unroutable(const SocketAddress& a) {
  if (a.is_v4()) {
    const auto& ip = a.ip;
    bool zero = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0;
    return zero || ip[0] == 127 || (ip[0] >= 224 && ip[0] <= 239);
  }
  bool zero_prefix = std::all_of(a.ip.begin(), a.ip.begin() + 15, [](std::uint8_t b) { return b == 0; });
  if (zero_prefix && (a.ip[15] == 0 || a.ip[15] == 1)) return true;
  return a.ip[0] == 0xFF;
}

bool has_unroutable_address(const std::vector<SocketAddress>& addresses) {
  return std::any_of(addresses.begin(), addresses.end(),
                     [](const SocketAddress& a) { return a.port == 0 || is_unroutable(a); });
}

// Returns the first failure in the order of the checks. One unroutable address or zero port
// refuses the whole observation, so a caller that wants to keep the rest must filter the list
// beforehand.
Result<void, DiscoveryError> validate_observation(const DiscoveryObservation& o) {
  if (!bounded_text(o.instance, 255)) {
    return fail(DiscoveryError::invalid_field("observation.instance", "must be bounded, non-empty UTF-8 without NUL"));
  }
  if (!bounded_text(o.display_name, 128) || has_refused_control(o.display_name)) {
    return fail(
        DiscoveryError::invalid_field("observation.display_name", "must be bounded, non-empty UTF-8 without NUL"));
  }
  if (o.capabilities.size() > 32 || !std::all_of(o.capabilities.begin(), o.capabilities.end(),
                                                  [](const std::string& c) { return is_capability_label(c); })) {
    return fail(
        DiscoveryError::invalid_field("observation.capabilities", "contains too many, empty, or oversized values"));
  }
  if (o.addresses.empty() || o.addresses.size() > 16) {
    return fail(DiscoveryError::invalid_field("observation.addresses", "must contain a bounded non-empty address list"));
  }
  if (o.ttl < std::chrono::seconds(1) || o.ttl > std::chrono::seconds(300)) {
    return fail(DiscoveryError::invalid_field("observation.ttl", "must be within 1..=300 seconds"));
  }
  if (has_unroutable_address(o.addresses)) {
    return fail(DiscoveryError::invalid_field("observation.addresses", "contains an unroutable address or zero port"));
  }
  return {};
}

Result<void, DiscoveryError> validate_advertisement(const Advertisement& a) {
  if (a.display_name.empty() || a.display_name.size() > 128) {
    return fail(DiscoveryError::invalid_field("advertisement.display_name", "must be within 1..=128 UTF-8 bytes"));
  }
  if (a.display_name.find('\0') != std::string::npos) {
    return fail(DiscoveryError::invalid_field("advertisement.display_name", "must not contain NUL"));
  }
  if (a.port == 0) return fail(DiscoveryError::invalid_field("advertisement.port", "must be non-zero"));
  // Length of the comma-joined list: "tls", "blake3" and "files-v1" give 17 + 2 = 19. The empty
  // case is split off because size() - 1 would wrap around. With at most 192 bytes, the "caps="
  // entry stays below the 255 bytes one TXT string can hold.
  std::size_t joined = a.capabilities.empty() ? 0 : a.capabilities.size() - 1;
  for (const auto& c : a.capabilities) joined += c.size();
  if (a.capabilities.empty() || a.capabilities.size() > 32 || joined > 192 ||
      !std::all_of(a.capabilities.begin(), a.capabilities.end(),
                   [](const std::string& c) { return is_capability_label(c); })) {
    return fail(DiscoveryError::invalid_field("advertisement.capabilities", "must contain bounded ASCII labels"));
  }
  return {};
}

AdvertisedNames advertised_names(const Advertisement& a) {
  AdvertisedNames names;
  for (char c : a.display_name) {
    // At 32 characters the full instance name is at most 32 + 1 + 8 + 1 + 8 = 50 bytes, within the
    // 63 of a DNS label.
    if (names.instance_label.size() == 32) break;
    if (is_label_char(c)) names.instance_label.push_back(c);
  }
  // A name without any ASCII letter, digit or hyphen would otherwise leave the label empty.
  if (names.instance_label.empty()) names.instance_label = "Tarnuvo";
  const std::string id_hex = encode_id_hex(a.id);
  const std::string name_hash = blake3_hex(a.display_name);
  // The hash covers the full display name, so "Garden Shed" and "GardenShed" share a label but not
  // an instance name. The host name depends on the id alone and survives a rename.
  names.instance_name = names.instance_label + "-" + id_hex.substr(0, 8) + "-" + name_hash.substr(0, 8);
  names.host_name = "tarnuvo-" + id_hex.substr(0, 12) + ".local.";
  std::string caps;
  for (std::size_t i = 0; i < a.capabilities.size(); ++i) {
    if (i > 0) caps.push_back(',');
    caps += a.capabilities[i];
  }
  names.txt = {"v=1", "id=" + id_hex, "name=" + a.display_name, "caps=" + caps, "port=" + std::to_string(a.port)};
  return names;
}

}  // namespace tarnuvo::discovery
