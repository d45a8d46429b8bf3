/*
 * Searches, orders and prunes the device list, derives labels and flags for its rows, and cleans
 * text for display. The functions keep no state of their own: they work on the list, route or
 * engine state passed in, so a caller that passes shared state must keep it locked for the call
 * and for as long as it uses a returned index. Text cleaning decodes UTF-8 one character at a time
 * and puts U+FFFD in place of what is malformed or hidden.
 */
#include "tarnuvo/commands/device_entries.hpp"

#include <algorithm>
#include <cstdint>

#include "tarnuvo/common/hex.hpp"

namespace tarnuvo::commands {

namespace {

constexpr std::string_view kPlatformPrefix = "platform-";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool hidden_code_point(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;  // C0, DEL, C1
  // These and the two ranges below are the Unicode direction controls. They have no glyph but can
  // reorder the text around them, so a name could read differently from its bytes.
  if (cp == 0x061C || cp == 0x200E || cp == 0x200F) return true;
  if (cp >= 0x202A && cp <= 0x202E) return true;
  if (cp >= 0x2066 && cp <= 0x2069) return true;
  return false;
}

// Length of the UTF-8 sequence at `i` and its code point; 0 when malformed.
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  std::size_t length = 0;
  std::uint32_t min = 0;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, so a sequence cut off by the end of the text is
  // malformed and not an overrun.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // `min` refuses overlong forms: C0 AF decodes to 0x2F, which is below 0x80 and belongs in one
  // byte. Surrogates and values above 0x10FFFF are not characters either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

// The length bound is strict: an id of eight bytes or fewer is not a fallback key, whatever it
// starts with.
bool is_fallback_key(std::string_view id) {
  return id.size() > 8 && id.starts_with(state::kFallbackKeyPrefix);
}

// Returns the first matching row in list order and passes over fallback rows, so a hit is a row
// from another source. A given key decides alone; the addresses count only without one, and one
// shared address is enough.
std::optional<std::size_t> find_device_entry(const std::vector<state::DashboardDevice>& devices,
                                             const std::optional<std::string>& key,
                                             std::span<const std::string> addresses) {
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const state::DashboardDevice& device = devices[i];
    if (is_fallback_key(device.id)) continue;
    if (key) {
      if (device.id == *key) return i;
      continue;
    }
    for (const std::string& address : addresses) {
      if (std::find(device.addresses.begin(), device.addresses.end(), address) != device.addresses.end()) return i;
    }
  }
  return std::nullopt;
}

void sort_device_entries(std::vector<state::DashboardDevice>& devices) {
  std::stable_sort(devices.begin(), devices.end(),
            [](const state::DashboardDevice& a, const state::DashboardDevice& b) { return a.id < b.id; });
}

void remove_listed_devices(std::vector<state::DashboardDevice>& devices, const std::set<std::string>& ids) {
  if (ids.empty()) return;
  std::erase_if(devices, [&](const state::DashboardDevice& device) { return ids.contains(device.id); });
}

// The first word with the prefix decides and later ones are ignored. A bare "platform-" leaves an
// empty rest and gives "Other"; "Unknown" means that no word had the prefix.
std::string fallback_platform_label(std::span<const std::string> capabilities) {
  for (const std::string& word : capabilities) {
    if (word.size() <= kPlatformPrefix.size() - 1 || !word.starts_with(kPlatformPrefix)) continue;
    const std::string_view rest = std::string_view(word).substr(kPlatformPrefix.size());
    if (rest == "windows") return "Windows";
    if (rest == "macos") return "macOS";
    if (rest == "ios") return "iPhone / iPad";
    if (rest == "android") return "Android";
    if (rest == "linux") return "Linux";
    return "Other";
  }
  return "Unknown";
}

bool has_capability(std::span<const std::string> capabilities, std::string_view word) {
  return std::find(capabilities.begin(), capabilities.end(), word) != capabilities.end();
}

std::optional<std::vector<identity::SocketAddress>> route_entry_addresses_for_discovery_id(
    std::string_view id_text, const state::RouteEntry& entry) {
  const Bytes32* id = entry.identity.device();
  if (!id || state::device_id_prefix_hex(*id) != id_text) return std::nullopt;
  return entry.addresses;
}

bool auto_receive_enabled(const state::EngineState& state, std::string_view identity) {
  // Without this, a rule with an empty device id would match a row whose identity is not known.
  if (identity.empty()) return false;
  return std::any_of(state.auto_receive_rules.begin(), state.auto_receive_rules.end(),
                     [&](const state::DashboardAutoReceiveRule& rule) { return rule.enabled && rule.device_id == identity; });
}

std::string display_safe_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t length = decode_utf8(text, i, cp);
    if (length == 0) {
      out += kReplacement;
      // Only one byte is skipped, so a valid character right after a bad byte survives. The output
      // can outgrow the input: "a", FF, "b" is three bytes and becomes five.
      ++i;
      continue;
    }
    if (hidden_code_point(cp)) {
      out += kReplacement;
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

// The limit applies to the cleaned text, whose replacements may have made it longer. For "aé" (61
// C3 A9) and a limit of 2, the byte at 2 is a continuation, so the cut moves to 1 and "a" remains.
std::string display_safe_text(std::string_view text, std::size_t max_bytes) {
  std::string out = display_safe_text(text);
  if (out.size() <= max_bytes) return out;
  // The cleaned text is UTF-8: back off continuation bytes (10xxxxxx) to the
  // start of the character that would cross the limit.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

}  // namespace tarnuvo::commands
