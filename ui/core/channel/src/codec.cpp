/*
 * Turns channel values, calls and replies into bytes and back. A Writer appends to one growing
 * buffer and a Reader moves one position over a borrowed span; both walk nested lists and maps by
 * recursion, passing the depth along so that kMaxDepth bounds it. The decode functions check the
 * envelope, read the parts in the order the matching encode function wrote them, then require that
 * no bytes remain. Work stops at the first error, which is returned as a ChannelError while the
 * partial result is dropped.
 */
#include "tarnuvo/ui/channel/codec.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "tarnuvo/common/utf8.hpp"

namespace tarnuvo::ui {
namespace {

// The tag is the first byte of an encoded value, so renumbering one breaks peers that still use
// the old numbers. A bool has no payload; its tag alone tells true from false.
enum Tag : std::uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kInt32 = 3,
  kInt64 = 4,
  kDouble = 5,
  kText = 6,
  kList = 7,
  kMap = 8,
};

// These numbers overlap with Tag, and only the position tells them apart: a 0 that opens a reply
// means success, a 0 where a value is due means null.
enum ReplyTag : std::uint8_t { kSuccess = 0, kError = 1, kNotImplemented = 2 };

// ---- encoding ----

class Writer {
 public:
  Bytes out;

  void byte(std::uint8_t b) { out.push_back(b); }
  // Least significant byte first: le(258, 4) appends 2, 1, 0, 0.
  void le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  Result<void, ChannelError> count(std::size_t n) {
    // A count travels in 4 bytes, so 4294967295 is the largest. Without this test `le` would drop
    // the high bits and write a wrong but plausible count.
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      return fail(ChannelError::plain(ChannelErrorKind::too_large));
    }
    le(n, 4);
    return {};
  }

  Result<void, ChannelError> text_body(std::string_view text) {
    // The Reader refuses invalid UTF-8 as well, so the check here reports the fault to the sender
    // instead of letting the message fail at the receiver.
    if (!utf8::is_valid(text)) return fail(ChannelError::plain(ChannelErrorKind::invalid_utf8));
    if (auto r = count(text.size()); !r) return r;
    out.insert(out.end(), text.begin(), text.end());
    return {};
  }

  // `depth` is the number of lists and maps around `v`. After a failure the bytes written so far
  // stay in `out`, so the caller has to discard the whole buffer.
  Result<void, ChannelError> value(const Value& v, std::size_t depth) {
    switch (v.kind()) {
      case ValueKind::null: byte(kNull); return {};
      case ValueKind::boolean: byte(*v.as_bool() ? kTrue : kFalse); return {};
      case ValueKind::int32:
        byte(kInt32);
        le(static_cast<std::uint32_t>(std::get<std::int32_t>(v.storage())), 4);
        return {};
      case ValueKind::int64:
        byte(kInt64);
        le(static_cast<std::uint64_t>(std::get<std::int64_t>(v.storage())), 8);
        return {};
      case ValueKind::float64:
        byte(kDouble);
        // The bit pattern travels, not a converted number, so -0.0 and infinities come back
        // unchanged.
        le(std::bit_cast<std::uint64_t>(std::get<double>(v.storage())), 8);
        return {};
      case ValueKind::text:
        byte(kText);
        return text_body(*v.as_text());
      case ValueKind::list: {
        // The outermost container is met at depth 0, so exactly kMaxDepth containers may nest.
        // Reader::value applies the same test; the two must change together, or one side would
        // produce messages the other refuses.
        if (depth + 1 > kMaxDepth) return fail(ChannelError::plain(ChannelErrorKind::too_deep));
        const ValueList& list = *v.as_list();
        byte(kList);
        if (auto r = count(list.size()); !r) return r;
        for (const Value& item : list) {
          if (auto r = value(item, depth + 1); !r) return r;
        }
        return {};
      }
      case ValueKind::map: {
        if (depth + 1 > kMaxDepth) return fail(ChannelError::plain(ChannelErrorKind::too_deep));
        const ValueMap& map = *v.as_map();
        byte(kMap);
        if (auto r = count(map.size()); !r) return r;
        // Key and value alternate in the map's own order. A key goes out without a kText tag, as
        // it can only be a text.
        for (const MapEntry& entry : map.entries()) {
          if (auto r = text_body(entry.key); !r) return r;
          if (auto r = value(entry.value, depth + 1); !r) return r;
        }
        return {};
      }
    }
    return fail(ChannelError::plain(ChannelErrorKind::unknown_tag));
  }
};

// ---- decoding ----

class Reader {
 public:
  // Only borrows the bytes: they must outlive the Reader and the views that text_view returns.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t offset() const { return pos_; }
  std::size_t left() const { return bytes_.size() - pos_; }

