// The DNS message codec: round trips with compression, and every bound of
// the decoder against hand-made hostile packets.
#include <gtest/gtest.h>

#include "tarnuvo/discovery/dns_message.hpp"

namespace tarnuvo::discovery::dns {
namespace {

// Dereferences the parse result unchecked, so it is only for literals known to be valid names.
Name name(std::string_view text) { return *Name::parse(text); }

// Builds the 12-byte header with id 0 and both the authority and additional counts 0. Numbers go
// high byte first: 257 records become 1, 1 and flags 0x8400 become 0x84, 0.
std::vector<std::uint8_t> header(std::uint16_t qd, std::uint16_t an, std::uint16_t flags = 0) {
  auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v); };
  return {0, 0, hi(flags), lo(flags), hi(qd), lo(qd), hi(an), lo(an), 0, 0, 0, 0};
}

// Takes ints so that numbers and character literals mix in one list; each is narrowed to a byte.
void append(std::vector<std::uint8_t>& out, std::initializer_list<int> bytes) {
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
}

TEST(DnsName, TextFormEscapesAndComparesWithoutCase) {
  auto n = Name::parse("My\\.Desk._tarnuvo._tcp.local.");
  ASSERT_TRUE(n);
  // The escaped dot belongs to the first label; taken as a separator it would give five.
  EXPECT_EQ(n->labels.size(), 4u);
  EXPECT_EQ(n->labels[0], "My.Desk");
  EXPECT_EQ(n->text(), "My\\.Desk._tarnuvo._tcp.local.");
  // Differs in letter case and lacks the final dot, and neither makes it another name.
  EXPECT_TRUE(n->equals(name("my\\.desk._TARNUVO._tcp.local")));
  EXPECT_TRUE(n->ends_with(name("_tarnuvo._tcp.local.")));
  EXPECT_FALSE(Name::parse("a..b"));
  // One byte over the longest label DNS allows; the 63 on the next line just fits.
  EXPECT_FALSE(Name::parse(std::string(64, 'x') + ".local."));
  EXPECT_TRUE(Name::parse(std::string(63, 'x') + ".local."));
  // Each "abc." takes a length byte and three letters, so 64 of them and the closing root byte
  // make 64 * 4 + 1 = 257, over the DNS limit of 255.
  std::string long_name;
  for (int i = 0; i < 64; ++i) long_name += "abc.";  // 257 wire bytes
  EXPECT_FALSE(Name::parse(long_name));
}

