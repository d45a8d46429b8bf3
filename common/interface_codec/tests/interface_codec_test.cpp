// The interface records against bytes written by Python's struct module
// (not by this encoder), and the reader's refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnuvo/interface_codec/snapshot_codec.hpp"

namespace tarnuvo::interface_codec {
namespace {

// Takes two digits at a time and knows no separators, so a long record may be split over several
// literals at any point. A lone digit at the end is dropped, and std::stoi throws where a pair
// does not start with a hex digit.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Picks the encode overload by the type of the value, so one helper serves each record here. The
// bytes are the bare record, with no status byte in front.
template <class T>
std::vector<std::uint8_t> encoded(const T& value) {
  WireWriter out;
  encode(out, value);
  return out.take();
}

// A default snapshot starts at discovery index 1, not 0. Setting loading, which is index 0, is
// what makes the empty record come out as zeros throughout.
DashboardSnapshot empty_snapshot() {
  DashboardSnapshot snapshot;
  snapshot.discovery_status = DiscoveryStatus::loading;
  return snapshot;
}

TEST(InterfaceCodec, EmptySnapshotAndDefaultRelayMatchStructGolden) {
  const auto snapshot = encoded(empty_snapshot());
  // 79 is 8 for the revision, 4 for the discovery status, 8 for two list counts, 12 for three text
  // lengths, 2 for the port, 24 for six list counts and 21 for the relay. A new field in the
  // snapshot changes this sum.
  EXPECT_EQ(snapshot.size(), 79u);
  EXPECT_EQ(snapshot, std::vector<std::uint8_t>(79, 0));

  WireWriter frame;
  // The zero byte stands in front of the relay by hand, so the 22 expected bytes are 1 + 21.
  frame.u8(0);
  encode(frame, DashboardRelaySnapshot{});
  EXPECT_EQ(frame.take(), from_hex("00000000000000000000000000000000000000000000"));

  DashboardRelaySnapshot relay;
  relay.fixed_port = 443;
  const auto relay_bytes = encoded(relay);
  ASSERT_GE(relay_bytes.size(), 4u);
  // Byte 0 is the enabled flag, so the comparison starts at byte 1: presence 01, then 443 = 0x01bb
  // with its low byte first, bb 01.
  EXPECT_EQ(std::vector<std::uint8_t>(relay_bytes.begin() + 1, relay_bytes.begin() + 4), from_hex("01bb01"));
}

TEST(InterfaceCodec, CommandResultEndsWithItsErrorPresence) {
  const auto plain = encoded(DashboardCommandResult{empty_snapshot(), std::nullopt});
  // The 79 bytes of the empty snapshot and one presence byte; an absent error writes no index
  // after it.
  ASSERT_EQ(plain.size(), 80u);
  EXPECT_EQ(plain.back(), 0);

  const auto refused = encoded(DashboardCommandResult{empty_snapshot(), DashboardErrorCode::peer_unavailable});
  ASSERT_EQ(refused.size(), 84u);
  // A present error adds its index as four bytes, hence 84 = 79 + 1 + 4. The tail reads 01 for
  // presence, then 01 00 00 00 for index 1.
  EXPECT_EQ(std::vector<std::uint8_t>(refused.end() - 5, refused.end()), from_hex("0101000000"));
}

TEST(InterfaceCodec, ArgumentRecordsDecodeFromStructGolden) {
  auto rule = decode_exactly<SetAutoReceiveRuleCommand>(from_hex("02000000616201"));
  ASSERT_TRUE(rule) << rule.error().message();
  EXPECT_EQ(*rule, (SetAutoReceiveRuleCommand{"ab", true}));
  EXPECT_EQ(encoded(*rule), from_hex("02000000616201"));

  // The peer id of 0x20 = 32 bytes comes first, then the item count 2. Each item is path, name, an
  // eight-byte size and three flag bytes for directory, text and clipboard; the content kind is
  // the single 04 at the end.
  const auto send_hex =
      "200000003031323334353637383961626364656630313233343536373839616263646566020000000b0000002f686f6d652f612e74787405"
      "000000612e747874d2040000000000000001000f0000006e61746976652d6469723a76313a37060000004f72646e6572ffffffffffffffff"
      "01000104";
  auto send = decode_exactly<StartSendCommand>(from_hex(send_hex));
  ASSERT_TRUE(send) << send.error().message();
  EXPECT_EQ(send->peer_id, "0123456789abcdef0123456789abcdef");
  ASSERT_EQ(send->items.size(), 2u);
  EXPECT_EQ(send->items[0].path, "/home/a.txt");
  EXPECT_EQ(send->items[0].name, "a.txt");
  EXPECT_EQ(send->items[0].size, 1234u);
  EXPECT_FALSE(send->items[0].is_directory);
  EXPECT_TRUE(send->items[0].is_text);
  EXPECT_EQ(send->items[1].path, "native-dir:v1:7");
  // Eight ff bytes must come back as the largest unsigned number, which a signed or narrower read
  // of the size would lose.
  EXPECT_EQ(send->items[1].size, ~std::uint64_t{0});
  EXPECT_TRUE(send->items[1].is_directory);
  EXPECT_TRUE(send->items[1].is_clipboard);
  EXPECT_EQ(send->content_kind, 4);
  // Encoding the decoded value again ties both directions to the same outside bytes, so an error
  // shared by encoder and decoder cannot cancel itself out.
  EXPECT_EQ(encoded(*send), from_hex(send_hex));

  // After the seven letters of the id come two indexes of four bytes, 2 for block and 3 for skip.
  auto incoming = decode_exactly<DecideIncomingCommand>(from_hex("070000006f666665722d310200000003000000"));
  ASSERT_TRUE(incoming);
  EXPECT_EQ(*incoming, (DecideIncomingCommand{"offer-1", DashboardIncomingAction::block, DashboardConflictPolicy::skip}));

  auto conflict = decode_exactly<DecideConflictCommand>(from_hex("0a000000636f6e666c6963742d3702000000"));
  ASSERT_TRUE(conflict);
  EXPECT_EQ(*conflict, (DecideConflictCommand{"conflict-7", DashboardConflictDecision::rename}));

  auto fallback = decode_exactly<AddFallbackConnectionCommand>(from_hex("120000003139322e3136382e312e32303a3533333137"));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->connection_text, "192.168.1.20:53317");