  ChannelError error(ChannelErrorKind kind, std::size_t at) const {
    return ChannelError::malformed(kind, at);
  }

  Result<std::uint8_t, ChannelError> byte() {
    if (left() < 1) return fail(error(ChannelErrorKind::truncated, pos_));
    return bytes_[pos_++];
  }

  // The length is checked before a byte is read, so a failure leaves `pos_` where it was and the
  // error points at the start of the number.
  Result<std::uint64_t, ChannelError> le(int width) {
    if (left() < static_cast<std::size_t>(width)) {
      return fail(error(ChannelErrorKind::truncated, pos_));
    }
    std::uint64_t v = 0;
    // Each byte is widened before the shift; as a plain int, the shifts by 32 and more of an
    // 8-byte number would be undefined.
    for (int i = 0; i < width; ++i) v |= std::uint64_t{bytes_[pos_ + i]} << (8 * i);
    pos_ += width;
    return v;
  }

  // A count that may not exceed the bytes left after it.
  Result<std::size_t, ChannelError> count() {
    const std::size_t at = pos_;
    auto n = le(4);
    if (!n) return fail(n.error());
    // A text byte, a list item and a map entry each take at least one byte, so a count above the
    // bytes left can never be met and is refused before anything is read for it. The offset
    // reported is that of the count itself.
    if (*n > left()) return fail(error(ChannelErrorKind::count_too_large, at));
    return static_cast<std::size_t>(*n);
  }

  // A counted text, as a view into the input.
  Result<std::string_view, ChannelError> text_view() {
    const std::size_t at = pos_;
    auto n = count();
    if (!n) return fail(n.error());
    // count() has made sure that `*n` bytes follow, so the view stays inside the input.
    std::string_view text(reinterpret_cast<const char*>(bytes_.data() + pos_), *n);
    if (!utf8::is_valid(text)) return fail(error(ChannelErrorKind::invalid_utf8, at));
    pos_ += *n;
    return text;
  }

  Result<std::string, ChannelError> text_body() {
    auto text = text_view();
    if (!text) return fail(text.error());
    return std::string(*text);
  }

  // Reads one tagged value with `depth` containers around it. An unknown tag or too deep a
  // container is reported at its tag; a fault inside a nested value keeps that value's own offset.
  Result<Value, ChannelError> value(std::size_t depth) {
    const std::size_t at = pos_;
    auto tag = byte();
    if (!tag) return fail(tag.error());
    switch (*tag) {
      case kNull: return Value();
      case kFalse: return Value(false);
      case kTrue: return Value(true);
      case kInt32: {
        auto v = le(4);
        if (!v) return fail(v.error());
        // Passing through the 32-bit unsigned type restores the sign: 0xFFFFFFFF becomes -1, not
        // 4294967295.
        return Value(static_cast<std::int32_t>(static_cast<std::uint32_t>(*v)));
      }
      case kInt64: {
        auto v = le(8);
        if (!v) return fail(v.error());
        return Value(static_cast<std::int64_t>(*v));
      }
      case kDouble: {
        auto v = le(8);
        if (!v) return fail(v.error());
        return Value(std::bit_cast<double>(*v));
      }
      case kText: {
        auto text = text_body();
        if (!text) return fail(text.error());
        return Value(std::move(*text));
      }
      case kList: {
        if (depth + 1 > kMaxDepth) return fail(error(ChannelErrorKind::too_deep, at));
        auto n = count();
        if (!n) return fail(n.error());
        // Grows with the items really decoded. Reserving `*n` up front would let a count set aside
        // a whole Value for each byte left in the input.
        ValueList list;
        for (std::size_t i = 0; i < *n; ++i) {
          auto item = value(depth + 1);
          if (!item) return fail(item.error());
          list.push_back(std::move(*item));
        }
        return Value(std::move(list));
      }
      case kMap: {
        if (depth + 1 > kMaxDepth) return fail(error(ChannelErrorKind::too_deep, at));
        auto n = count();
        if (!n) return fail(n.error());
        ValueMap map;
        // Holds views into the input, which stays put during the loop. Views into the map's own
        // strings could dangle when its vector grows.
        std::unordered_set<std::string_view> seen;
        for (std::size_t i = 0; i < *n; ++i) {
          const std::size_t key_at = pos_;
          auto key = text_view();
          if (!key) return fail(key.error());
          // A repeated key is an error, not an overwrite. This test is also what entitles the loop
          // to call append_new_key, which checks nothing.
          if (!seen.insert(*key).second) return fail(error(ChannelErrorKind::duplicate_key, key_at));
          auto item = value(depth + 1);
          if (!item) return fail(item.error());
          map.append_new_key(std::string(*key), std::move(*item));
        }
        return Value(std::move(map));
      }
      default:
        return fail(error(ChannelErrorKind::unknown_tag, at));
    }
  }

