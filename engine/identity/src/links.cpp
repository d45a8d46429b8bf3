/*
 * Builds and parses the signed connect and relay links. A link is a row of fields separated by
 * slashes, and one shared builder and one shared parser serve both kinds, steered by a small table
 * entry. The signature covers a label plus the payload in its custom-scheme form, while the
 * builder hands out the web form; the parser therefore turns whatever it receives back into the
 * scheme form before checking. Address, join code and lifetime rules are shared by both
 * directions, so a link that breaks them is refused when built as well as when read.
 */
#include "tarnuvo/common/text.hpp"
#include "tarnuvo/identity/links.hpp"

#include <algorithm>

#include "tarnuvo/common/utf8.hpp"

#ifndef TARNUVO_LINK_WEB_BASE
#error "TARNUVO_LINK_WEB_BASE must be set by the build"
#endif

namespace tarnuvo::identity {
namespace {

// The lengths count the closing NUL: 21 characters plus one, and 19 plus one for the relay label.
// The labels differ so that a signature made for one kind does not verify as the other.
constexpr std::string_view kConnectLabel{"tarnuvo-qr-connect-v1\0", 22};
constexpr std::string_view kRelayLabel{"tarnuvo-qr-relay-v1\0", 20};

constexpr const char* kAddressCount = "address count must be within 1..=8";
constexpr const char* kAddressUnicast = "must use a unicast numeric IP and non-zero port";
constexpr const char* kJoinCodeRule = "must be 4..=64 printable ASCII bytes without slashes";

// The shape of one of the two link kinds.
struct LinkKind {
  std::string_view scheme;
  std::string_view label;
  std::string_view web_path_slash;  // "/connect/#": the form the builder writes
  std::string_view web_path;        // "/connect#"
  // A connect link has version, expiry, device id, public key, nonce, addresses and signature. A
  // relay link adds the join code just before the signature.
  std::size_t field_count;
  const char* field_count_reason;
};

// In the web paths the data follows "#", so it is a URL fragment, which browsers do not send to
// the server.
constexpr LinkKind kConnect{kConnectScheme, kConnectLabel, "/connect/#", "/connect#", 7,
                            "must contain exactly seven canonical fields"};
constexpr LinkKind kRelay{kRelayScheme, kRelayLabel, "/relay/#", "/relay#", 8,
                          "must contain exactly eight canonical fields"};

LinkError error_of(LinkErrorKind kind) { return LinkError{kind, 0, {}, {}}; }
LinkError invalid_field(std::string field, std::string reason) {
  return LinkError{LinkErrorKind::invalid_field, 0, std::move(field), std::move(reason)};
}

std::string web_form(std::string_view path) {
  // The base has no trailing slash; the path brings its own.
  std::string out(link_web_base());
  out += path;
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// Unsigned decimal with an optional leading "+", within `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With max 65535 and value 6553, digit 5 passes since
    // (65535 - 5) / 10 is 6553, but digit 6 gives 6552 and is refused. `max` must be at least 9 or
    // the subtraction would wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Lower-case hex of a fixed length, with the field's two fixed reasons.
template <std::size_t N>
Result<std::array<std::uint8_t, N>, LinkError> parse_hex_field(std::string_view text, const char* field) {
  if (text.size() != 2 * N) return fail(invalid_field(field, "has an invalid hexadecimal length"));
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::array<std::uint8_t, N> out{};
  // Checking the characters in a pass of their own lets the decoding loop below combine nibbles
  // without a failure case.
  for (std::size_t i = 0; i < 2 * N; ++i) {
    if (nibble(text[i]) < 0) return fail(invalid_field(field, "contains a non-lowercase-hex character"));
  }
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = static_cast<std::uint8_t>((nibble(text[2 * i]) << 4) | nibble(text[2 * i + 1]));
  }
  return out;
}

// Count 1..=8, each unicast with a non-zero port; later repeats are dropped.
Result<std::vector<SocketAddress>, LinkError> apply_address_rules(const std::vector<SocketAddress>& given) {
  // The count is taken before repeats are dropped, so nine copies of one address are refused even
  // though one would remain.
  if (given.empty() || given.size() > kLinkMaxAddresses) return fail(invalid_field("addresses", kAddressCount));
  std::vector<SocketAddress> out;
  for (const auto& address : given) {
    if (address.port == 0 || !address.is_unicast()) return fail(invalid_field("addresses", kAddressUnicast));
    // Equality covers the whole address, including flow info and scope id, so the same IP with
    // another scope is kept. The first occurrence keeps its place in the order.
    const bool repeat = std::any_of(out.begin(), out.end(),
                                    [&](const SocketAddress& seen) { return seen == address; });
    if (!repeat) out.push_back(address);
  }
  return out;
}

bool valid_join_code(std::string_view code) {
  if (code.size() < 4 || code.size() > 64) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    // The range leaves out space and control bytes. A slash would split the code into two fields
    // when the link is read back.
    return b >= 0x21 && b <= 0x7e && c != '/';
  });
}

