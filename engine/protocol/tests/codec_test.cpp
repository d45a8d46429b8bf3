// Body codec, control frames and protocol error codes.
#include <gtest/gtest.h>

#include <set>

#include "samples.hpp"
#include "tarnuvo/protocol/protocol.hpp"

namespace tarnuvo::protocol {
namespace {

using namespace testing;
using Path = std::vector<std::pair<std::string_view, std::string_view>>;

// Checks the wire format byte by byte, from message bodies up to length-prefixed control frames
// and the error codes both report. Bodies are built from sample envelopes or assembled by hand
// with `concat`, `length_delimited` and `nested_groups`, then passed to `decode_envelope` directly
// or inside a frame to `decode_control_frame`. A frame is a four-byte big-endian body length
// followed by the body, and a body may hold at most 1,048,576 bytes. Expected bytes follow the
// protobuf encoding: a key is the field number shifted left by three, combined with the wire type.
// The decoder is lenient about values, while encoding validates the envelope before it produces a
// frame.
TEST(Codec, EveryKindRoundTripsThroughAFrame) {
  for (std::uint32_t type = 1; type <= kMessageTypeCount; ++type) {
    SCOPED_TRACE(message_type_name(type));
    const Envelope original = sample_envelope(type);
    auto frame = encode_control_frame(original);
    ASSERT_TRUE(frame.has_value()) << frame.error().code();
    // The extra 4 bytes are the length prefix, which `encoded_length` leaves out because it
    // measures the body alone.
    EXPECT_EQ(frame->size(), encoded_length(original) + 4);
    auto decoded = decode_control_frame(*frame);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().code();
    EXPECT_EQ(*decoded, original);
  }
}

TEST(Codec, HeartbeatOfZeroIsAnEmptyPayloadWithATwoByteKey) {
  // With a zero timestamp the heartbeat writes no field at all, yet its payload key and a zero
  // length still appear, so the decoder can tell which message was sent.
  const auto body = body_of(wrap(RelayHeartbeat{0}));
  // 0x08 0x01 is field 1 with version 1. 0x12 and 0x1A are the keys of fields 2 and 3, each
  // followed by length 0x10 for a 16-byte identifier.
  std::vector<std::uint8_t> expected = {0x08, 0x01, 0x12, 0x10};
  expected.insert(expected.end(), 16, 0x01);
  expected.insert(expected.end(), {0x1A, 0x10});
  expected.insert(expected.end(), 16, 0x02);
  // 0x20 is field 4 holding message type 23. The bytes 0x82 0x02 decode to 2 + 2 * 128 = 258,
  // which is field 32 with wire type 2, and 0x00 is the empty payload's length.
  expected.insert(expected.end(), {0x20, 23, 0x82, 0x02, 0x00});
  EXPECT_EQ(body, expected);
}

TEST(Codec, PayloadKeysTakeOneOrTwoBytes) {
  struct Case {
    std::uint32_t type;
    std::vector<std::uint8_t> key;
  };
  // In these cases the payload field number is the message type plus 9. Type 6 gives field 15 and
  // key 15 * 8 + 2 = 122 (0x7A), the last that fits one byte; type 7 gives field 16 and key 130,
  // which needs the two bytes 0x82 0x01.
  for (const Case& c : {Case{1, {0x52}}, Case{6, {0x7A}}, Case{7, {0x82, 0x01}}, Case{23, {0x82, 0x02}}}) {
    Envelope e = sample_envelope(c.type);
    // Empty and zero envelope fields are left off the wire, so clearing all four makes the payload
    // key the first byte of the body.
    e.message_id.clear();
    e.session_id.clear();
    e.protocol_version = 0;
    e.message_type = 0;
    const auto body = body_of(e);
    ASSERT_GE(body.size(), c.key.size());
    EXPECT_TRUE(std::equal(c.key.begin(), c.key.end(), body.begin())) << c.type;
  }
}

TEST(Codec, ExplicitPresenceTravelsEvenWhenZeroOrEmpty) {
  Hello with_port = sample_hello();
  with_port.listen_port = 0;
  Hello without_port = sample_hello();
  const auto with_body = body_of(wrap(with_port));
  const auto without_body = body_of(wrap(without_port));
  // The two bytes are the port's key and its zero value. The difference stays at two only while
  // the payload's length prefix has the same width in both bodies.
  ASSERT_EQ(with_body.size(), without_body.size() + 2);
  EXPECT_EQ(with_body[with_body.size() - 2], 0x40);  // field 8, varint
  EXPECT_EQ(with_body.back(), 0x00);
  // An absent port and a port of 0 are different states, and the optional has to keep them apart
  // after decoding.
  EXPECT_EQ(std::get<Hello>(decode_envelope(with_body)->payload).listen_port, std::optional<std::uint32_t>(0));
  EXPECT_EQ(std::get<Hello>(decode_envelope(without_body)->payload).listen_port, std::nullopt);

  TransferOffer offer = sample_offer(1);
  offer.is_text = true;
  offer.text_preview = "";
  const auto offer_body = body_of(wrap(offer));
  // Key 0x32 is field 6 with wire type 2, and the zero after it is the length of the empty
  // preview.
  const std::vector<std::uint8_t> field6 = {0x32, 0x00};
  EXPECT_NE(std::search(offer_body.begin(), offer_body.end(), field6.begin(), field6.end()), offer_body.end());
  EXPECT_EQ(std::get<TransferOffer>(decode_envelope(offer_body)->payload).text_preview, std::optional<std::string>(""));

  // 0x72 is the payload key for field 14. An entry holding a default file still writes key 0x0A
  // with length 0, giving a payload of two bytes, whereas an entry holding nothing has payload
  // length 0.
  const auto entry_body = body_of(wrap(ManifestEntry{FileEntry{}}));
  EXPECT_EQ(std::vector<std::uint8_t>(entry_body.end() - 4, entry_body.end()), bytes({0x72, 0x02, 0x0A, 0x00}));
  const auto empty_entry = body_of(wrap(ManifestEntry{}));
  EXPECT_EQ(std::vector<std::uint8_t>(empty_entry.end() - 2, empty_entry.end()), bytes({0x72, 0x00}));
}

TEST(Codec, NegativeEnumerationTakesTenBytes) {
  ErrorDetail e;
  // A negative enumeration value is sign-extended to 64 bits before it is written. Seven bits per
  // byte make nine 0xFF bytes for 63 bits, and a final 0x01 carries the last one; with the key
  // 0x08 that is the 11-byte tail checked below.
  e.code = static_cast<ErrorCode>(-1);
  Envelope envelope = wrap(e);
  const auto body = body_of(envelope);
  const std::vector<std::uint8_t> tail = {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  EXPECT_EQ(std::vector<std::uint8_t>(body.end() - 11, body.end()), tail);
  auto decoded = decode_envelope(body);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::get<ErrorDetail>(decoded->payload).code, static_cast<ErrorCode>(-1));
}

// Builds a body from raw pieces.
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Appends the value's length as a varint and then the value to a copy of the key. For 200 bytes
// the loop pushes 0xC8 (the low seven bits plus the continuation bit), shifts the length to 1, and
// the final push adds 0x01.
std::vector<std::uint8_t> length_delimited(std::vector<std::uint8_t> key, const std::vector<std::uint8_t>& value) {
  std::size_t length = value.size();
  while (length >= 0x80) {
    key.push_back(static_cast<std::uint8_t>(length | 0x80));
    length >>= 7;
  }
  key.push_back(static_cast<std::uint8_t>(length));
  key.insert(key.end(), value.begin(), value.end());
  return key;
}

TEST(Codec, MergeRulesForRepeatedOccurrences) {
  Hello first = sample_hello();
  first.capabilities = {"a", "b"};
  first.display_name = "First";
  first.listen_port = 7;
  Hello second;
  second.capabilities = {"c"};
  second.display_name = "Second";
  const auto first_payload = body_of(wrap(first));
  // The heartbeat body ends in a two-byte key and a zero length, so dropping 3 bytes leaves the 40
  // bytes of envelope fields: 2 + 18 + 18 + 2. Hello and offer envelopes have a header of the same
  // size, because their message types also fit one varint byte.
  const auto header_size = body_of(wrap(RelayHeartbeat{0})).size() - 3;  // envelope fields 1..4
  std::vector<std::uint8_t> body(first_payload.begin(), first_payload.end());
  const auto second_body = body_of(wrap(second));
  // Only the payload field of the second body is appended, so the combined body has one header and
  // two occurrences of the same payload member.
  body.insert(body.end(), second_body.begin() + static_cast<long>(header_size), second_body.end());

  auto decoded = decode_envelope(body);
  ASSERT_TRUE(decoded.has_value());
  const auto& hello = std::get<Hello>(decoded->payload);
  // Repeated fields are appended across occurrences, while a singular field takes the last value
  // present on the wire. The second message has no port, so the first port of 7 survives.
  EXPECT_EQ(hello.capabilities, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(hello.display_name, "Second");
  EXPECT_EQ(hello.device_id, first.device_id);  // omitted by the second occurrence
  EXPECT_EQ(hello.listen_port, std::optional<std::uint32_t>(7));

  // Another member replaces the held one.
  const auto offer_body = body_of(wrap(sample_offer()));
  std::vector<std::uint8_t> mixed = first_payload;
  // The header still announces the hello's message type while the last payload is an offer.
  // `decode_envelope` accepts this, since it does not compare the type with the payload.
  mixed.insert(mixed.end(), offer_body.begin() + static_cast<long>(header_size), offer_body.end());
  auto replaced = decode_envelope(mixed);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->payload, Payload(sample_offer()));
}

TEST(Codec, LenientValueRules) {
  // Undefined field 9 (varint) before field 1 is skipped; so are fixed and
  // delimited undefined fields and a group.
  auto skipped = decode_envelope(concat({{0x48, 0x96, 0x01}, {0x49, 1, 2, 3, 4, 5, 6, 7, 8},
                                         {0x4D, 1, 2, 3, 4}, {0x4A, 0x02, 0xAA, 0xBB},
                                         {0x4B, 0x08, 0x01, 0x4C}, {0x08, 0x01}}));
  // The skipped keys 0x48, 0x49, 0x4D, 0x4A and 0x4B are all field 9, with wire types 0, 1, 5, 2
  // and 3. Each form has its own rule for finding its end, and a mistake in one would misread the
  // bytes that follow.
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->protocol_version, 1u);