  Result<void, ChannelError> end() const {
    if (left() != 0) return fail(error(ChannelErrorKind::trailing_bytes, pos_));
    return {};
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<Bytes, ChannelError> encode_value(const Value& value) {
  Writer w;
  if (auto r = w.value(value, 0); !r) return fail(r.error());
  // `out` is a member, so a plain return would copy the buffer; the move hands it over.
  return std::move(w.out);
}

Result<Value, ChannelError> decode_value(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto v = r.value(0);
  if (!v) return v;
  if (auto e = r.end(); !e) return fail(e.error());
  return v;
}

Result<Bytes, ChannelError> encode_call(const MethodCall& call) {
  Writer w;
  // A call is a tagged text followed by one value: method "x" with null arguments becomes 6, 1, 0,
  // 0, 0, 120, 0.
  w.byte(kText);
  if (auto r = w.text_body(call.method); !r) return fail(r.error());
  if (auto r = w.value(call.arguments, 0); !r) return fail(r.error());
  return std::move(w.out);
}

Result<MethodCall, ChannelError> decode_call(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto tag = r.byte();
  if (!tag) return fail(tag.error());
  // Whatever stands here in place of a text, be it another kind or an unknown tag, makes this no
  // call at all, hence an envelope error at offset 0.
  if (*tag != kText) return fail(r.error(ChannelErrorKind::invalid_envelope, 0));
  auto method = r.text_body();
  if (!method) return fail(method.error());
  auto arguments = r.value(0);
  if (!arguments) return fail(arguments.error());
  if (auto e = r.end(); !e) return fail(e.error());
  return MethodCall{std::move(*method), std::move(*arguments)};
}

Result<Bytes, ChannelError> encode_reply(const MethodReply& reply) {
  Writer w;
  if (const auto* ok = std::get_if<ReplySuccess>(&reply)) {
    w.byte(kSuccess);
    if (auto r = w.value(ok->value, 0); !r) return fail(r.error());
  } else if (const auto* err = std::get_if<ReplyError>(&reply)) {
    w.byte(kError);
    w.byte(kText);
    if (auto r = w.text_body(err->code); !r) return fail(r.error());
    // Code, message and details are found by position, so an absent message still fills its place
    // with a null. An empty message is written as a text and stays distinct from an absent one.
    if (err->message) {
      w.byte(kText);
      if (auto r = w.text_body(*err->message); !r) return fail(r.error());
    } else {
      w.byte(kNull);
    }
    if (auto r = w.value(err->details, 0); !r) return fail(r.error());
  } else {
    w.byte(kNotImplemented);
  }
  return std::move(w.out);
}

Result<MethodReply, ChannelError> decode_reply(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto tag = r.byte();
  if (!tag) return fail(tag.error());
  MethodReply reply;
  switch (*tag) {
    case kSuccess: {
      auto v = r.value(0);
      if (!v) return fail(v.error());
      reply = ReplySuccess{std::move(*v)};
      break;
    }
    case kError: {
      // The code is read as a whole value and its kind tested afterwards, so the offset is noted
      // first; otherwise the error would point behind the wrong value. The message below is
      // handled alike.
      const std::size_t code_at = r.offset();
      auto code = r.value(0);
      if (!code) return fail(code.error());
      if (code->as_text() == nullptr) return fail(r.error(ChannelErrorKind::invalid_envelope, code_at));
      const std::size_t message_at = r.offset();
      auto message = r.value(0);
      if (!message) return fail(message.error());
      if (!message->is_null() && message->as_text() == nullptr) {
        return fail(r.error(ChannelErrorKind::invalid_envelope, message_at));
      }
      auto details = r.value(0);
      if (!details) return fail(details.error());
      ReplyError err{*code->as_text(), std::nullopt, std::move(*details)};
      if (const std::string* m = message->as_text()) err.message = *m;
      reply = std::move(err);
      break;
    }
    case kNotImplemented:
      reply = ReplyNotImplemented{};
      break;
    default:
      return fail(r.error(ChannelErrorKind::invalid_envelope, 0));
  }
  // Applies to each kind of reply: even "not implemented" may have nothing after its tag.
  if (auto e = r.end(); !e) return fail(e.error());
  return reply;
}

// Must stay the same single byte that encode_reply writes for ReplyNotImplemented, since
// decode_reply reads both.
Bytes not_implemented_reply() { return Bytes{kNotImplemented}; }

}  // namespace tarnuvo::ui