Result<void, LinkError> check_lifetime(std::uint64_t now, std::uint64_t expiry) {
  // Testing for expiry first keeps the unsigned subtraction below from wrapping. With now at 1000,
  // an expiry of 1000 is expired, 1001 to 1600 pass and 1601 is too far ahead.
  if (expiry <= now) return fail(error_of(LinkErrorKind::expired));
  if (expiry - now > kLinkMaxLifetimeSeconds) return fail(error_of(LinkErrorKind::lifetime_out_of_range));
  return {};
}

// Builder and parser must both go through this, since a difference of one byte makes the signature
// fail.
std::vector<std::uint8_t> signed_bytes(std::string_view label, std::string_view payload) {
  std::vector<std::uint8_t> out;
  out.reserve(label.size() + payload.size());
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<std::string, LinkError> build_link(const LinkKind& kind, const DeviceIdentity& identity,
                                          const LinkNonce& nonce, const std::vector<SocketAddress>& addresses,
                                          std::uint64_t now, std::uint64_t expiry,
                                          std::optional<std::string_view> join_code) {
  // The cheap rules are checked before anything is signed, so no signature exists for a link that
  // would be refused.
  if (auto lifetime = check_lifetime(now, expiry); !lifetime) return fail(lifetime.error());
  auto kept = apply_address_rules(addresses);
  if (!kept) return fail(kept.error());
  if (join_code && !valid_join_code(*join_code)) return fail(invalid_field("join_code", kJoinCodeRule));

  std::string payload(kind.scheme);
  // The field order from here on is what parse_link reads by index; the leading 1 is the version
  // it expects.
  payload += "1/";
  payload += std::to_string(expiry);
  payload += '/';
  payload += device_id_hex(identity.device_id());
  payload += '/';
  payload += device_id_hex(identity.public_key());
  payload += '/';
  payload += encode_hex(nonce);
  payload += '/';
  for (std::size_t i = 0; i < kept->size(); ++i) {
    if (i > 0) payload += ',';
    // Addresses go in as text and are joined by commas. Neither a comma nor a slash occurs in the
    // address forms, so the fields stay separable.
    payload += (*kept)[i].to_string();
  }
  if (join_code) {
    payload += '/';
    payload += *join_code;
  }

  const auto signature = sign_with_identity(identity, signed_bytes(kind.label, payload));
  // The web form is percent-decoded by the reader, so a "%" of the payload
  // (an IPv6 scope id, a join code) travels as "%25"; the signed bytes keep
  // the payload as it is.
  std::string link = web_form(kind.web_path_slash);
  // The scheme was part of the signed bytes but is cut off here, because the web prefix takes its
  // place in the link.
  for (char c : std::string_view(payload).substr(kind.scheme.size())) {
    if (c == '%') {
      link += "%25";
    } else {
      link += c;
    }
  }
  link += '/';
  link += encode_hex(signature);
  // The size is measured on the finished link, since each escaped "%" adds two characters.
  if (link.size() > kLinkMaxSize) return fail(error_of(LinkErrorKind::too_large));
  return link;
}

// Accepts both cases because percent escapes may be written either way, unlike the link's own hex
// fields, which must be lower case.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text with its prefix replaced by the scheme; web forms are
// percent-decoded and must decode to printable ASCII.
Result<std::string, LinkError> normalise(const LinkKind& kind, std::string_view text) {
  // Text already in scheme form is returned as it is, with no percent decoding, so a "%" in it
  // stands for itself.
  if (starts_with(text, kind.scheme)) return std::string(text);
  std::string_view rest;
  const auto slash_form = web_form(kind.web_path_slash);
  const auto plain_form = web_form(kind.web_path);
  if (starts_with(text, slash_form)) {
    rest = text.substr(slash_form.size());
  } else if (starts_with(text, plain_form)) {
    rest = text.substr(plain_form.size());
  } else {
    return fail(error_of(LinkErrorKind::scheme_not_recognised));
  }
  std::string out(kind.scheme);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    auto byte = static_cast<unsigned char>(rest[i]);
    if (rest[i] == '%') {
      int hi = -1, lo = -1;
      // Both digits must lie inside the text; an escape cut short, such as a closing "%2", leaves
      // hi and lo at -1 and is refused.
      if (i + 2 < rest.size()) {
        hi = hex_value(rest[i + 1]);
        lo = hex_value(rest[i + 2]);
      }
      if (hi < 0 || lo < 0) return fail(invalid_field("payload", "contains an invalid link escape"));
      byte = static_cast<unsigned char>((hi << 4) | lo);
      // The loop's own increment steps past the last digit. A decoded character is not examined
      // again, so "%2525" becomes "%25".
      i += 2;
    }
    // This applies to plain and decoded bytes alike, so an escape cannot bring in a space, a
    // control byte or a non-ASCII byte.
    if (byte < 0x21 || byte > 0x7e) return fail(invalid_field("payload", "contains an invalid link escape"));
    out += static_cast<char>(byte);
  }
  return out;
}