  // uint32 keeps the low 32 bits: 4,294,967,297 reads as 1.
  auto wide = decode_envelope(bytes({0x20, 0x81, 0x80, 0x80, 0x80, 0x10}));
  ASSERT_TRUE(wide.has_value());
  // The five value bytes hold 1 in the first group and 16 in the fifth, so the number is 16 * 2^28
  // + 1 = 2^32 + 1, and the cut to 32 bits leaves 1.
  EXPECT_EQ(wide->message_type, 1u);

  // A ten-byte varint whose last byte is 1 is valid; bool is any non-zero.
  auto ten = decode_envelope(concat({length_delimited({0x82, 0x02}, {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                   0xFF, 0xFF, 0x01})}));
  ASSERT_TRUE(ten.has_value());
  // Nine bytes of 0xFF give 63 set bits and the tenth byte supplies bit 63, so the largest 64-bit
  // value is read without loss.
  EXPECT_EQ(std::get<RelayHeartbeat>(ten->payload).timestamp_ms, UINT64_MAX);
  auto truthy = decode_envelope(length_delimited({0xDA, 0x01}, {0x08, 0x05}));  // RelayRegisterAck accepted = 5
  ASSERT_TRUE(truthy.has_value());
  EXPECT_TRUE(std::get<RelayRegisterAck>(truthy->payload).accepted);

