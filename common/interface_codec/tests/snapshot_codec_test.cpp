/*
 * Checks the snapshot stream item, a zero status byte followed by the snapshot record, against
 * bytes that do not come from the encoder. One sample snapshot is encoded and compared with an
 * annotated hex fixture, which a small parser turns into bytes. A second reader, written from the
 * layout alone, then decodes both the fixture and the encoder's output and must give the sample
 * back field by field. Sample, fixture and reader therefore have to change together when the
 * record changes. The reader keeps one position that each read advances, so the order of its calls
 * is the order of the fields.
 */
#include "tarnuvo/interface_codec/snapshot_codec.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::interface_codec {
namespace {

// The annotated fixture as bytes: two-digit hex tokens, "quoted" texts as
// their UTF-8 bytes, "#" comments to the end of the line.
std::vector<std::uint8_t> read_annotated_hex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '#') {
      const auto end = text.find('\n', i);
      // Stops on the line break itself, which the next round skips as white space; a comment on
      // the last line ends the input.
      i = end == std::string::npos ? text.size() : end;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '"') {
      // The text runs to the next quote, with no escapes, so it cannot contain a quote. A # or a
      // space inside it is taken as text, because the whole stretch is consumed here.
      const auto end = text.find('"', i + 1);
      if (end == std::string::npos) throw std::runtime_error("unterminated text in the fixture");
      // Adds the letters alone. The fixture has to spell out the four length bytes in front of a
      // text itself, which keeps lengths under test.
      bytes.insert(bytes.end(), text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                   text.begin() + static_cast<std::ptrdiff_t>(end));
      i = end + 1;
    } else {
      // A token must end at white space or at the end of the input, so 0001 and 00# are refused.
      // Without this a slip in the fixture would be read as other bytes and blamed on the encoder.
      if (i + 1 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          (i + 2 < text.size() && !std::isspace(static_cast<unsigned char>(text[i + 2])))) {
        throw std::runtime_error("bad token at offset " + std::to_string(i));
      }
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
      i += 2;
    }
  }
  return bytes;
}

// Reads a stream item back by the record layout, independently of the
// encoder: every read checks that the bytes are there, and a count or an
// enumeration index out of range is refused.
class LayoutReader {
 public:
  // Keeps a view, not a copy, so the bytes must live until item() has returned.
  explicit LayoutReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Reads one whole item and can be called once per reader, since the position is not set back.
  // The statements follow the wire order and must not be rearranged.
  DashboardSnapshot item() {
    if (u8() != 0) throw std::runtime_error("status byte is not 0");
    DashboardSnapshot s;
    s.revision = u64();
    s.discovery_status = enumeration<DiscoveryStatus>(3);
    s.devices = list([&] { return device(); });
    s.auto_receive_rules = list([&] {
      DashboardAutoReceiveRule r;
      r.device_id = text();
      r.display_name = text();
      r.enabled = boolean();
      r.max_total_bytes = u64();
      r.max_entry_count = u64();
      return r;
    });
    s.receive_directory = text();
    s.local_display_name = text();
    s.local_device_id = text();
    s.listener_port = u16();
    s.blocked_devices = list([&] {
      DashboardBlockedDevice b;
      b.device_id = text();
      b.display_name = text();
      return b;
    });
    s.incoming_offers = list([&] { return offer(); });
    s.missed_offers = list([&] { return offer(); });
    s.conflict_requests = list([&] {
      ConflictRequest c;
      c.request_id = text();
      c.peer_platform = text();
      c.file_name = text();
      // Read as a plain number with no range check; the sample holds -1 here.
      c.kind = i32();
      return c;
    });
    s.transfer_tasks = list([&] { return task(); });
    s.diagnostic_lines = list([&] { return text(); });
    // The relay has no presence byte or length of its own: its fields follow the last diagnostic
    // line directly.
    s.relay.enabled = boolean();
    // Takes one byte when absent and three when present.
    s.relay.fixed_port = optional([&] { return u16(); });
    s.relay.port_conflict = boolean();
    s.relay.port = u16();
    s.relay.addresses = list([&] { return text(); });
    s.relay.online_clients = list([&] { return relay_client(); });
    s.relay.authorized_clients = list([&] { return relay_client(); });
    s.relay.saved_relays = list([&] {
      DashboardSavedRelay r;
      r.relay_id = text();
      r.name = text();
      r.addresses = list([&] { return text(); });
      r.connected = boolean();
      r.status = text();
      return r;
    });
    // Has to come last. A field missing from this reader would otherwise go unnoticed if it stood
    // at the end of the record.
    if (at_ != bytes_.size()) throw std::runtime_error(std::to_string(bytes_.size() - at_) + " bytes left over");
    return s;
  }

