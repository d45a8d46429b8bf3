// Table-driven Protocol Buffers codec for `Envelope` and the control frame.
#include "tarnuvo/protocol/codec.hpp"

#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

#include "schema.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/protocol/validation.hpp"
#include "text_check.hpp"

namespace tarnuvo::protocol {
namespace {

// ---- Type classification -------------------------------------------------

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsRepeated : std::false_type {};
// A vector of std::uint8_t is left out because it is one run of bytes and travels as a single
// value, not as one field per element.
template <class T>
struct IsRepeated<std::vector<T>> : std::bool_constant<!std::is_same_v<T, std::uint8_t>> {};

// A scalar type missing from this list counts as length-delimited and is then sized and written as
// a nested message, so a new scalar field type has to be added here first.
template <class T>
constexpr bool kIsVarint = std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
                           std::is_same_v<T, std::int64_t> || std::is_same_v<T, bool> ||
                           std::is_enum_v<T>;

template <class T>
constexpr WireType wire_type_of() {
  return kIsVarint<T> ? WireType::varint : WireType::length_delimited;
}

template <class T>
std::uint64_t varint_value(T value) {
  if constexpr (std::is_enum_v<T>) {
    // int32 on the wire: sign-extended to 64 bits.
    static_assert(std::is_same_v<std::underlying_type_t<T>, std::int32_t>);
    // An enum value of -1 becomes 64 one bits and takes ten bytes; merge_value undoes this by
    // keeping the low 32 bits.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(value)));
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? 1 : 0;
  } else {
    return static_cast<std::uint64_t>(value);
  }
}

// Seven bits of the value fit in each byte, and zero still takes one. For 300, one shift leaves 2,
// so the size is two bytes.
constexpr std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// The wire type sits in the low three bits below the field number: field 1, length-delimited,
// gives (1 << 3) | 2 = 10.
constexpr std::uint64_t make_key(std::uint32_t number, WireType wire_type) {
  return (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(wire_type);
}

// ---- Sizing --------------------------------------------------------------

template <schema::TableMessage M>
std::size_t message_size(const M& message);

// Size of a value without its key, including the length prefix of strings, bytes and messages.
// Each branch must count exactly what the same branch of write_value emits, because buffers are
// allocated from these sums.
template <class T>
std::size_t value_size(const T& value) {
  if constexpr (kIsVarint<T>) {
    return varint_size(varint_value(value));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    return varint_size(value.size()) + value.size();
  } else {
    const std::size_t body = message_size(value);
    return varint_size(body) + body;
  }
}

// Decides whether a plain field is left out of the output. A reader sees the default for an absent
// field, so zero, false and empty values cost nothing. Optional and repeated fields do not pass
// through here.
template <class T>
bool is_default(const T& value) {
  if constexpr (kIsVarint<T>) {
    return varint_value(value) == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    return value.empty();
  } else {
    return false;  // singular messages always carry presence
  }
}

template <class T>
std::size_t field_size(std::uint32_t number, const T& value) {
  // Any wire type gives the same key size, since it only fills the low three bits. Field 15 has
  // keys 120 to 127, one byte; field 16 starts at 128, two bytes.
  const std::size_t key = varint_size(make_key(number, WireType::varint));
  if constexpr (IsOptional<T>::value) {
    // Presence alone decides here: an optional holding zero is still counted and written, so the
    // peer can tell it from an absent one.
    return value ? key + value_size(*value) : 0;
  } else if constexpr (IsRepeated<T>::value) {
    std::size_t total = 0;
    // Each element has its own key, and default elements count too; dropping them would change the
    // number of elements the peer reads.
    for (const auto& element : value) total += key + value_size(element);
    return total;
  } else {
    return is_default(value) ? 0 : key + value_size(value);
  }
}

template <schema::TableMessage M>
std::size_t message_size(const M& message) {
  std::size_t total = 0;
  // For an Envelope this covers the table fields only. The payload is sized by payload_size and
  // added in encoded_length.
  schema::for_each_field<M>([&](const auto& f) { total += field_size(f.number, message.*(f.member)); });
  return total;
}

std::size_t payload_size(const Payload& payload) {
  if (payload.index() == 0) return 0;
  // The field number follows from the position in the variant: index 1 maps to kFirstPayloadField,
  // index 2 to the next number. Reordering the alternatives of Payload therefore changes the wire
  // format.
  const auto number = static_cast<std::uint32_t>(schema::kFirstPayloadField + payload.index() - 1);
  return std::visit(
      [&](const auto& member) -> std::size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::monostate>) {
          return 0;
        } else {
          // A payload whose fields are all default still takes its key and a zero length byte,
          // which tell the peer which message was sent.
          return varint_size(make_key(number, WireType::length_delimited)) + value_size(member);
        }
      },
      payload);
}

// ---- Writing -------------------------------------------------------------

// Writes into a buffer of known size; a write that does not fit is refused
// and recorded, never performed.
class Writer {
 public:
  Writer(std::uint8_t* begin, std::uint8_t* end) : p_(begin), end_(end) {}