  // An enumeration outside its range decodes; validation rejects it later.
  auto odd = decode_envelope(length_delimited({0xB2, 0x01}, {0x08, 0x63}));  // auth_decision status 99
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(std::get<AuthDecision>(odd->payload).status, static_cast<AuthStatus>(99));
}

// Produces `depth` start keys followed by as many end keys, so the groups are properly closed and
// depth is the only thing that can make the decoder refuse them.
std::vector<std::uint8_t> nested_groups(int depth) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(depth), 0x4B);  // field 9, start group
  out.insert(out.end(), static_cast<std::size_t>(depth), 0x4C);          // field 9, end group
  return out;
}

TEST(Codec, MalformedBodiesReportCauseAndPath) {
  struct Case {
    const char* label;
    std::vector<std::uint8_t> body;
    DecodeCause cause;
    // Pairs of message and field, innermost first, with the envelope's own field last. The path is
    // empty when the failure cannot be tied to a known envelope field.
    Path path;
  };
  // Used alone when the decoder is inside the payload but the failure belongs to no known field of
  // the inner message, such as a bad key or an undefined field.
  const Path at_payload = {{"Envelope", "payload"}};
  // Causes depend on which limit is hit first. In {0x52, 0x01, 0x28, 0x05} the payload claims one
  // byte, its key; the value 0x05 exists in the input but lies past the payload, so the cause is
  // `delimited_length_exceeded`. A length that runs past the whole input gives `buffer_underflow`,
  // and input that ends where a key or varint is due gives `invalid_varint`, which is also how an
  // unclosed group is reported.
  const std::vector<Case> cases = {
      {"known field with the wrong wire type", {0x0A, 0x00}, DecodeCause::unexpected_wire_type,
       {{"Envelope", "protocol_version"}}},
      {"payload member as a varint", {0x50, 0x00}, DecodeCause::unexpected_wire_type, at_payload},
      {"field number 0", {0x00}, DecodeCause::invalid_field_number, {}},
      {"field number 0 inside the payload", {0x52, 0x01, 0x00}, DecodeCause::invalid_field_number, at_payload},
      {"stray end-group", {0x4C}, DecodeCause::unexpected_end_group, {}},
      {"end-group of another field", {0x4B, 0x54}, DecodeCause::unexpected_end_group, {}},
      {"group left open", {0x4B, 0x08, 0x01}, DecodeCause::invalid_varint, {}},
      {"101 nested groups", nested_groups(101), DecodeCause::recursion_limit_reached, {}},
      {"100 nested groups inside the payload", length_delimited({0x82, 0x02}, nested_groups(100)),
       DecodeCause::recursion_limit_reached, at_payload},
      {"invalid UTF-8 in a string", length_delimited({0x52}, {0x12, 0x01, 0xFF}), DecodeCause::invalid_utf8,
       {{"Hello", "display_name"}, {"Envelope", "payload"}}},
      {"surrogate in a string", length_delimited({0x52}, {0x12, 0x03, 0xED, 0xA0, 0x80}), DecodeCause::invalid_utf8,
       {{"Hello", "display_name"}, {"Envelope", "payload"}}},
      {"truncated key", {0x80}, DecodeCause::invalid_varint, {}},
      {"truncated value", {0x08, 0x80}, DecodeCause::invalid_varint, {{"Envelope", "protocol_version"}}},
      {"tenth varint byte above 1", {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       DecodeCause::invalid_varint, {{"Envelope", "protocol_version"}}},
      {"key above 2^32-1", {0x80, 0x80, 0x80, 0x80, 0x10}, DecodeCause::invalid_key_value, {}},
      {"wire type 6", {0x0E}, DecodeCause::invalid_wire_type_value, {}},
      {"wire type 7", {0x0F}, DecodeCause::invalid_wire_type_value, {}},
      {"bytes longer than the input", {0x12, 0x05, 0x01}, DecodeCause::buffer_underflow,
       {{"Envelope", "message_id"}}},
      {"skipped fixed64 cut short", {0x49, 0x00, 0x00}, DecodeCause::buffer_underflow, {}},
      {"skipped fixed32 cut short", {0x4D, 0x00}, DecodeCause::buffer_underflow, {}},
      {"payload longer than the input", {0x52, 0x05, 0x08}, DecodeCause::buffer_underflow, at_payload},
      {"nested field runs past its message", {0x52, 0x01, 0x28, 0x05}, DecodeCause::delimited_length_exceeded,
       at_payload},
      {"three levels deep",
       length_delimited({0x72}, length_delimited({0x0A}, {0x12, 0x01, 0xC0})), DecodeCause::invalid_utf8,
       {{"FileEntry", "relative_path"}, {"ManifestEntry", "entry"}, {"Envelope", "payload"}}},
      {"four levels deep",
       length_delimited({0xC2, 0x01}, length_delimited({0x1A}, length_delimited({0x1A}, {0x0A, 0x00}))),
       DecodeCause::unexpected_wire_type,
       {{"VerifiedRange", "start_offset"}, {"ResumeFileMap", "verified_ranges"}, {"ResumeMap", "files"},
        {"Envelope", "payload"}}},
      {"undefined field inside a nested message cut short", length_delimited({0x52}, {0x48}),
       DecodeCause::invalid_varint, at_payload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto decoded = decode_envelope(c.body);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().cause, c.cause);
    EXPECT_EQ(decoded.error().path, c.path);

    // The same body sent through the framing layer must yield the general decode code while
    // keeping the original cause and path as its detail, so callers lose nothing by decoding whole
    // frames.
    auto framed = decode_control_frame(frame_of_body(c.body));
    ASSERT_FALSE(framed.has_value());
    EXPECT_EQ(framed.error().code(), "protocol.decode_failed");
    ASSERT_NE(framed.error().get<DecodeFailure>(), nullptr);
    EXPECT_EQ(*framed.error().get<DecodeFailure>(), decoded.error());
  }
}

TEST(Codec, NestingJustWithinTheBudgetDecodes) {
  // The budget is 100 levels, and entering the payload message uses one of them. That is why 100
  // groups pass at the top level but only 99 inside the payload; one more in either place is the
  // `recursion_limit_reached` case of the malformed table.
  EXPECT_TRUE(decode_envelope(nested_groups(100)).has_value());
  EXPECT_TRUE(decode_envelope(length_delimited({0x82, 0x02}, nested_groups(99))).has_value());
}

TEST(Codec, WrongWireTypeNamesBothTypes) {
  // Key 0x0A is field 1 with wire type 2, but field 1 is a varint. The error keeps both types in
  // addition to the cause.
  auto decoded = decode_envelope(bytes({0x0A, 0x00}));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().actual_wire_type, WireType::length_delimited);
  EXPECT_EQ(decoded.error().expected_wire_type, WireType::varint);
}