 private:
  // The bytes left are found by subtraction, which cannot wrap because the position never passes
  // the end. Each byte is widened to 64 bits before the shift, since shifting an int by 32 or more
  // is undefined. Example: 45 d0 gives 0x45 + (0xd0 << 8) = 53317.
  std::uint64_t little_endian(int width) {
    if (bytes_.size() - at_ < static_cast<std::size_t>(width)) throw std::runtime_error("cut short");
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value |= std::uint64_t{bytes_[at_++]} << (8 * i);
    return value;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(little_endian(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(little_endian(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little_endian(4)); }
  // Reinterprets the same four bytes as signed, so ff ff ff ff becomes -1 and the range checks can
  // refuse it.
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::uint64_t u64() { return little_endian(8); }
  // Stricter than the codec's own reader, which takes any non-zero byte as true: the encoder is
  // held to writing exactly 0 or 1. Presence bytes come through here as well.
  bool boolean() {
    const auto b = u8();
    if (b > 1) throw std::runtime_error("boolean byte " + std::to_string(b));
    return b == 1;
  }
  // Serves as text length and as list count. Each list element takes at least one byte, so a count
  // above the bytes left cannot be right, and refusing it also bounds what list() allocates.
  std::size_t count() {
    const auto n = i32();
    if (n < 0 || static_cast<std::size_t>(n) > bytes_.size() - at_) throw std::runtime_error("bad count");
    return static_cast<std::size_t>(n);
  }
  // count() has already checked that n bytes are there, so the copy cannot pass the end. The bytes
  // are taken as they are, with no UTF-8 check.
  std::string text() {
    const auto n = count();
    std::string out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                    bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return out;
  }
  // The last valid index is passed in and is itself allowed: with 3, the indexes 0 to 3 pass and 4
  // throws.
  template <class E>
  E enumeration(std::int32_t last) {
    const auto index = i32();
    if (index < 0 || index > last) throw std::runtime_error("enumeration index " + std::to_string(index));
    return static_cast<E>(index);
  }
  // The count is read before the first element, and the elements are then filled from front to
  // back. The callback must consume exactly one element, or the rest of the record is read out of
  // step.
  template <class F>
  std::vector<std::invoke_result_t<F&>> list(F read) {
    std::vector<std::invoke_result_t<F&>> out(count());
    for (auto& item : out) item = read();
    return out;
  }
  // The callback runs only when the presence byte is 1, so an absent value uses up no further
  // bytes.
  template <class F>
  std::optional<std::invoke_result_t<F&>> optional(F read) {
    std::optional<std::invoke_result_t<F&>> out;
    if (boolean()) out = read();
    return out;
  }
  // Two flags stand before the identity and one after it; the sample sets the first two
  // differently to catch a swap.
  DashboardDevice device() {
    DashboardDevice d;
    d.id = text();
    d.name = text();
    d.platform = text();
    d.addresses = list([&] { return text(); });
    d.reachable = boolean();
    d.verified = boolean();
    d.identity = text();
    d.auto_receive = boolean();
    d.relay_name = text();
    d.relay_capable = boolean();
    return d;
  }
  IncomingOffer offer() {
    IncomingOffer o;
    o.offer_id = text();
    o.peer_name = text();
    o.peer_device_id = text();
    o.file_count = u64();
    o.primary_file_name = text();
    o.total_size = u64();
    o.is_text = boolean();
    o.is_clipboard = boolean();
    // A single byte, unlike the enumerations, which take four.
    o.send_type = u8();
    o.text_preview = optional([&] { return text(); });
    return o;
  }
  TransferTask task() {
    TransferTask t;
    t.transfer_id = text();
    t.peer_name = text();
    t.peer_device_id = text();
    t.local_path = text();
    t.file_count = u64();
    t.skipped_file_count = u64();
    t.is_text = boolean();
    t.is_clipboard = boolean();
    t.send_type = u8();
    t.text_preview = optional([&] { return text(); });
    t.direction = enumeration<TransferDirection>(1);
    t.status = enumeration<TransferTaskStatus>(7);
    t.total_bytes = u64();
    t.verified_bytes = u64();
    t.transferred_bytes = u64();
    t.current_rate = u64();
    t.elapsed_millis = u64();
    t.average_rate = u64();
    // One byte when absent and five when present, the presence byte and then the index.
    t.conflict_policy = optional([&] { return enumeration<DashboardConflictPolicy>(3); });
    t.error_code = optional([&] { return text(); });
    t.error_message = optional([&] { return text(); });
    t.failure_report = optional([&] { return text(); });
    t.symlink_summary = optional([&] {
      SymlinkSummary l;
      l.packages = list([&] { return text(); });
      l.loose_links = list([&] { return text(); });
      l.omitted_count = u32();
      return l;
    });
    return t;
  }
  DashboardRelayClient relay_client() {
    DashboardRelayClient c;
    c.device_id = text();
    c.name = text();
    c.platform = text();
    c.online = boolean();
    return c;
  }

  // Not owned; the caller keeps the bytes alive.
  std::span<const std::uint8_t> bytes_;
  // Offset of the next unread byte. It moves only after a check that enough bytes are left, so it
  // stays at or below the size.
  std::size_t at_ = 0;
};

// Every record once, every optional present in one place and absent in
// another, neighbouring fields of one type with different values (so two
// swapped fields show), values whose bytes differ in each position (so a
// wrong width or byte order shows), and a text whose byte count is not its
// letter count.
DashboardSnapshot sample_snapshot() {
  const std::string buero = "B\xc3\xbcro";
  DashboardSnapshot s;
  s.revision = 0x0102030405060708;
  s.discovery_status = DiscoveryStatus::denied;
  s.devices = {{"d1", buero, "linux", {"10.0.0.2:4000", "::1"}, true, false, "ab", false, "", true}};
  // 4 << 30 is 2^32, one more than 32 bits can hold, so a limit cut to four bytes would arrive as
  // 0. The ull suffix keeps the shift itself from overflowing.
  s.auto_receive_rules = {{"d1", buero, true, 4ull << 30, 500}};
  s.receive_directory = "/home/a/In";
  s.local_display_name = "Me";
  s.local_device_id = "d0";
  s.listener_port = 53317;
  s.blocked_devices = {{"d9", "Gone"}};
  s.incoming_offers = {{"o1", buero, "d1", 3, "a.txt", 1000, false, true, 1, std::nullopt}};
  s.missed_offers = {{"o2", "P", "d2", 1, "", 5, true, false, 2, "hi"}};
  // The negative kind has to appear as ff ff ff ff.
  s.conflict_requests = {{"c1", "macos", "x.pdf", -1}};

  // Carries the error fields and the symlink summary but no text preview; the text task below is
  // the reverse, so each optional of a task is seen in both states.
  TransferTask failed;
  failed.transfer_id = "t1";
  failed.peer_name = buero;
  failed.peer_device_id = "d1";
  failed.local_path = "/home/a/In/x";
  failed.file_count = 2;
  failed.skipped_file_count = 1;
  failed.send_type = 0;
  failed.direction = TransferDirection::receive;
  failed.status = TransferTaskStatus::failed;
  failed.total_bytes = 4096;
  failed.verified_bytes = 1024;
  failed.transferred_bytes = 2048;
  failed.elapsed_millis = 1500;
  failed.average_rate = 700;
  failed.conflict_policy = DashboardConflictPolicy::rename;
  failed.error_code = "file.disk_full";
  failed.error_message = "write";
  failed.failure_report = "r";
  // Lists of one and two entries, so exchanging them shows, and then 7 as the omitted count in
  // four bytes.
  failed.symlink_summary = SymlinkSummary{{"p"}, {"l1", "l2"}, 7};
  TransferTask text;
  text.transfer_id = "t2";
  text.peer_name = "P";
  text.peer_device_id = "d2";
  text.file_count = 1;
  text.is_text = true;
  text.send_type = 2;
  text.text_preview = "hello";
  text.direction = TransferDirection::send;
  text.status = TransferTaskStatus::completed;
  // A finished transfer has equal byte counts, so these cannot reveal swapped fields; the failed
  // task has 4096, 1024 and 2048 for that.
  text.total_bytes = text.verified_bytes = text.transferred_bytes = 5;
  s.transfer_tasks = {failed, text};

  s.diagnostic_lines = {"#0001 a", ""};
  s.relay.enabled = true;
  s.relay.fixed_port = 4100;
  // Equal to the fixed port, and both are 0x1004, written 04 10. The fixed port is told apart by
  // the presence byte before it.
  s.relay.port = 4100;
  s.relay.addresses = {"192.168.1.5"};
  s.relay.online_clients = {{"d1", buero, "linux", true}};
  s.relay.authorized_clients = {{"d1", buero, "linux", true}, {"d3", "Q", "windows", false}};
  s.relay.saved_relays = {{"r1", "Home", {"h:1"}, true, "connected"}};
  return s;
}

// High half first, then the low half and a space, so 0xc3 becomes "c3 " and the output looks like
// the tokens of the fixture.
std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
    out += ' ';
  }
  return out;
}

// The first byte at which two encodings part, with some context around it.
std::string first_difference(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want) {
  // If one input is the beginning of the other, this ends at the shorter size, and the sizes in
  // the message then tell what happened.
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const std::size_t from = at < 8 ? 0 : at - 8;
  auto window = [&](const std::vector<std::uint8_t>& v) {
    // Shows up to 8 bytes before the difference and 8 from it on. For a difference at 20 that is
    // bytes 12 to 27, or fewer near either end.
    const std::size_t to = std::min(v.size(), at + 8);
    // The offset must lie within the span and the count is unsigned, so both are limited before
    // subspan is called.
    return hex_of(std::span(v).subspan(std::min(from, v.size()), to > from ? to - from : 0));
  };
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) + ", first difference at " +
         std::to_string(at) + "\n  encoded: " + window(got) + "\n  fixture: " + window(want);
}