  void varint(std::uint64_t value) {
    // The full size is checked before the first byte, so a varint is never left half written.
    if (static_cast<std::size_t>(end_ - p_) < varint_size(value)) {
      overflow_ = true;
      return;
    }
    // The low seven bits go first, and the high bit marks that more follow. 300 is written as 0xAC
    // 0x02.
    while (value >= 0x80) {
      *p_++ = static_cast<std::uint8_t>(value | 0x80);
      value >>= 7;
    }
    *p_++ = static_cast<std::uint8_t>(value);
  }

  void raw(const void* data, std::size_t size) {
    if (static_cast<std::size_t>(end_ - p_) < size) {
      overflow_ = true;
      return;
    }
    // An empty string or vector may hand over a null pointer, which memcpy must not receive even
    // for size zero.
    if (size != 0) std::memcpy(p_, data, size);
    p_ += size;
  }

  // Stays set once a write has been refused. A later, smaller write may still fit and go through,
  // so the buffer is incomplete whenever this is true.
  bool overflow() const { return overflow_; }
  std::size_t room() const { return static_cast<std::size_t>(end_ - p_); }

 private:
  std::uint8_t* p_;
  std::uint8_t* end_;
  bool overflow_ = false;
};

template <schema::TableMessage M>
void write_message(Writer& w, const M& message);

template <class T>
void write_value(Writer& w, const T& value) {
  if constexpr (kIsVarint<T>) {
    w.varint(varint_value(value));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    w.varint(value.size());
    w.raw(value.data(), value.size());
  } else {
    // The prefix is computed before the body is written, so message_size and write_message must
    // agree to the byte, or the peer would split the fields at the wrong place.
    w.varint(message_size(value));
    write_message(w, value);
  }
}

// Follows field_size branch by branch; a change to when a field is written must be made in both.
template <class T>
void write_field(Writer& w, std::uint32_t number, const T& value) {
  if constexpr (IsOptional<T>::value) {
    if (value) {
      using V = typename T::value_type;
      w.varint(make_key(number, wire_type_of<V>()));
      write_value(w, *value);
    }
  } else if constexpr (IsRepeated<T>::value) {
    using V = typename T::value_type;
    for (const auto& element : value) {
      w.varint(make_key(number, wire_type_of<V>()));
      write_value(w, element);
    }
  } else {
    if (!is_default(value)) {
      w.varint(make_key(number, wire_type_of<T>()));
      write_value(w, value);
    }
  }
}

template <schema::TableMessage M>
void write_message(Writer& w, const M& message) {
  schema::for_each_field<M>([&](const auto& f) { write_field(w, f.number, message.*(f.member)); });
}

// Writes the table fields first and the payload last. This pairs with encoded_length, which adds
// up the same two parts.
void write_envelope(Writer& w, const Envelope& envelope) {
  write_message(w, envelope);
  if (envelope.payload.index() == 0) return;
  const auto number = static_cast<std::uint32_t>(schema::kFirstPayloadField + envelope.payload.index() - 1);
  std::visit(
      [&](const auto& member) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(member)>, std::monostate>) {
          w.varint(make_key(number, WireType::length_delimited));
          write_value(w, member);
        }
      },
      envelope.payload);
}

// ---- Reading -------------------------------------------------------------

// The whole body being decoded. Values and nested lengths are checked against
// the end of the body; nested messages additionally against their own end
// once their fields are read.
struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::size_t left() const { return static_cast<std::size_t>(end - p); }
};

// The budget for the fields of the envelope itself.
constexpr int kNestingBudget = 100;

bool fail(DecodeFailure& f, DecodeCause cause) {
  f.cause = cause;
  return false;
}

// Reads at most ten bytes. Padded forms are accepted, so 0x80 0x00 reads as 0. On failure the
// position has already moved and `value` may be partial, so callers give up the whole decode.
bool read_varint(Reader& r, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < 10; ++i) {
    if (r.p == r.end) return false;
    const std::uint8_t byte = *r.p++;
    // Nine bytes carry 63 bits, leaving only bit 63 for the tenth. A larger byte there would
    // overflow 64 bits or continue too far.
    if (i == 9 && byte > 1) return false;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) return true;
  }
  return false;  // not reached: the tenth byte is at most 1
}

