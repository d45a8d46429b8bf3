#pragma once
// A bounded codec for the DNS messages multicast DNS uses (RFC 1035 with the
// RFC 6762 class bits). Decoding treats every byte as hostile: labels up to 63
// bytes, names up to 255 wire bytes, compression pointers only backwards and
// at most 16 hops, capped record counts and packet size; anything outside
// gives an error and nothing else.
#include <array>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnuvo/common/result.hpp"

namespace tarnuvo::discovery::dns {

inline constexpr std::size_t kMaxPacket = 9000;        // the largest message read or written
inline constexpr std::size_t kMaxQuestions = 64;
inline constexpr std::size_t kMaxRecords = 256;        // answers, authorities and additionals together
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxNameWire = 255;
inline constexpr std::size_t kMaxPointerHops = 16;

enum class RecordType : std::uint16_t {
  a = 1,
  ptr = 12,
  txt = 16,
  aaaa = 28,
  srv = 33,
  nsec = 47,
  any = 255,
};

inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kTopBit = 0x8000;  // QU in questions, cache-flush in records

// A domain name as its labels; comparisons ignore ASCII letter case.
struct Name {
  std::vector<std::string> labels;

  // Reads dotted text ("a.b.local." or without the last dot); "\." and "\\"
  // escape a dot or backslash inside a label. Nothing when a label is empty or
  // over 63 bytes or the name over 255 wire bytes.
  static std::optional<Name> parse(std::string_view text);
  // Dotted text with a final dot, dots and backslashes in labels escaped.
  std::string text() const;
  std::size_t wire_size() const;
  bool equals(const Name& other) const;  // case-insensitive
  // True when this name ends with `suffix` (case-insensitive).
  bool ends_with(const Name& suffix) const;
  bool operator==(const Name& other) const { return equals(other); }
};

// Lower-case key of a name for maps.
std::string name_key(const Name& name);

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // QU bit cleared
  bool unicast_response = false;
  bool operator==(const Question&) const = default;
};

struct Srv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  bool operator==(const Srv&) const = default;
};
// NSEC as multicast DNS uses it: the next name and the types present.
struct Nsec {
  Name next;
  std::vector<std::uint16_t> types;
  bool operator==(const Nsec&) const = default;
};
struct RawData {
  std::vector<std::uint8_t> bytes;
  bool operator==(const RawData&) const = default;
};
using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;
using TxtStrings = std::vector<std::string>;  // each 0 to 255 bytes

using RecordData = std::variant<RawData, Ipv4, Ipv6, Name, TxtStrings, Srv, Nsec>;

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // cache-flush bit cleared
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  RecordData data;

  // Same name, type, class and data (TTL and cache-flush ignored).
  bool same_record(const Record& other) const;
  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // QR 0x8000, AA 0x0400, TC 0x0200
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & 0x8000) != 0; }
  bool operator==(const Message&) const = default;
};

enum class DecodeError {
  too_large,          // over kMaxPacket bytes
  truncated,          // a field runs past the end
  too_many_entries,   // section counts over the caps
  bad_label,          // label length byte 64..191, or a reserved label type
  name_too_long,      // over 255 wire bytes
  bad_pointer,        // pointer not strictly backwards, or over 16 hops
  bad_record_data,    // rdata that does not fit its type or length
  trailing_bytes,     // bytes after the last record
};
std::string_view decode_error_text(DecodeError error);

Result<Message, DecodeError> decode(std::span<const std::uint8_t> packet);

// Encodes with name compression. Nothing when the message would exceed
// kMaxPacket or holds a name or TXT string out of bounds.
std::optional<std::vector<std::uint8_t>> encode(const Message& message);

}  // namespace tarnuvo::discovery::dns
