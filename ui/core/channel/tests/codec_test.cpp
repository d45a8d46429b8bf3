// The standard message codec: every kind at its bounds, calls and replies,
// and malformed input refused with the kind of fault and its offset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tarnuvo/ui/channel/codec.hpp"

namespace tarnuvo::ui {
namespace {

// Depth counts containers, and the empty one built first is already level 1, so the loop starts at
// 1: nest(3, false) gives [[[]]]. A depth of 0 also gives one empty container.
Value nest(std::size_t depth, bool maps) {
  Value v = ValueList{};
  if (maps) v = ValueMap{};
  for (std::size_t i = 1; i < depth; ++i) {
    if (maps) {
      v = ValueMap{{"k", v}};
    } else {
      v = ValueList{v};
    }
  }
  return v;
}

// Encodes, decodes and encodes again, then hands back the decoded value for the caller to compare.
// gtest's ASSERT macros need a void function, so failures are recorded with EXPECT and the
// function leaves early with a null value instead of dereferencing an empty result.
Value round_trip(const Value& v) {
  auto bytes = encode_value(v);
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return Value();
  auto back = decode_value(*bytes);
  EXPECT_TRUE(back.has_value()) << back.error().code();
  if (!back) return Value();
  // One spelling per value: encoding again gives the same bytes.
  auto again = encode_value(*back);
  EXPECT_EQ(*again, *bytes);
  return *back;
}

TEST(ChannelCodec, EveryKindRoundTripsAtItsBounds) {
  // The nul case passes its length, 3 + 1 + 6 = 10, because a string built from the bare literal
  // would end at "nul". The two nest cases sit exactly on the depth limit.
  const std::vector<Value> cases = {
      Value(),
      Value(true),
      Value(false),
      Value(std::numeric_limits<std::int32_t>::min()),
      Value(std::numeric_limits<std::int32_t>::max()),
      Value(std::int32_t{0}),
      Value(std::numeric_limits<std::int64_t>::min()),
      Value(std::numeric_limits<std::int64_t>::max()),
      Value(std::int64_t{1}),  // an int64 stays an int64 even when small
      Value(std::numeric_limits<double>::infinity()),
      Value(-std::numeric_limits<double>::infinity()),
      Value(std::numeric_limits<double>::denorm_min()),
      Value(1024.9),
      Value(""),
      Value("\xF0\x9F\x98\x80 and \xE2\x82\xAC and \xC3\xA4"),  // 4-, 3- and 2-byte UTF-8
      Value(std::string("nul\0inside", 10)),
      Value(ValueList{}),
      Value(ValueMap{}),
      Value(ValueList{Value(), Value(1), Value("x"), Value(ValueMap{{"a", Value(2.5)}})}),
      nest(kMaxDepth, false),
      nest(kMaxDepth, true),
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Value back = round_trip(cases[i]);
    EXPECT_EQ(back, cases[i]);
    // The kind is checked on its own so that the int64 holding 1 must come back as int64, not as
    // the int32 that would also fit it.
    EXPECT_EQ(back.kind(), cases[i].kind());
  }
}

// Compares bit patterns because == misleads here: NaN is unequal to itself, so a correct result
// would fail, while -0.0 equals 0.0, so a lost sign would pass.
TEST(ChannelCodec, DoublesKeepTheirBitsNaNAndNegativeZeroIncluded) {
  for (double d : {std::numeric_limits<double>::quiet_NaN(), -0.0, 0.0,
                   std::numeric_limits<double>::lowest()}) {
    Value back = round_trip(Value(d));
    ASSERT_TRUE(back.number().has_value());
    std::uint64_t want = 0, got = 0;
    std::memcpy(&want, &d, 8);
    double g = *back.number();
    std::memcpy(&got, &g, 8);
    EXPECT_EQ(got, want);
  }
}

TEST(ChannelCodec, MapsKeepInsertionOrder) {
  ValueMap map;
  map.set("zeta", Value(1));
  map.set("alpha", Value(2));
  map.set("mid", Value(3));
  map.set("zeta", Value(4));  // an existing key keeps its place
  Value back = round_trip(Value(map));
  ASSERT_NE(back.as_map(), nullptr);
  std::vector<std::string> keys;
  for (const auto& e : back.as_map()->entries()) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid"}));
  // Finding 4 shows that the second set of "zeta" replaced the value 1 although the key kept its
  // first position.
  EXPECT_EQ(back.as_map()->find("zeta")->integer(), 4);
}

// as_bool and as_text answer only for their own kind. integer() takes both integer widths but not
// a double, even a whole one like 1.0; number() widens an integer to a double but refuses a bool.
TEST(ChannelCodec, ReadersTestTheKindExactly) {
  EXPECT_FALSE(Value(1).as_bool().has_value());
  EXPECT_FALSE(Value("true").as_bool().has_value());
  EXPECT_FALSE(Value(1.0).integer().has_value());
  EXPECT_EQ(Value(std::int32_t{7}).integer(), 7);
  EXPECT_EQ(Value(std::int64_t{1} << 40).integer(), std::int64_t{1} << 40);
  EXPECT_EQ(Value(5).number(), 5.0);
  EXPECT_FALSE(Value(true).number().has_value());
  EXPECT_EQ(Value(5).as_text(), nullptr);
  // Value::integer picks the kind by size: 70000 fits an int32, while 2^33 = 8589934592 is above
  // 2147483647 and becomes an int64.
  EXPECT_EQ(Value::integer(70000).kind(), ValueKind::int32);
  EXPECT_EQ(Value::integer(std::int64_t{1} << 33).kind(), ValueKind::int64);
}

TEST(ChannelCodec, CallsAndRepliesRoundTrip) {
  MethodCall call{"configure", ValueMap{{"receiveDirectory", Value("/tmp/r")},
                                        {"listenerPort", Value(53317)}}};
  auto bytes = encode_call(call);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(decode_call(*bytes), call);

  MethodCall bare{"consumeOpenPaths", Value()};
  EXPECT_EQ(decode_call(*encode_call(bare)), bare);

  // Covers each reply alternative, including an error whose message is absent and whose details
  // are null, which must stay distinct from an error carrying both.
  const std::vector<MethodReply> replies = {
      ReplySuccess{},
      ReplySuccess{ValueList{Value("a"), Value("b")}},
      ReplyError{"invalid_directory", std::nullopt, Value()},
      ReplyError{"x", std::string("a message"), ValueMap{{"n", Value(1)}}},
      ReplyNotImplemented{},
  };
  for (const auto& reply : replies) {
    auto encoded = encode_reply(reply);
    ASSERT_TRUE(encoded);
    auto decoded = decode_reply(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().code();
    EXPECT_EQ(*decoded, reply);
  }
  EXPECT_EQ(decode_reply(not_implemented_reply()), MethodReply(ReplyNotImplemented{}));
}

TEST(ChannelCodec, EncodingRefusesWhatDecodingWould) {
  auto deep = encode_value(nest(kMaxDepth + 1, false));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ChannelErrorKind::too_deep);
  // 0xC3 opens a two-byte sequence whose second byte never comes. Below, 0xFF can occur nowhere in
  // UTF-8, and ED A0 80 spells the surrogate U+D800; together they check text, map keys and method
  // names.
  auto bad_text = encode_value(Value(std::string("\xC3")));
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().kind, ChannelErrorKind::invalid_utf8);
  auto bad_key = encode_value(Value(ValueMap{{"\xFF", Value()}}));
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().kind, ChannelErrorKind::invalid_utf8);
  auto bad_method = encode_call(MethodCall{"\xED\xA0\x80", Value()});
  ASSERT_FALSE(bad_method);
  EXPECT_EQ(bad_method.error().code(), "channel.invalid_utf8");
}