// Splits a key into field number and wire type: 10 gives field 1, length-delimited. The type is
// checked before the cast, so `wire_type` only receives values 0 to 5.
bool read_key(Reader& r, std::uint32_t& number, WireType& wire_type, DecodeFailure& f) {
  std::uint64_t key = 0;
  if (!read_varint(r, key)) return fail(f, DecodeCause::invalid_varint);
  if (key > 0xFFFF'FFFFull) return fail(f, DecodeCause::invalid_key_value);
  const auto type = static_cast<std::uint8_t>(key & 7);
  if (type > 5) return fail(f, DecodeCause::invalid_wire_type_value);
  number = static_cast<std::uint32_t>(key >> 3);
  if (number == 0) return fail(f, DecodeCause::invalid_field_number);
  wire_type = static_cast<WireType>(type);
  return true;
}

// Steps over a field this build does not know, without storing it. `number` is needed only for
// groups, whose end key must repeat it, and each nested group uses up one unit of budget to bound
// the recursion.
bool skip_field(Reader& r, std::uint32_t number, WireType wire_type, int budget, DecodeFailure& f) {
  if (budget == 0) return fail(f, DecodeCause::recursion_limit_reached);
  std::uint64_t length = 0;
  switch (wire_type) {
    case WireType::varint:
      if (!read_varint(r, length)) return fail(f, DecodeCause::invalid_varint);
      return true;
    case WireType::fixed64:
      length = 8;
      break;
    case WireType::fixed32:
      length = 4;
      break;
    case WireType::length_delimited:
      if (!read_varint(r, length)) return fail(f, DecodeCause::invalid_varint);
      break;
    case WireType::start_group:
      // A group has no length, so its fields are skipped one at a time until the matching end key.
      // The loop leaves only by returning.
      for (;;) {
        std::uint32_t inner_number = 0;
        WireType inner_type{};
        if (!read_key(r, inner_number, inner_type, f)) return false;
        if (inner_type == WireType::end_group) {
          if (inner_number != number) return fail(f, DecodeCause::unexpected_end_group);
          return true;
        }
        if (!skip_field(r, inner_number, inner_type, budget - 1, f)) return false;
      }
    case WireType::end_group:
      return fail(f, DecodeCause::unexpected_end_group);
  }
  // The length is compared with the bytes left before the pointer moves; adding a huge length
  // first could overflow the pointer.
  if (length > r.left()) return fail(f, DecodeCause::buffer_underflow);
  r.p += length;
  return true;
}

template <schema::TableMessage M>
bool merge_fields(Reader& r, const std::uint8_t* limit, M& message, int budget, DecodeFailure& f);

// Reads a nested message's length and fields into `message` (wire type
// already checked).
template <schema::TableMessage M>
bool merge_nested(Reader& r, M& message, int budget, DecodeFailure& f) {
  if (budget == 0) return fail(f, DecodeCause::recursion_limit_reached);
  std::uint64_t length = 0;
  if (!read_varint(r, length)) return fail(f, DecodeCause::invalid_varint);
  if (length > r.left()) return fail(f, DecodeCause::buffer_underflow);
  const std::uint8_t* limit = r.p + length;
  if (!merge_fields(r, limit, message, budget - 1, f)) return false;
  // Inner fields are bounded by the body's end, so one can run past this limit. With length 3 and
  // an inner string announcing 5 bytes, the reader ends 4 bytes beyond the limit (key, length byte
  // and 5 bytes make 7) and is refused here.
  if (r.p != limit) return fail(f, DecodeCause::delimited_length_exceeded);
  return true;
}

template <class T>
bool merge_value(Reader& r, T& value, WireType wire_type, int budget, DecodeFailure& f) {
  constexpr WireType expected = wire_type_of<T>();
  if (wire_type != expected) {
    f.actual_wire_type = wire_type;
    f.expected_wire_type = expected;
    return fail(f, DecodeCause::unexpected_wire_type);
  }
  if constexpr (kIsVarint<T>) {
    std::uint64_t raw = 0;
    if (!read_varint(r, raw)) return fail(f, DecodeCause::invalid_varint);
    if constexpr (std::is_same_v<T, bool>) {
      value = raw != 0;
    } else if constexpr (std::is_enum_v<T>) {
      // A number without an enumerator is kept as it came and does not fail the decode.
      value = static_cast<T>(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
    } else {
      value = static_cast<T>(raw);  // uint32 keeps the low 32 bits
    }
    return true;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    std::uint64_t length = 0;
    if (!read_varint(r, length)) return fail(f, DecodeCause::invalid_varint);
    if (length > r.left()) return fail(f, DecodeCause::buffer_underflow);
    // Replaces what an earlier occurrence of the same field stored, so the last one wins.
    value.assign(r.p, r.p + length);
    r.p += length;
    if constexpr (std::is_same_v<T, std::string>) {
      if (!utf8::is_valid(value)) return fail(f, DecodeCause::invalid_utf8);
    }
    return true;
  } else {
    return merge_nested(r, value, budget, f);
  }
}

template <class T>
bool merge_field(Reader& r, T& target, WireType wire_type, int budget, DecodeFailure& f) {
  if constexpr (IsOptional<T>::value) {
    // Scalars: the last occurrence wins; messages: merged into the held value.
    if (!target) target.emplace();
    return merge_value(r, *target, wire_type, budget, f);
  } else if constexpr (IsRepeated<T>::value) {
    // Appends one element per key, so the wire order is kept. A failed read leaves an unfinished
    // element behind, which is dropped with the whole envelope.
    target.emplace_back();
    return merge_value(r, target.back(), wire_type, budget, f);
  } else {
    return merge_value(r, target, wire_type, budget, f);
  }
}

// Merges one field of `message` whose key has been read; false on failure.
template <schema::TableMessage M>
bool merge_known_or_skip(Reader& r, M& message, std::uint32_t number, WireType wire_type, int budget,
                         DecodeFailure& f) {
  bool ok = true;
  const bool known = schema::with_field<M>(number, [&](const auto& fd) {
    ok = merge_field(r, message.*(fd.member), wire_type, budget, f);
    // Names are added while the failure returns outwards, so the innermost field comes first in
    // the path and the envelope's field last.
    if (!ok) f.path.emplace_back(schema::Table<M>::name, fd.name);
  });
  if (!known) ok = skip_field(r, number, wire_type, budget, f);
  return ok;
}

template <std::size_t I>
bool merge_payload_member(Reader& r, Payload& payload, int budget, DecodeFailure& f) {
  // The same message appearing twice is merged: later scalars overwrite, repeated fields grow. A
  // different message is read into a fresh value and replaces the held one only once it has been
  // read completely.
  if (payload.index() == I) return merge_nested(r, std::get<I>(payload), budget, f);
  std::variant_alternative_t<I, Payload> fresh{};
  if (!merge_nested(r, fresh, budget, f)) return false;  // the held member stays
  payload.template emplace<I>(std::move(fresh));
  return true;
}

using PayloadMerger = bool (*)(Reader&, Payload&, int, DecodeFailure&);

template <std::size_t... I>
constexpr std::array<PayloadMerger, sizeof...(I)> make_payload_mergers(std::index_sequence<I...>) {
  // Alternative 0 is the empty payload and has no field number, so entry 0 of the table merges
  // alternative 1.
  return {&merge_payload_member<I + 1>...};
}

constexpr auto kPayloadMergers = make_payload_mergers(std::make_index_sequence<kMessageTypeCount>{});

bool merge_payload(Reader& r, Envelope& envelope, std::uint32_t number, WireType wire_type, int budget,
                   DecodeFailure& f) {
  bool ok;
  if (wire_type != WireType::length_delimited) {
    f.actual_wire_type = wire_type;
    f.expected_wire_type = WireType::length_delimited;
    ok = fail(f, DecodeCause::unexpected_wire_type);
  } else {
    // The index stays inside the table because merge_fields passes on only numbers from
    // kFirstPayloadField up to the message type count.
    ok = kPayloadMergers[number - schema::kFirstPayloadField](r, envelope.payload, budget, f);
  }
  if (!ok) f.path.emplace_back(schema::Table<Envelope>::name, schema::kPayloadFieldName);
  return ok;
}

template <schema::TableMessage M>
bool merge_fields(Reader& r, const std::uint8_t* limit, M& message, int budget, DecodeFailure& f) {
  // Only the start of a field is held to `limit`; merge_nested checks where the last one ended.
  // With an empty range the message keeps its defaults.
  while (r.p < limit) {
    std::uint32_t number = 0;
    WireType wire_type{};
    if (!read_key(r, number, wire_type, f)) return false;
    if constexpr (std::is_same_v<M, Envelope>) {
      if (number >= schema::kFirstPayloadField &&
          number < schema::kFirstPayloadField + kMessageTypeCount) {
        if (!merge_payload(r, message, number, wire_type, budget, f)) return false;
        continue;
      }
    }
    if (!merge_known_or_skip(r, message, number, wire_type, budget, f)) return false;
  }
  return true;
}

}  // namespace

std::size_t encoded_length(const Envelope& envelope) {
  return message_size(envelope) + payload_size(envelope.payload);
}

// Appends to `out` and keeps what it already holds. The body gets no length prefix and is not
// validated; encode_control_frame does both.
void encode_envelope(const Envelope& envelope, std::vector<std::uint8_t>& out) {
  const std::size_t length = encoded_length(envelope);
  const std::size_t start = out.size();
  out.resize(start + length);
  // The pointers are taken after the resize, which may move the buffer.
  Writer w(out.data() + start, out.data() + out.size());
  write_envelope(w, envelope);
}

// Checks the encoding only, not the field rules. An empty body gives a default envelope, and on
// failure the partly filled one is discarded.
Result<Envelope, DecodeFailure> decode_envelope(std::span<const std::uint8_t> body) {
  Envelope envelope;
  DecodeFailure failure;
  Reader r{body.data(), body.data() + body.size()};
  if (!merge_fields(r, r.end, envelope, kNestingBudget, failure)) return tarnuvo::fail(std::move(failure));
  return envelope;
}

std::uint32_t frame_body_length(std::span<const std::uint8_t, 4> prefix) {
  // Most significant byte first: 00 00 01 2C is 300. Each byte is widened to unsigned before the
  // shift, so the top one cannot reach the sign bit of an int.
  return (static_cast<std::uint32_t>(prefix[0]) << 24) | (static_cast<std::uint32_t>(prefix[1]) << 16) |
         (static_cast<std::uint32_t>(prefix[2]) << 8) | static_cast<std::uint32_t>(prefix[3]);
}

Result<std::vector<std::uint8_t>, ProtocolError> encode_control_frame(const Envelope& envelope) {
  if (auto valid = validate_envelope(envelope); !valid) return tarnuvo::fail(std::move(valid.error()));
  if (auto text = detail::check_text_fields(envelope); !text) return tarnuvo::fail(std::move(text.error()));
  const std::size_t length = encoded_length(envelope);
  // Checked before the frame is allocated.
  if (length > kMaxFrameBodyLength) return tarnuvo::fail(ProtocolError::frame_too_large(length, kMaxFrameBodyLength));
  std::vector<std::uint8_t> frame(length + kFramePrefixLength);
  const auto body_length = static_cast<std::uint32_t>(length);
  frame[0] = static_cast<std::uint8_t>(body_length >> 24);
  frame[1] = static_cast<std::uint8_t>(body_length >> 16);
  frame[2] = static_cast<std::uint8_t>(body_length >> 8);
  frame[3] = static_cast<std::uint8_t>(body_length);
  Writer w(frame.data() + kFramePrefixLength, frame.data() + frame.size());
  write_envelope(w, envelope);
  // Set only if the writing functions produced more bytes than the sizing functions counted.
  if (w.overflow()) return tarnuvo::fail(ProtocolError::encode_failed(length, w.room()));
  return frame;
}

Result<Envelope, ProtocolError> decode_control_frame(std::span<const std::uint8_t> frame) {
  const std::size_t n = frame.size();
  if (n < kFramePrefixLength) return tarnuvo::fail(ProtocolError::truncated_prefix(n));
  const std::uint32_t length = frame_body_length(frame.first<4>());
  // Comes before the completeness checks, so an oversized announcement is reported as such even
  // when the body is cut short.
  if (length > kMaxFrameBodyLength) return tarnuvo::fail(ProtocolError::frame_too_large(length, kMaxFrameBodyLength));
  const std::size_t available = n - kFramePrefixLength;
  // The span must hold exactly one frame: with 10 bytes announced, 9 are a truncated body and 11
  // are trailing bytes.
  if (available < length) return tarnuvo::fail(ProtocolError::truncated_body(length, available));
  if (available > length) return tarnuvo::fail(ProtocolError::trailing_bytes(length, available));
  auto envelope = decode_envelope(frame.subspan(kFramePrefixLength));
  if (!envelope) return tarnuvo::fail(ProtocolError::decode_failed(std::move(envelope.error())));
  if (auto valid = validate_envelope(*envelope); !valid) return tarnuvo::fail(std::move(valid.error()));
  // Without the explicit move the envelope inside the result would be copied.
  return std::move(*envelope);
}

}  // namespace tarnuvo::protocol