TEST(Frame, EdgesOfTheFrame) {
  struct Case {
    const char* label;
    std::vector<std::uint8_t> frame;
    ProtocolError expected;
  };
  const std::vector<std::uint8_t> ten_bytes(10, 0);
  // The declared length and the real body size are separate arguments, so a case can make them
  // disagree. The body is filled with zero bytes.
  auto prefixed = [](std::uint32_t length, std::size_t body) {
    std::vector<std::uint8_t> f = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                   static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    f.resize(4 + body, 0);
    return f;
  };
  // The order of the checks shows in these results: a length over the limit is reported as too
  // large even when no body follows, so the limit comes before the comparison with the bytes at
  // hand. An empty body passes framing and decodes to version 0, which is then refused as
  // incompatible.
  const std::vector<Case> cases = {
      {"empty input", {}, ProtocolError::truncated_prefix(0)},
      {"three bytes", {0, 0, 0}, ProtocolError::truncated_prefix(3)},
      {"length above the limit, nothing behind", prefixed(1'048'577, 0),
       ProtocolError::frame_too_large(1'048'577, 1'048'576)},
      {"length above the limit, body behind", prefixed(1'048'577, 1'048'577),
       ProtocolError::frame_too_large(1'048'577, 1'048'576)},
      {"largest length", prefixed(0xFFFFFFFF, 2), ProtocolError::frame_too_large(0xFFFFFFFF, 1'048'576)},
      {"body one byte short", prefixed(10, 9), ProtocolError::truncated_body(10, 9)},
      {"body one byte long", prefixed(10, 11), ProtocolError::trailing_bytes(10, 11)},
      {"empty body", prefixed(0, 0), ProtocolError::incompatible_version(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto decoded = decode_control_frame(c.frame);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.expected);
  }
  // 1 MiB exactly passes the framing checks and reaches the decoder.
  auto largest = decode_control_frame(prefixed(1'048'576, 1'048'576));
  ASSERT_FALSE(largest.has_value());
  // The body is all zeros, and a first byte of 0x00 is a key with field number 0. Getting a decode
  // error instead of a size error proves that the limit itself is still allowed.
  EXPECT_EQ(largest.error().kind, ProtocolErrorKind::decode_failed);
  EXPECT_EQ(decode_control_frame(prefixed(0, 0)).error().code(), "protocol.incompatible_version");
  // A short prefix and a short body are different error kinds but share this one code.
  EXPECT_EQ(decode_control_frame(bytes({0, 0, 0})).error().code(), "protocol.truncated_frame");
}

// A valid ResumeQuery envelope whose body is exactly `target` bytes.
Envelope envelope_of_length(std::size_t target) {
  ResumeQuery q = sample_resume_query();
  q.files.clear();
  Envelope e = wrap(q);
  // A reference into the envelope's own payload, so each file added or removed below changes what
  // `encoded_length(e)` returns.
  auto& files = std::get<ResumeQuery>(e.payload).files;
  // The index is written low byte first into the identifier, which keeps the identifiers distinct.
  // A size of 1 takes one varint byte, so a file costs 2 bytes of key and length, 18 for the
  // identifier and 2 for the size.
  auto make_file = [](std::uint32_t index) {
    ResumeFile f;
    f.file_id = filled(16, 0);
    for (int i = 0; i < 4; ++i) f.file_id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (8 * i));
    f.size = 1;
    return f;
  };
  // Each file costs 22 bytes; the payload length prefix grows as it goes.
  const std::size_t estimate = (target - encoded_length(e)) / 22;
  // The target must be at least the length of the envelope without files, or the unsigned
  // subtraction behind the estimate wraps. The estimate can overshoot as the payload length prefix
  // widens, so the loops after it trim or add whole files.
  for (std::size_t i = 0; i < estimate; ++i) files.push_back(make_file(static_cast<std::uint32_t>(i)));
  while (encoded_length(e) > target) files.pop_back();
  while (encoded_length(e) + 22 <= target) files.push_back(make_file(static_cast<std::uint32_t>(files.size())));
  // At most 21 bytes are left here, because another 22-byte file would no longer fit.
  std::size_t rest = target - encoded_length(e);
  for (auto& f : files) {
    if (rest == 0) break;
    const std::size_t add = std::min<std::size_t>(rest, 9);
    // A value of 1 << (7 * add) needs add + 1 varint bytes in place of one, so the file grows by
    // exactly `add` bytes. Nine is the most one file can absorb, since 1 << 63 already fills ten
    // bytes. A rest of 21 is spread as 9, 9 and 3 over three files.
    f.size = std::uint64_t{1} << (7 * add);
    rest -= add;
  }
  return e;
}