using tarnuvo::split;

// Both link kinds parse into the relay link's fields; a connect link leaves
// the join code empty.
using ParsedFields = RelayLink;

// Reads the fields from left to right and reports the first rule broken, with the signature last.
// Nothing is returned unless the signature holds, so callers do not see fields from a link that
// failed.
Result<ParsedFields, LinkError> parse_link(const LinkKind& kind, std::string_view text, std::uint64_t now) {
  // The limit applies to the text as received. Decoding turns three characters into one, but
  // swapping a short web base for the scheme may still change the length.
  if (text.size() > kLinkMaxSize) return fail(error_of(LinkErrorKind::too_large));
  auto normalised = normalise(kind, text);
  if (!normalised) return fail(normalised.error());
  const std::string_view body = std::string_view(*normalised).substr(kind.scheme.size());

  auto fields = split(body, '/');
  if (fields.size() != kind.field_count) return fail(invalid_field("payload", kind.field_count_reason));

  // The upper bound makes the cast below lossless. A version that is not a number or does not fit
  // is reported as 0.
  auto version = parse_unsigned(fields[0], UINT16_MAX);
  if (!version) return fail(LinkError{LinkErrorKind::unsupported_version, 0, {}, {}});
  if (*version != 1) {
    return fail(LinkError{LinkErrorKind::unsupported_version, static_cast<std::uint16_t>(*version), {}, {}});
  }

  ParsedFields out;
  auto expiry = parse_unsigned(fields[1], UINT64_MAX);
  if (!expiry) return fail(invalid_field("expiry", "must be an unsigned decimal integer"));
  out.expiry = *expiry;
  // An expired link is reported as such even if a later field or the signature is also bad.
  if (auto lifetime = check_lifetime(now, out.expiry); !lifetime) return fail(lifetime.error());

  auto device_id = parse_hex_field<32>(fields[2], "device_id");
  if (!device_id) return fail(device_id.error());
  auto public_key = parse_hex_field<32>(fields[3], "public_key");
  if (!public_key) return fail(public_key.error());
  // The id must be the hash of the key carried in the link, so a signature under that key also
  // vouches for the id.
  if (device_id_from_public_key(*public_key) != *device_id) {
    return fail(error_of(LinkErrorKind::identity_mismatch));
  }
  out.device_id = *device_id;
  out.public_key = *public_key;

  auto nonce = parse_hex_field<16>(fields[4], "nonce");
  if (!nonce) return fail(nonce.error());
  out.nonce = *nonce;

  std::vector<SocketAddress> given;
  // An empty field leaves the list empty, and the count rule below refuses it.
  if (!fields[5].empty()) {
    for (auto piece : split(fields[5], ',')) {
      auto address = SocketAddress::parse(piece);
      if (!address) return fail(invalid_field("addresses", "contains an invalid numeric address"));
      given.push_back(*address);
    }
  }
  auto kept = apply_address_rules(given);
  if (!kept) return fail(kept.error());
  out.addresses = std::move(*kept);

  std::size_t signature_index = 6;
  // A field count of 8 marks the relay kind; its join code pushes the signature from index 6 to 7.
  if (kind.field_count == 8) {
    if (!valid_join_code(fields[6])) return fail(invalid_field("join_code", kJoinCodeRule));
    out.join_code = std::string(fields[6]);
    signature_index = 7;
  }
  auto signature = parse_hex_field<64>(fields[signature_index], "signature");
  if (!signature) return fail(signature.error());

  const std::string_view whole(*normalised);
  // The signature is hex without slashes, so the last slash is the one in front of it and what
  // comes before is the payload.
  const auto last_slash = whole.rfind('/');
  if (last_slash == std::string_view::npos) {
    return fail(invalid_field("payload", "signature separator is missing"));
  }
  // The received text is verified, not one rebuilt from the parsed fields. Dropped repeats among
  // the addresses therefore do not disturb the signature.
  if (!verify_ed25519(out.public_key, signed_bytes(kind.label, whole.substr(0, last_slash)), *signature)) {
    return fail(error_of(LinkErrorKind::bad_signature));
  }
  return out;
}