TEST(SnapshotCodec, EncoderWritesTheHandWrittenBytes) {
  const auto golden =
      read_annotated_hex(tarnuvo::testing::read_file(std::string(TARNUVO_TEST_DATA_DIR) + "/snapshot_item.golden"));
  const auto encoded = encode_snapshot_item(sample_snapshot());
  // Compared as a truth value and not with EXPECT_EQ, which would print both vectors in full; the
  // message gives just the place where they part.
  EXPECT_TRUE(encoded == golden) << first_difference(encoded, golden);

  // An empty snapshot: the defaults, an absent fixed port, every list empty.
  const auto empty = read_annotated_hex(
      "00  00 00 00 00 00 00 00 00  01 00 00 00"        // status, revision, discovery ready
      "  00 00 00 00  00 00 00 00"                      // devices, rules
      "  00 00 00 00  00 00 00 00  00 00 00 00  00 00"  // folder, name, id, port
      "  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"  // six lists
      "  00 00 00  00 00"                                // relay: enabled, fixed port, conflict, port
      "  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00");  // relay lists
  // 80 bytes in all, the status byte and the 79 of the record. The discovery status is 1 here
  // because that is the default of the struct.
  const auto encoded_empty = encode_snapshot_item(DashboardSnapshot{});
  EXPECT_TRUE(encoded_empty == empty) << first_difference(encoded_empty, empty);
}