  // The name has length 6 for five letters, since lengths count UTF-8 bytes. Two addresses and one
  // further text follow, each list with its own count, and 1e 00 00 00 is the closing 30.
  const auto observation_hex =
      "0c000000696e73742e5f782e5f746370200000003030313132323333343435353636373738383939616162626363646465656666060000"
      "004bc3bc636865020000000e00000031302e302e302e323a35333331370f0000005b666538303a3a315d3a353333313701000000080000"
      "0072656c61792d76311e000000";
  auto observation = decode_exactly<NativeDiscoveryObservation>(from_hex(observation_hex));
  ASSERT_TRUE(observation) << observation.error().message();
  // The literal is broken after \xbc because a hex escape takes in each hex digit that follows,
  // and the c of "che" is one.
  EXPECT_EQ(*observation, (NativeDiscoveryObservation{"inst._x._tcp", "00112233445566778899aabbccddeeff",
                                                      "K\xc3\xbc" "che", {"10.0.0.2:53317", "[fe80::1]:53317"},
                                                      {"relay-v1"}, 30}));
}

TEST(InterfaceCodec, EngineRecordsEncodeToStructGolden) {
  EngineCommandEvent event{1, EngineCommandEventKind::last, "ping", "0.1.0", 1, 125};
  EXPECT_EQ(encoded(event), from_hex("01000000010000000400000070696e6705000000302e312e30010000007d000000"));

  // The peer address is left unset on purpose: its lone 00 sits between the code and the platform,
  // while the code next to it is present and carries 01 before its length.
  TransferDetailSnapshot detail;
  detail.transfer_id = "tr-1";
  detail.peer_code = "AB12";
  detail.peer_platform = "Linux";
  detail.peak_bytes_per_second = 9;
  detail.item_count = 1;
  detail.file_count = 3;
  detail.transferring_item_count = 1;
  // Neighbouring numbers differ, so swapped fields show in the bytes: 100 is 64, 40 is 28 and 7 is
  // 07, each in eight bytes. The child follows a presence byte after the status index 1.
  detail.items.push_back(TransferDetailItem{"dir", true, 3, 1, 100, 40, 7, 0, TransferDetailItemStatus::transferring,
                                            TransferActiveChild{"c.bin", 10, 4}});
  EXPECT_EQ(encoded(detail),
            from_hex("0400000074722d3101040000004142313200050000004c696e757809000000000000000100000000000000030000000000"
                     "00000000000000000000010000000000000000000000000000000100000003000000646972010300000000000000010000"
                     "00000000006400000000000000280000000000000007000000000000000000000000000000010000000105000000632e6269"
                     "6e0a00000000000000040000000000000000000000"));
}

TEST(InterfaceCodec, ReaderRefusesMalformedBytes) {
  struct Case {
    const char* name;
    std::string hex;
    WireDecodeKind kind;
  };
  // The record used here is a single text, so each row tests one rule of text reading. The first
  // announces 5 bytes and has 4, the fourth has two of the four length bytes, and the last is a
  // complete empty text with one byte too many.
  const std::vector<Case> cases = {
      {"text longer than the rest", "0500000061626364", WireDecodeKind::short_read},
      {"negative text length", "ffffffff", WireDecodeKind::negative_length},
      {"invalid UTF-8", "02000000c328", WireDecodeKind::invalid_utf8},
      {"text cut inside its length", "0200", WireDecodeKind::short_read},
      {"byte after the record", "0000000000", WireDecodeKind::trailing_bytes},
  };
  for (const auto& c : cases) {
    auto result = decode_exactly<AddFallbackConnectionCommand>(from_hex(c.hex));
    // The assertion has to stop the test here, because error() is read on the next line and a
    // decoded result has none.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
  }
  // The counterpart of the refusals: length 0 with nothing after it is a complete record.
  EXPECT_EQ(decode_exactly<AddFallbackConnectionCommand>(from_hex("00000000"))->connection_text, "");
}

TEST(InterfaceCodec, HugeListCountInShortBufferFailsAsShortRead) {
  // A peer id, then two billion items announced in a few bytes.
  auto result = decode_exactly<StartSendCommand>(from_hex("00000000ffffff7f00"));
  // The count is 0x7fffffff, still positive, so it must not fail as a negative length. Memory
  // reserved for that many items before reading them would be exhausted long before the short read
  // is found.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, WireDecodeKind::short_read);
}

TEST(InterfaceCodec, EnumerationsOutOfRangeNameThemselvesAndTheSignedIndex) {
  struct Case {
    const char* hex;
    const char* message;
  };
  const Case cases[] = {
      {"00000000" "03000000", "internal error: entered unreachable code: Invalid variant for DashboardConflictDecision: 3"},
  };
  for (const auto& c : cases) {
    auto result = decode_exactly<DecideConflictCommand>(from_hex(c.hex));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
  // The action is read and tested before the policy.
  const std::pair<const char*, const char*> incoming[] = {
      {"00000000" "02000000" "04000000",
       "internal error: entered unreachable code: Invalid variant for DashboardConflictPolicy: 4"},
      {"00000000" "03000000" "09000000",
       "internal error: entered unreachable code: Invalid variant for DashboardIncomingAction: 3"},
      {"00000000" "ffffffff" "00000000",
       "internal error: entered unreachable code: Invalid variant for DashboardIncomingAction: -1"},
  };
  // In the first row action 2 is valid, so policy 4 is reported. In the second both indexes are
  // out of range and the message names the action, which fixes the order of the checks. ffffffff
  // has to print as -1, not as 4294967295.
  for (const auto& [hex, message] : incoming) {
    auto result = decode_exactly<DecideIncomingCommand>(from_hex(hex));
    ASSERT_FALSE(result) << hex;
    EXPECT_EQ(result.error().message(), message);
  }
}

TEST(InterfaceCodec, NonZeroBooleanAndPresenceBytesCountAsTrue) {
  // An empty device id and then 02 as the flag; comparing the byte with 1 would turn this rule
  // off.
  auto rule = decode_exactly<SetAutoReceiveRuleCommand>(from_hex("0000000002"));
  ASSERT_TRUE(rule);
  EXPECT_TRUE(rule->enabled);
  const auto presence = from_hex("02");
  WireReader in(presence);
  EXPECT_TRUE(in.present());
}

TEST(InterfaceCodec, EmptySendSelectionDecodes) {
  // Nine bytes: an empty peer id, an item count of 0 and the content kind. The codec does not
  // demand a peer or an item.
  auto send = decode_exactly<StartSendCommand>(from_hex("000000000000000001"));
  ASSERT_TRUE(send);
  EXPECT_TRUE(send->items.empty());
  EXPECT_EQ(send->content_kind, 1);
}

TEST(InterfaceCodec, TaskWithAbsentOptionalsWritesSinglePresenceBytes) {
  TransferTask task;
  const auto bytes = encoded(task);
  // Fields 19 to 23: five optionals, each a lone 00 at the end.
  ASSERT_GE(bytes.size(), 5u);
  // The five are the conflict policy, error code, error message, failure report and symlink
  // summary. The text preview is optional too but stands earlier in the record, so it is not part
  // of this tail.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 5, bytes.end()), std::vector<std::uint8_t>(5, 0));
}

}  // namespace
}  // namespace tarnuvo::interface_codec