TEST(DnsCodec, EveryRecordKindRoundTripsWithCompression) {
  Message m;
  m.id = 7;
  m.flags = 0x8400;
  m.questions.push_back(Question{name("_tarnuvo._tcp.local."), 12, kClassIn, true});
  auto instance = name("Desk-00112233-abcdef01._tarnuvo._tcp.local.");
  auto host = name("tarnuvo-001122334455.local.");
  m.answers.push_back(Record{name("_tarnuvo._tcp.local."), 12, kClassIn, false, 4500, instance});
  m.answers.push_back(Record{instance, 33, kClassIn, true, 120, Srv{0, 0, 40123, host}});
  // The empty last string checks that a zero-length entry survives the round trip and is not
  // dropped.
  m.answers.push_back(Record{instance, 16, kClassIn, true, 4500, TxtStrings{"v=1", "name=Desk", ""}});
  m.additionals.push_back(Record{host, 1, kClassIn, true, 120, Ipv4{192, 168, 1, 5}});
  m.additionals.push_back(Record{host, 28, kClassIn, true, 120, Ipv6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
  // Lists types 1 and 28, the two address records the host has above.
  m.additionals.push_back(Record{host, 47, kClassIn, true, 120, Nsec{host, {1, 28}}});
  // Type 99 has no structured form here, so its bytes must come back untouched.
  m.additionals.push_back(Record{host, 99, kClassIn, false, 5, RawData{{1, 2, 3}}});
  auto bytes = encode(m);
  ASSERT_TRUE(bytes);
  auto back = decode(*bytes);
  ASSERT_TRUE(back) << decode_error_text(back.error());
  EXPECT_EQ(*back, m);
  // "local." is written once in full for the names and once more for the
  // NSEC next name, which is never compressed.
  std::string text(bytes->begin(), bytes->end());
  std::size_t copies = 0;
  // The length byte in front makes this match a whole label as written on the wire. The hex escape
  // ends at the "l", which is not a hex digit. A compressed name ends in a two-byte pointer and
  // adds no match.
  for (auto at = text.find("\x05local"); at != std::string::npos; at = text.find("\x05local", at + 1)) ++copies;
  EXPECT_EQ(copies, 2u);
}

TEST(DnsCodec, HostilePacketsAreRefusedWithTheirReason) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
    DecodeError expected;
  };
  std::vector<Case> cases;
  cases.push_back({"short header", {0, 0, 0}, DecodeError::truncated});
  {
    // No question follows the header, so this reason is only reached if the count is checked
    // before any entry is read; otherwise the packet would be truncated.
    auto p = header(65, 0);
    cases.push_back({"65 questions", p, DecodeError::too_many_entries});
  }
  {
    auto p = header(0, 257);
    cases.push_back({"257 records", p, DecodeError::too_many_entries});
  }
  {
    auto p = header(1, 0);
    // The question starts right after the 12-byte header, so offset 12 is the pointer's own
    // position.
    append(p, {0xC0, 12, 0, 1, 0, 1});  // points at itself
    cases.push_back({"self pointer", p, DecodeError::bad_pointer});
  }
  {
    auto p = header(1, 0);
    append(p, {0xC0, 40, 0, 1, 0, 1});  // points forward
    cases.push_back({"forward pointer", p, DecodeError::bad_pointer});
  }
  {
    auto p = header(1, 0);
    // A length byte of 64 has the top bits 01, which is neither a plain label (00) nor a pointer
    // (11).
    append(p, {64});
    p.insert(p.end(), 64, 'a');
    append(p, {0, 0, 1, 0, 1});
    cases.push_back({"label of 64", p, DecodeError::bad_label});
  }
  {
    auto p = header(1, 0);
    // Every label is allowed on its own; the sum is what breaks the limit: 5 * 61 bytes and the
    // root byte make 306.
    for (int i = 0; i < 5; ++i) {
      append(p, {60});
      p.insert(p.end(), 60, 'a');
    }
    append(p, {0, 0, 1, 0, 1});
    cases.push_back({"name of 306", p, DecodeError::name_too_long});
  }
  {
    auto p = header(0, 1, 0x8400);
    // Root name, type 1, class 1, four bytes of TTL, then the data length 5, while an IPv4 address
    // takes exactly 4. The record cases below share this layout.
    append(p, {0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 5, 1, 2, 3, 4, 5});
    cases.push_back({"A of 5 bytes", p, DecodeError::bad_record_data});
  }
  {
    auto p = header(0, 1, 0x8400);
    append(p, {0, 0, 16, 0, 1, 0, 0, 0, 120, 0, 3, 5, 'a', 'b'});
    cases.push_back({"TXT string past rdata", p, DecodeError::bad_record_data});
  }
  {
    auto p = header(0, 1, 0x8400);
    // The data is one byte long, just the label's length. The "a" and the 0 lie behind it in the
    // packet, so a reader that minds only the packet's end would accept the name.
    append(p, {0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 1, 1, 'a', 0});
    cases.push_back({"PTR name past rdata", p, DecodeError::bad_record_data});
  }
  {
    auto p = header(0, 1, 0x8400);
    // The length 4 is right for an address but the packet ends after two bytes, hence truncated
    // and not bad_record_data.
    append(p, {0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 1, 2});
    cases.push_back({"rdata cut short", p, DecodeError::truncated});
  }
  {
    auto p = header(0, 0);
    p.push_back(0);
    cases.push_back({"trailing byte", p, DecodeError::trailing_bytes});
  }
  // The size has to be checked first: read as a message, these zeros are an empty header with
  // bytes left over, which would give trailing_bytes.
  cases.push_back({"too large", std::vector<std::uint8_t>(kMaxPacket + 1, 0), DecodeError::too_large});
  for (const auto& c : cases) {
    auto result = decode(c.packet);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
  }
}

TEST(DnsCodec, PointerChainsAreCappedAtSixteenHops) {
  // Questions whose names are pointers to the previous question's name:
  // question k's name is a pointer (2 bytes) followed by type and class.
  auto chain = [](int questions) {
    std::vector<std::uint8_t> p = header(static_cast<std::uint16_t>(questions), 0);
    std::size_t previous = p.size();
    // The only name spelled out: "x" at offset 12, 7 bytes with type and class. The next question
    // sits at 19 and points to 12, the one after at 25 and points to 19.
    p.insert(p.end(), {1, 'x', 0, 0, 1, 0, 1});
    for (int i = 1; i < questions; ++i) {
      std::size_t here = p.size();
      p.push_back(static_cast<std::uint8_t>(0xC0 | (previous >> 8)));
      p.push_back(static_cast<std::uint8_t>(previous & 0xFF));
      p.insert(p.end(), {0, 1, 0, 1});
      // The next pointer aims at this pointer and not at the first name, which makes each chain
      // one hop longer than the last.
      previous = here;
    }
    return p;
  };
  // 17 questions: the last name takes 16 hops; 18 would take 17.
  EXPECT_TRUE(decode(chain(17)));
  auto refused = decode(chain(18));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DecodeError::bad_pointer);
}

}  // namespace
}  // namespace tarnuvo::discovery::dns