TEST(Frame, EncodeLimitIsOneMebibyte) {
  const Envelope largest = envelope_of_length(1'048'576);
  ASSERT_EQ(encoded_length(largest), 1'048'576u);
  auto frame = encode_control_frame(largest);
  ASSERT_TRUE(frame.has_value()) << frame.error().code();
  EXPECT_EQ(frame->size(), 1'048'580u);
  // 1,048,576 is 0x00100000, which gives these four bytes with the highest first.
  EXPECT_EQ(std::vector<std::uint8_t>(frame->begin(), frame->begin() + 4), bytes({0x00, 0x10, 0x00, 0x00}));
  auto decoded = decode_control_frame(*frame);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, largest);

  const Envelope too_large = envelope_of_length(1'048'577);
  ASSERT_EQ(encoded_length(too_large), 1'048'577u);
  // One byte over the limit is refused on the sending side with the same error, carrying actual
  // length and limit, that the decoder gives for such a prefix.
  auto refused = encode_control_frame(too_large);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ProtocolError::frame_too_large(1'048'577, 1'048'576));
}

TEST(Frame, EncodingValidatesFirst) {
  Envelope bad = sample_envelope(7);
  // A zero length can be encoded without trouble, so only the validation step can stop it, and the
  // error must name the field and the rule it broke.
  std::get<ChunkHeader>(bad.payload).length = 0;
  auto refused = encode_control_frame(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ProtocolError::invalid_field("chunk_header.length", "must be within 1..=MAX_CHUNK_LEN"));

  // Text that is not UTF-8 would be refused by every peer's decoder.
  struct Case {
    std::function<Envelope()> make;
    std::string_view path;
  };
  // The samples cover bytes that never occur in UTF-8 (0xFF, 0xF8), an overlong form (0xC0 0x80)
  // and a surrogate (0xED 0xA0 0x80). Two sit in the second element of a list, so checking only
  // the first would not be enough. The expected path names the message that directly holds the
  // text, such as `file_entry`, and not the outer one.
  const std::vector<Case> cases = {
      {edited<Hello>([](Hello& h) { h.display_name = "\xFF"; }), "hello.display_name"},
      {edited<Hello>([](Hello& h) { h.required_capabilities = {"ok", "\xC0\x80"}; }), "hello.required_capabilities"},
      {edited<ManifestEntry>([](ManifestEntry& m) { m.entry->relative_path = "a/\xED\xA0\x80"; }),
       "file_entry.relative_path"},
      {edited<RelayPeerSync>([](RelayPeerSync& s) { s.peers[1].platform = "\xF8"; }), "relay_peer_info.platform"},
      {edited<TransferDecision>([](TransferDecision& d) { d.rejection = sample_error(); d.rejection->message_key = "x\xFF"; }),
       "error.message_key"},
  };
  for (const Case& c : cases) {
    auto result = encode_control_frame(c.make());
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error(), ProtocolError::invalid_field(c.path, "must be valid UTF-8"));
  }
}