Bytes b(std::initializer_list<int> bytes) {
  Bytes out;
  for (int x : bytes) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// The first argument is taken by value, so the caller's buffer stays as it was and the extended
// copy is returned.
Bytes cat(Bytes a, const Bytes& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Writes five bytes per level: list tag 7 and a four-byte little-endian count, 1 for the outer
// lists and 0 for the innermost. Depth 2 gives 7 1 0 0 0 7 0 0 0 0. Built by hand because
// encode_value refuses anything past the limit.
Bytes deep_list_bytes(std::size_t depth) {
  Bytes out;
  for (std::size_t i = 1; i < depth; ++i) out = cat(out, b({7, 1, 0, 0, 0}));
  return cat(out, b({7, 0, 0, 0, 0}));
}

// Selects which of the three decoders a table row is fed to.
enum class As { value, call, reply };

struct Malformed {
  const char* name;
  As as;
  Bytes bytes;
  ChannelErrorKind kind;
  // Counted from the first byte of the whole message, envelope included, not from the nested
  // value.
  std::uint64_t offset;
};

TEST(ChannelCodec, MalformedInputIsRefusedNeverTrusted) {
  // Offsets name the start of the field at fault, not the byte where reading stopped: an int32 cut
  // short reports 1, just after its tag, and bad UTF-8 reports the text's count. In the duplicate
  // key row, tag and map count take 5 bytes, the first key 5 and its null value 1, so the second
  // key starts at 11. In the too-deep rows each permitted list takes 5 bytes, so the refused tag
  // sits at 5 * kMaxDepth, plus 6 when a one-letter method precedes it.
  const std::vector<Malformed> cases = {
      {"empty value", As::value, {}, ChannelErrorKind::truncated, 0},
      {"int32 cut short", As::value, b({3, 1, 2}), ChannelErrorKind::truncated, 1},
      {"int64 cut short", As::value, b({4, 1, 2, 3, 4, 5, 6, 7}), ChannelErrorKind::truncated, 1},
      {"double cut short", As::value, b({5, 0}), ChannelErrorKind::truncated, 1},
      {"count cut short", As::value, b({6, 1, 0}), ChannelErrorKind::truncated, 1},
      {"list item cut short", As::value, b({7, 1, 0, 0, 0, 3, 1}), ChannelErrorKind::truncated, 6},
      {"list of one with nothing left", As::value, b({7, 1, 0, 0, 0}), ChannelErrorKind::count_too_large, 1},
      {"unknown tag", As::value, b({9}), ChannelErrorKind::unknown_tag, 0},
      {"unknown tag inside a list", As::value, b({7, 1, 0, 0, 0, 0xFF}), ChannelErrorKind::unknown_tag, 5},
      {"text count beyond the rest", As::value, b({6, 4, 0, 0, 0, 'a', 'b', 'c'}), ChannelErrorKind::count_too_large, 1},
      {"list count beyond the rest", As::value, b({7, 0xFF, 0xFF, 0xFF, 0xFF, 0}), ChannelErrorKind::count_too_large, 1},
      {"map count beyond the rest", As::value, b({8, 2, 0, 0, 0, 0}), ChannelErrorKind::count_too_large, 1},
      {"overlong UTF-8", As::value, b({6, 2, 0, 0, 0, 0xC0, 0x80}), ChannelErrorKind::invalid_utf8, 1},
      {"UTF-16 surrogate", As::value, b({6, 3, 0, 0, 0, 0xED, 0xA0, 0x80}), ChannelErrorKind::invalid_utf8, 1},
      {"above U+10FFFF", As::value, b({6, 4, 0, 0, 0, 0xF4, 0x90, 0x80, 0x80}), ChannelErrorKind::invalid_utf8, 1},
      {"invalid map key", As::value, b({8, 1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0}), ChannelErrorKind::invalid_utf8, 5},
      {"duplicate map key", As::value,
       b({8, 2, 0, 0, 0, 1, 0, 0, 0, 'k', 0, 1, 0, 0, 0, 'k', 2}), ChannelErrorKind::duplicate_key, 11},
      {"65 nested lists", As::value, deep_list_bytes(kMaxDepth + 1), ChannelErrorKind::too_deep, 5 * kMaxDepth},
      {"trailing byte", As::value, b({0, 0}), ChannelErrorKind::trailing_bytes, 1},
      {"call without a text method", As::call, b({3, 0, 0, 0, 0, 0}), ChannelErrorKind::invalid_envelope, 0},
      {"call without arguments", As::call, b({6, 1, 0, 0, 0, 'x'}), ChannelErrorKind::truncated, 6},
      {"call with trailing bytes", As::call, b({6, 1, 0, 0, 0, 'x', 0, 0}), ChannelErrorKind::trailing_bytes, 7},
      {"call 65 deep", As::call, cat(b({6, 1, 0, 0, 0, 'x'}), deep_list_bytes(kMaxDepth + 1)), ChannelErrorKind::too_deep, 6 + 5 * kMaxDepth},
      {"empty reply", As::reply, {}, ChannelErrorKind::truncated, 0},
      {"unknown reply kind", As::reply, b({3}), ChannelErrorKind::invalid_envelope, 0},
      {"error reply with a number code", As::reply, b({1, 3, 1, 0, 0, 0, 0, 0}), ChannelErrorKind::invalid_envelope, 1},
      {"error reply with a bool message", As::reply, b({1, 6, 0, 0, 0, 0, 2, 0}), ChannelErrorKind::invalid_envelope, 6},
      {"error reply without details", As::reply, b({1, 6, 0, 0, 0, 0, 0}), ChannelErrorKind::truncated, 7},
      {"not implemented with a body", As::reply, b({2, 0}), ChannelErrorKind::trailing_bytes, 1},
      {"success without a value", As::reply, b({0}), ChannelErrorKind::truncated, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when a decoder accepts the bytes, which the assertion after the switch turns
    // into a failure. The error is copied out because each result lives only inside its if
    // statement.
    std::optional<ChannelError> error;
    switch (c.as) {
      case As::value:
        if (auto r = decode_value(c.bytes); !r) error = r.error();
        break;
      case As::call:
        if (auto r = decode_call(c.bytes); !r) error = r.error();
        break;
      case As::reply:
        if (auto r = decode_reply(c.bytes); !r) error = r.error();
        break;
    }
    // ASSERT leaves the whole test, so rows after a wrongly accepted one are not run; a wrong kind
    // or offset is only recorded and the loop goes on.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, c.kind) << error->code();
    ASSERT_NE(error->get<MalformedAt>(), nullptr);
    EXPECT_EQ(error->get<MalformedAt>()->offset, c.offset);
  }
}

// The accepting side of the limit: one list more is refused in the table above. Starting from
// handmade bytes checks the decoder without relying on the encoder.
TEST(ChannelCodec, ExactlyTheDepthLimitDecodes) {
  auto ok = decode_value(deep_list_bytes(kMaxDepth));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, nest(kMaxDepth, false));
}

}  // namespace
}  // namespace tarnuvo::ui