TEST(SnapshotCodec, LayoutReaderGivesBackEveryField) {
  const auto sample = sample_snapshot();
  const auto golden =
      read_annotated_hex(tarnuvo::testing::read_file(std::string(TARNUVO_TEST_DATA_DIR) + "/snapshot_item.golden"));
  // Reading the fixture as well shows that reader and fixture agree without the encoder, so a
  // failure in just one of the two rounds tells which side is wrong.
  for (const auto& [name, bytes] : {std::pair{"fixture", golden}, std::pair{"encoder", encode_snapshot_item(sample)}}) {
    SCOPED_TRACE(name);
    DashboardSnapshot read;
    // Stops the test on an exception, as the comparisons below would otherwise run on an empty
    // snapshot.
    ASSERT_NO_THROW(read = LayoutReader(bytes).item());
    EXPECT_EQ(read.revision, sample.revision);
    EXPECT_EQ(read.discovery_status, sample.discovery_status);
    EXPECT_EQ(read.devices, sample.devices);
    EXPECT_EQ(read.auto_receive_rules, sample.auto_receive_rules);
    EXPECT_EQ(read.receive_directory, sample.receive_directory);
    EXPECT_EQ(read.local_display_name, sample.local_display_name);
    EXPECT_EQ(read.local_device_id, sample.local_device_id);
    EXPECT_EQ(read.listener_port, sample.listener_port);
    EXPECT_EQ(read.blocked_devices, sample.blocked_devices);
    EXPECT_EQ(read.incoming_offers, sample.incoming_offers);
    EXPECT_EQ(read.missed_offers, sample.missed_offers);
    EXPECT_EQ(read.conflict_requests, sample.conflict_requests);
    // The sizes must match before the loop indexes both lists with one counter.
    ASSERT_EQ(read.transfer_tasks.size(), sample.transfer_tasks.size());
    for (std::size_t i = 0; i < read.transfer_tasks.size(); ++i) {
      EXPECT_EQ(read.transfer_tasks[i], sample.transfer_tasks[i]) << "task " << i;
    }
    EXPECT_EQ(read.diagnostic_lines, sample.diagnostic_lines);
    EXPECT_EQ(read.relay, sample.relay);
    EXPECT_EQ(read, sample);  // and nothing the checks above left out
  }
  // The reader is strict enough to notice a byte missing or left over.
  EXPECT_ANY_THROW(LayoutReader(std::span(golden).first(golden.size() - 1)).item());
  auto longer = golden;
  longer.push_back(0);
  // The record itself reads well here, and the check at the end of item() throws for the one byte
  // left.
  EXPECT_ANY_THROW(LayoutReader(longer).item());
}

}  // namespace
}  // namespace tarnuvo::interface_codec
