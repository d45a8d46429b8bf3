// The engine's answers as the interface process reads them: every record the
// encoder writes decodes back equal, at the edges of every field kind too,
// and every malformed answer is refused with its kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <functional>
#include <optional>
#include <limits>
#include <string>
#include <vector>

#include "tarnuvo/interface_codec/snapshot_codec.hpp"

namespace tarnuvo::interface_codec {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Gives the encoder's own bytes, so tests built on it prove that both directions agree, not that
// the layout is the agreed one.
template <class T>
Bytes wire_of(const T& value) {
  WireWriter out;
  encode(out, value);
  return out.take();
}

// A snapshot at the edges: the largest numbers, empty and multi-byte texts,
// every optional present somewhere and absent elsewhere, the last index of
// every enumeration; with `longest`, texts and lists as long as the engine
// ever makes them.
DashboardSnapshot edge_snapshot(bool longest) {
  DashboardSnapshot s;
  s.revision = kMaxU64;
  s.discovery_status = DiscoveryStatus::wireless_data_denied;
  // The first device is empty in each field and the second is filled, so a reader that loses its
  // place after empty texts fails on the second. The name mixes letters of one, two and four
  // bytes.
  s.devices = {{"", "", "", {}, false, false, "", false, "", false},
               {"d1", "K\xc3\xbc" "che \xf0\x9f\x93\xb7", "linux", {"10.0.0.2:53317", "[fe80::1]:1"}, true, true,
                std::string(64, 'a'), true, "relay", true}};
  // The two limits differ by one, so swapping them breaks equality even at the top of the range.
  s.auto_receive_rules = {{"d1", "K", true, kMaxU64, kMaxU64 - 1}, {"", "", false, 0, 0}};
  s.receive_directory = "/home/a/Downloads/Tarnuvo";
  s.local_display_name = "";
  s.local_device_id = std::string(32, 'f');
  s.listener_port = 65535;
  s.blocked_devices = {{"d9", ""}};
  // The first offer has a preview that is present but empty, the second has none. On the wire
  // these are 01 and a zero length against a single 00, and they must not decode to the same
  // value.
  s.incoming_offers = {{"o1", "P", "d1", kMaxU64, "a.txt", kMaxU64, true, true, 255, std::string()},
                       {"o2", "", "", 0, "", 0, false, false, 0, std::nullopt}};
  s.missed_offers = {{"o3", "Q", "d2", 1, "b", 2, false, true, 4, "hi"}};
  // The kind is a plain signed number and not a checked enumeration, so both ends of the 32-bit
  // range have to survive.
  s.conflict_requests = {{"c1", "macos", "x.pdf", std::numeric_limits<std::int32_t>::min()},
                         {"c2", "", "", std::numeric_limits<std::int32_t>::max()}};

  TransferTask full;
  full.transfer_id = "t1";
  full.peer_name = "P";
  full.peer_device_id = "d1";
  full.local_path = "/home/a/x";
  full.file_count = kMaxU64;
  full.skipped_file_count = kMaxU64;
  full.is_text = true;
  full.is_clipboard = true;
  full.send_type = 255;
  full.text_preview = "";
  full.direction = TransferDirection::receive;
  full.status = TransferTaskStatus::cancelled;
  full.total_bytes = kMaxU64;
  full.verified_bytes = kMaxU64 - 1;
  full.transferred_bytes = 1;
  full.current_rate = kMaxU64;
  full.elapsed_millis = kMaxU64;
  full.average_rate = kMaxU64;
  full.conflict_policy = DashboardConflictPolicy::skip;
  full.error_code = "file.disk_full";
  // The long form is for the one-pass round trip. The short form keeps three letters, because the
  // cut test decodes the record once for each of its bytes.
  full.error_message = std::string(longest ? 128 : 3, 'w');
  full.failure_report = std::string(longest ? 8192 : 3, 'r');
  // An empty text inside a list is still an element: the second list must come back with two
  // entries, not one.
  full.symlink_summary = SymlinkSummary{{"p.app"}, {"", "l2"}, kMaxU32};
  TransferTask bare;  // every optional absent
  bare.status = TransferTaskStatus::awaiting_acceptance;
  s.transfer_tasks = {full, bare};

  // Together with the empty line added below, this makes 1025 lines in the long form and 3 in the
  // short one.
  for (int i = 0; i < (longest ? 1024 : 2); ++i) s.diagnostic_lines.push_back("#" + std::to_string(i));
  s.diagnostic_lines.push_back("");
  s.relay.enabled = true;
  // Port 0 that is present is written 01 00 00, an absent port is 00. The sample without a fixed
  // port covers the other case.
  s.relay.fixed_port = 0;
  s.relay.port_conflict = true;
  s.relay.port = 65535;
  s.relay.addresses = {"192.168.1.5", ""};
  s.relay.online_clients = {{"d1", "", "linux", true}};
  s.relay.authorized_clients = {{"d1", "K", "linux", true}, {"d3", "Q", "windows", false}};
  s.relay.saved_relays = {{"r1", "Home", {"h:1"}, true, "connected"}, {"", "", {}, false, ""}};
  return s;
}

// The peer address stays absent here; the "empty transfer detail" sample sets it, so both forms
// are read.
TransferDetailSnapshot edge_detail(bool longest) {
  TransferDetailSnapshot d;
  d.transfer_id = "tr-1";
  d.peer_code = "----";
  d.peer_address = std::nullopt;
  d.peer_platform = "";
  d.peak_bytes_per_second = kMaxU64;
  d.item_count = kMaxU64;
  d.file_count = kMaxU64;
  d.completed_item_count = 1;
  d.transferring_item_count = 2;
  d.waiting_item_count = 3;
  // Three items are the fewest that reach each status through i % 3, and they also give items with
  // and without an active child.
  for (std::size_t i = 0; i < (longest ? kMaxDetailItems : 3); ++i) {
    TransferDetailItem item;
    item.name = "item-" + std::to_string(i);
    item.is_directory = i % 2 == 0;
    item.file_count = i;
    // Counting down from the maximum while its neighbour counts up gives each item its own pair of
    // values, so mixed-up items or fields show.
    item.completed_file_count = kMaxU64 - i;
    item.total_bytes = kMaxU64;
    item.transferred_bytes = i;
    item.bytes_per_second = i * 3;
    item.duration_ms = kMaxU64;
    item.status = static_cast<TransferDetailItemStatus>(i % 3);
    if (i % 2 == 0) item.active_child = TransferActiveChild{"c" + std::to_string(i), kMaxU64, i};
    d.items.push_back(std::move(item));
  }
  d.omitted_item_count = kMaxU32;
  return d;
}

// One record as encoded bytes with the decoder that reads them back; each
// case checks its own equality so that one table holds every record type.
struct Sample {
  std::string name;
  Bytes bytes;
  // Returns the decoder's refusal, but reports an unequal value as a test failure on the spot. A
  // caller that expects a refusal therefore looks only at the returned error.
  std::function<Result<void, WireDecodeError>(const Bytes&)> decode_and_compare;
};

// The record type is known here and then hidden behind std::function, which lets one vector hold
// all the samples. The lambda keeps its own copy of the value, since the parameter is gone when
// the sample is used.
template <class T>
Sample sample(std::string name, T value) {
  Bytes bytes = wire_of(value);
  return {std::move(name), std::move(bytes), [value](const Bytes& input) -> Result<void, WireDecodeError> {
            auto decoded = decode_exactly<T>(input);
            if (!decoded) return fail(decoded.error());
            EXPECT_TRUE(*decoded == value);
            return {};
          }};
}

std::vector<Sample> samples(bool longest) {
  DashboardCommandResult refused{edge_snapshot(longest), DashboardErrorCode::relay_unavailable};
  // This code has index 0, so its bytes are 01 and four zeros. A decoder that took index 0 for "no
  // error" would fail here.
  DashboardCommandResult first_code{DashboardSnapshot{}, DashboardErrorCode::unblock_unavailable};
  DashboardRelaySnapshot no_fixed_port;
  // A port follows the absent fixed port, so a decoder that read two bytes for the absent value
  // would be out of step and lose the 1.
  no_fixed_port.port = 1;
  TransferDetailSnapshot empty_detail;
  empty_detail.peer_address = "10.0.0.2:53317";
  return {
      sample("empty snapshot", DashboardSnapshot{}),
      sample("edge snapshot", edge_snapshot(longest)),
      sample("command result without error", DashboardCommandResult{edge_snapshot(longest), std::nullopt}),
      sample("command result with the last code", refused),
      sample("command result with the first code", first_code),
      sample("relay without fixed port", no_fixed_port),
      sample("edge transfer detail", edge_detail(longest)),
      sample("empty transfer detail", empty_detail),
      sample("fallback details", FallbackConnectionDetails{{"10.0.0.2:53317", "[::1]:2"}, "tarnuvo-link", kMaxU64}),
      sample("empty fallback details", FallbackConnectionDetails{}),
      sample("engine initialization", DashboardEngineInitialization{std::string(32, '0'), "K\xc3\xbc" "che", 65535}),
      sample("empty engine initialization", DashboardEngineInitialization{}),
      sample("engine config", DashboardEngineConfig{"/s", "/r", "Name", false, false}),
  };
}

TEST(ResultDecoders, EveryRecordDecodesToWhatTheEncoderWrote) {
  for (const auto& s : samples(true)) {
    SCOPED_TRACE(s.name);
    // The comparison with the original value happens inside this call; the check below covers only
    // whether decoding succeeded.
    auto decoded = s.decode_and_compare(s.bytes);
    EXPECT_TRUE(decoded) << decoded.error().message();
  }
}

TEST(ResultDecoders, EveryCutAndEveryExtraByteIsRefused) {
  // The short forms: every field kind at its edges, in fewer bytes.
  for (const auto& s : samples(false)) {
    SCOPED_TRACE(s.name);
    // Starts at 0, so empty input is tried too, and stops one byte before the full record, which
    // would decode.
    for (std::size_t length = 0; length < s.bytes.size(); ++length) {
      const Bytes cut(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(length));
      auto decoded = s.decode_and_compare(cut);
      ASSERT_FALSE(decoded) << "cut at " << length;
      // A cut inside a multi-byte letter must also be a short read: the announced length has to be
      // tested against the bytes left before the text is tested as UTF-8.
      ASSERT_EQ(decoded.error().kind, WireDecodeKind::short_read) << "cut at " << length;
    }
    Bytes longer = s.bytes;
    longer.push_back(0);
    auto decoded = s.decode_and_compare(longer);
    ASSERT_FALSE(decoded);
    // The error carries where the record ended and how much was given. For the relay without a
    // fixed port, a record of 21 bytes, that is 21 and 22.
    EXPECT_EQ(decoded.error(),
              (WireDecodeError{WireDecodeKind::trailing_bytes, EndMismatch{s.bytes.size(), s.bytes.size() + 1}}));
  }
}

TEST(ResultDecoders, EnumerationIndexesOutsideTheirValuesFailTheWholeRecord) {
  // A valid task goes first, so the bad one is met as the second element, after part of the list
  // has already been decoded.
  const auto with_task = [](TransferTask task) {
    DashboardSnapshot s;
    s.transfer_tasks = {TransferTask{}, std::move(task)};
    return wire_of(s);
  };
  TransferTask bad_status;
  // The encoder writes the cast index as it stands, which is how the invalid bytes are made. The
  // task indexes 8, 2 and 4 used here each lie one past the last valid value.
  bad_status.status = static_cast<TransferTaskStatus>(8);
  TransferTask bad_direction;
  bad_direction.direction = static_cast<TransferDirection>(2);
  TransferTask bad_policy;
  bad_policy.conflict_policy = static_cast<DashboardConflictPolicy>(4);
  Bytes negative_discovery = wire_of(DashboardSnapshot{});
  // The discovery status takes bytes 8 to 11, after the eight of the revision; four ff bytes are
  // -1.
  std::fill(negative_discovery.begin() + 8, negative_discovery.begin() + 12, 0xff);
  TransferDetailSnapshot bad_item;
  bad_item.items.resize(2);
  bad_item.items[1].status = static_cast<TransferDetailItemStatus>(3);

  // Results of different record types share only their error type. Reducing them to an optional
  // error lets one table hold them all, with nullopt meaning that the bytes were accepted.
  const auto refusal = [](auto decoded) -> std::optional<WireDecodeError> {
    if (decoded) return std::nullopt;
    return decoded.error();
  };
  const auto as_snapshot = [&](const Bytes& b) { return refusal(decode_exactly<DashboardSnapshot>(b)); };
  struct Case {
    std::string name;
    Bytes bytes;
    std::function<std::optional<WireDecodeError>(const Bytes&)> decode;
    InvalidVariant expected;
  };
  // The lambdas refer to refusal by reference, so the table must not outlive this test body.
  const std::vector<Case> cases = {
      {"task status 8", with_task(bad_status), as_snapshot, {"TransferTaskStatus", 8}},
      {"task direction 2", with_task(bad_direction), as_snapshot, {"TransferDirection", 2}},
      {"conflict policy 4", with_task(bad_policy), as_snapshot, {"DashboardConflictPolicy", 4}},
      {"discovery status -1", negative_discovery, as_snapshot, {"DiscoveryStatus", -1}},
      {"error code 22", wire_of(DashboardCommandResult{{}, static_cast<DashboardErrorCode>(22)}),
       [&](const Bytes& b) { return refusal(decode_exactly<DashboardCommandResult>(b)); },
       {"DashboardErrorCode", 22}},
      {"detail item status 3", wire_of(bad_item),
       [&](const Bytes& b) { return refusal(decode_exactly<TransferDetailSnapshot>(b)); },
       {"TransferDetailItemStatus", 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = c.decode(c.bytes);
    ASSERT_TRUE(error.has_value());
    // Compares the kind together with the enumeration's name and the signed index, so a refusal by
    // another enumeration does not pass.
    EXPECT_EQ(*error, (WireDecodeError{WireDecodeKind::invalid_variant, c.expected}));
  }
  // Relies on the task status row staying first in the table.
  EXPECT_EQ(as_snapshot(cases[0].bytes)->message(),
            "internal error: entered unreachable code: Invalid variant for TransferTaskStatus: 8");
}

TEST(ResultDecoders, CountsAndTextsPastTheEndAreRefused) {
  // A snapshot's head: revision, discovery status, then the device count.
  const auto head = [](std::int32_t devices) {
    WireWriter w;
    w.u64(1);
    w.i32(1);
    w.i32(devices);
    return w;
  };
  struct Case {
    std::string name;
    Bytes bytes;
    WireDecodeKind kind;
  };
  std::vector<Case> cases;
  // The record ends right after the count, so 2147483647 devices are announced and no byte of the
  // first is there.
  cases.push_back({"largest device count", head(0x7fffffff).take(), WireDecodeKind::short_read});
  cases.push_back({"negative device count", head(-1).take(), WireDecodeKind::negative_length});
  {
    auto w = head(1);
    w.i32(0x7fffffff);  // the first device's id claims two gigabytes
    w.u8('x');
    cases.push_back({"largest text length", w.take(), WireDecodeKind::short_read});
  }
  {
    auto w = head(1);
    w.i32(std::numeric_limits<std::int32_t>::min());
    cases.push_back({"most negative text length", w.take(), WireDecodeKind::negative_length});
  }
  {
    auto w = head(1);
    // The length 2 matches the two bytes, so length checks pass and the content decides: c3 opens
    // a two-byte letter, and 28 cannot continue it.
    w.i32(2);
    w.u8(0xc3);
    w.u8(0x28);
    cases.push_back({"invalid UTF-8 in a name", w.take(), WireDecodeKind::invalid_utf8});
  }
  {
    // Many announced tasks, each of which would be large in memory, in a
    // few bytes: every list of the snapshot before them empty.
    DashboardSnapshot s;
    Bytes bytes = wire_of(s);
    // The task count sits after revision (8), status (4), two lists (8),
    // three texts (12), the port (2) and four lists (16).
    const std::size_t at = 8 + 4 + 8 + 12 + 2 + 16;
    // Writes ff ff ff 7f, the largest positive count with its low byte first, at offset 50. Of the
    // 79 bytes only 25 remain after it, fewer than a single task needs.
    for (int i = 0; i < 4; ++i) bytes[at + i] = i == 3 ? 0x7f : 0xff;
    cases.push_back({"largest task count", bytes, WireDecodeKind::short_read});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_exactly<DashboardSnapshot>(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, c.kind);
  }

  // Detail items and fallback addresses, counted past the end.
  WireWriter detail;
  encode(detail, TransferDetailSnapshot{});
  Bytes detail_bytes = detail.take();
  // items' count: after the id (4), two absent optionals (2), platform (4), six u64 (48).
  detail_bytes[58] = 0xff;
  detail_bytes[59] = 0xff;
  auto detail_decoded = decode_exactly<TransferDetailSnapshot>(detail_bytes);
  ASSERT_FALSE(detail_decoded);
  EXPECT_EQ(detail_decoded.error().kind, WireDecodeKind::short_read);

  WireWriter fallback;
  fallback.i32(1000);
  // One complete empty address is there, so the list can begin, but nothing is left for the other
  // 999.
  fallback.i32(0);
  auto fallback_decoded = decode_exactly<FallbackConnectionDetails>(fallback.take());
  ASSERT_FALSE(fallback_decoded);
  EXPECT_EQ(fallback_decoded.error().kind, WireDecodeKind::short_read);
}

TEST(ResultDecoders, OptionalsAndBooleansFollowTheWireRules) {
  // Any non-zero presence or boolean byte is "yes", as the engine reads its own.
  WireWriter w;
  w.i32(0);   // id
  w.u8(7);    // is_directory
  // File count, completed file count, total bytes, transferred bytes, rate and duration.
  for (int i = 0; i < 6; ++i) w.u64(0);
  w.i32(2);   // completed
  // Only the highest bit is set, so a reader that tested the lowest bit would miss the child.
  w.u8(0x80); // an active child follows
  w.i32(1);
  w.u8('c');
  w.u64(kMaxU64);
  w.u64(0);
  auto item = decode_exactly<TransferDetailItem>(w.take());
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_TRUE(item->is_directory);
  EXPECT_EQ(item->status, TransferDetailItemStatus::completed);
  EXPECT_EQ(item->active_child, (TransferActiveChild{"c", kMaxU64, 0}));

  // A value decoded over an earlier one keeps nothing of it.
  const Bytes relay = wire_of(DashboardRelaySnapshot{});
  WireReader in(relay);
  DashboardRelaySnapshot reused;
  // Both fields are absent or empty in the bytes, so decode has to reset the port and clear the
  // list; skipping an absent field would leave 80 and "stale" behind.
  reused.fixed_port = 80;
  reused.addresses = {"stale"};
  decode(in, reused);
  // Must come after decode: it confirms that reading succeeded and used the whole record, and only
  // then does the comparison mean anything.
  ASSERT_TRUE(in.finish(relay.size()));
  EXPECT_EQ(reused, DashboardRelaySnapshot{});
}

}  // namespace
}  // namespace tarnuvo::interface_codec