// Looks at the beginning only and accepts the same three forms as normalise; a true result says
// nothing about whether the link will parse.
bool has_prefix(const LinkKind& kind, std::string_view text) {
  return starts_with(text, kind.scheme) || starts_with(text, web_form(kind.web_path_slash)) ||
         starts_with(text, web_form(kind.web_path));
}

bool starts_or_ends_with_white_space(std::string_view text) {
  std::size_t pos = 0;
  if (auto first = utf8::decode_next(text, pos); first && utf8::is_white_space(*first)) return true;
  std::size_t start = text.size();
  // Steps back over at most four bytes, the longest UTF-8 character, until it meets a byte that is
  // not a continuation byte (10xxxxxx). For a text ending in E3 80 80 it passes both 80s and stops
  // at E3.
  while (start > 0 && start + 4 > text.size()) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xc0) != 0x80) break;
  }
  pos = start;
  // The decoded character must reach exactly to the end of the text; otherwise the tail is not one
  // whole character and does not count as white space.
  if (auto last = utf8::decode_next(text, pos); last && pos == text.size() && utf8::is_white_space(*last)) {
    return true;
  }
  return false;
}

}  // namespace

std::string_view link_web_base() { return TARNUVO_LINK_WEB_BASE; }

std::string_view link_error_code(const LinkError& error) {
  switch (error.kind) {
    case LinkErrorKind::scheme_not_recognised: return "connection.qr_scheme";
    case LinkErrorKind::unsupported_version: return "connection.qr_version";
    case LinkErrorKind::too_large: return "connection.qr_too_large";
    case LinkErrorKind::invalid_field:
      // Address trouble has a code of its own, chosen by the field name, so the rules above must
      // keep reporting it under "addresses".
      return error.field == "addresses" ? "connection.invalid_address" : "connection.qr_invalid_field";
    case LinkErrorKind::expired: return "connection.qr_expired";
    case LinkErrorKind::lifetime_out_of_range: return "connection.qr_lifetime";
    case LinkErrorKind::bad_signature: return "connection.qr_tampered";
    case LinkErrorKind::identity_mismatch: return "connection.identity_mismatch";
  }
  return "connection.qr_invalid_field";
}

Result<std::string, LinkError> build_connect_link(const DeviceIdentity& identity, const LinkNonce& nonce,
                                                  const std::vector<SocketAddress>& addresses,
                                                  std::uint64_t now, std::uint64_t expiry) {
  return build_link(kConnect, identity, nonce, addresses, now, expiry, std::nullopt);
}

Result<std::string, LinkError> build_relay_link(const DeviceIdentity& identity, const LinkNonce& nonce,
                                                const std::vector<SocketAddress>& addresses,
                                                std::uint64_t now, std::uint64_t expiry,
                                                std::string_view join_code) {
  // The join code is passed on even when empty, and the length rule then refuses it; leaving it
  // out is reserved for connect links.
  return build_link(kRelay, identity, nonce, addresses, now, expiry, join_code);
}

Result<ConnectLink, LinkError> parse_connect_link(std::string_view text, std::uint64_t now) {
  auto parsed = parse_link(kConnect, text, now);
  if (!parsed) return fail(parsed.error());
  // The values follow the declaration order of ConnectLink, and the join code, empty for this
  // kind, is left behind.
  return ConnectLink{parsed->expiry, parsed->device_id, parsed->public_key, parsed->nonce,
                     std::move(parsed->addresses)};
}

Result<RelayLink, LinkError> parse_relay_link(std::string_view text, std::uint64_t now) {
  auto parsed = parse_link(kRelay, text, now);
  if (!parsed) return fail(parsed.error());
  return std::move(*parsed);
}

bool has_connect_link_prefix(std::string_view text) { return has_prefix(kConnect, text); }
bool has_relay_link_prefix(std::string_view text) { return has_prefix(kRelay, text); }

Result<SocketAddress, LinkError> parse_link_socket_address(std::string_view text) {
  // Typed text is bounded and refused rather than trimmed, so outer white space is an error and
  // not silently removed.
  if (text.empty() || text.size() > 96 || starts_or_ends_with_white_space(text)) {
    return fail(invalid_field("addresses", "must be a bounded numeric socket address"));
  }
  auto address = SocketAddress::parse(text);
  if (!address) return fail(invalid_field("addresses", "must use IPv4:port or [IPv6]:port"));
  // The same port and unicast rule as in links, repeated here because a single address does not
  // pass through apply_address_rules.
  if (address->port == 0 || !address->is_unicast()) return fail(invalid_field("addresses", kAddressUnicast));
  return *address;
}

std::optional<std::uint64_t> unix_seconds(const Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  // Tested before the conversion because duration_cast rounds toward zero: half a second before
  // the epoch would become 0, and earlier times would wrap to huge unsigned values.
  if (since_epoch < std::chrono::seconds(0)) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace tarnuvo::identity