TEST(Frame, BodyLengthPrefixIsBigEndian) {
  // Four different bytes make any mix-up in their order visible in the result.
  const std::array<std::uint8_t, 4> prefix = {0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(frame_body_length(prefix), 0x01020304u);
}

TEST(Errors, CodesAreStableAndDistinct) {
  const std::vector<std::pair<ProtocolErrorKind, std::string_view>> table = {
      {ProtocolErrorKind::truncated_frame_prefix, "protocol.truncated_frame"},
      {ProtocolErrorKind::frame_too_large, "protocol.frame_too_large"},
      {ProtocolErrorKind::truncated_frame_body, "protocol.truncated_frame"},
      {ProtocolErrorKind::trailing_frame_bytes, "protocol.trailing_frame_bytes"},
      {ProtocolErrorKind::decode_failed, "protocol.decode_failed"},
      {ProtocolErrorKind::encode_failed, "protocol.encode_failed"},
      {ProtocolErrorKind::incompatible_version, "protocol.incompatible_version"},
      {ProtocolErrorKind::unknown_message, "protocol.unknown_message"},
      {ProtocolErrorKind::missing_payload, "protocol.missing_payload"},
      {ProtocolErrorKind::message_type_mismatch, "protocol.message_type_mismatch"},
      {ProtocolErrorKind::invalid_field, "protocol.invalid_field"},
      {ProtocolErrorKind::unsupported_capability, "protocol.unsupported_capability"},
      {ProtocolErrorKind::invalid_state, "protocol.invalid_state"},
      {ProtocolErrorKind::manifest_mismatch, "protocol.manifest_mismatch"},
  };
  std::set<std::string_view> distinct;
  for (const auto& [kind, code] : table) {
    EXPECT_EQ(protocol_error_code(kind), code);
    distinct.insert(protocol_error_code(kind));
  }
  // The table has 14 kinds but 13 codes, because the truncated prefix and the truncated body share
  // `protocol.truncated_frame`.
  EXPECT_EQ(distinct.size(), 13u);
  // The code depends on the kind of error alone; the numbers carried with it must not change it.
  EXPECT_EQ(ProtocolError::frame_too_large(5, 1).code(), ProtocolError::frame_too_large(9'999'999, 1).code());
  EXPECT_EQ(ProtocolError::unsupported_capability("x").get<UnsupportedCapability>()->capability, "x");
}

}  // namespace
}  // namespace tarnuvo::protocol
