// The manifest digest, the plan's bitmap, the reservation sum and the failure
// kinds of the replies.
#include <gtest/gtest.h>

#include "receive_fixture.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/protocol/manifest_digest.hpp"
#include "tarnuvo/receive/manifest.hpp"
#include "tarnuvo/receive/reply.hpp"
#include "tarnuvo/receive/session.hpp"

namespace tarnuvo::receive::testing {
namespace {

// Checks the manifest and reply helpers with hand-built entries, plans and offers. The digest is
// compared with one taken over bytes that a Python script lays out, so python3 must be available.
// The plan tests share one path: entries and a PlanMap go through skipped_entries_bitmap, which
// also sets the complete flags that detail_files_of_plan later reports as finished. The
// reservation test keeps its state in one EngineContext, so the order of its calls matters. The
// last tests map error codes to failure kinds and derive an offer's send type.
protocol::FileEntry entry(std::uint8_t n, std::string path, std::uint64_t size,
                          protocol::FileEntryType type = protocol::FileEntryType::file) {
  protocol::FileEntry e;
  const FileId id = file_id(n);
  e.file_id.assign(id.begin(), id.end());
  e.relative_path = std::move(path);
  e.size = size;
  e.type = type;
  return e;
}

// The digest equals b3sum over the manifest's bytes as a separate program
// lays them out from the rules.
TEST(ManifestDigestTest, EqualsB3sumOfTheBytesBuiltIndependently) {
  TempDir dir;
  std::vector<protocol::FileEntry> entries = {entry(1, "Folder", 0, protocol::FileEntryType::directory),
                                              entry(2, "Folder/ä b.txt", 1234567890123ull),
                                              entry(3, "Folder/x", 0)};
  // Only the third entry has a content hash, so the layout is covered both with and without one.
  entries[2].content_hash = protocol::Bytes(32, 0xAB);
  const fs::path bytes = dir / "manifest.bin";
  const std::string script =
      "import struct,sys\n"
      "out=b'tarnuvo-manifest-v1\\x00'\n"
      "fid=lambda n: bytes([0x5A]*15+[n])\n"
      "for n,path,size,h in [(1,'Folder',0,b''),(2,'Folder/\\u00e4 b.txt',1234567890123,b''),(3,'Folder/x',0,bytes([0xAB]*32))]:\n"
      "  out+=fid(n)+path.encode('utf-8')+b'\\x00'+struct.pack('>Q',size)+h\n"
      "open(sys.argv[1],'wb').write(out)\n";
  write_file(dir / "build.py", script);
  auto built = tarnuvo::testing::run_command("python3 " + tarnuvo::testing::shell_quote((dir / "build.py").string()) +
                                             " " + tarnuvo::testing::shell_quote(bytes.string()));
  // A failed script would leave no usable file to hash, so the test stops here and prints its
  // output.
  ASSERT_EQ(built.exit_code, 0) << built.output;
  const auto digest = protocol::compute_manifest_digest(entries);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(to_hex(*digest), b3sum(bytes));

  // Times, type and mode stay out; a content hash does not.
  auto changed = entries;
  changed[1].modified_time_ms = 99;
  changed[1].unix_mode = 0644;
  // The third entry becomes a directory but keeps its hash, and the digest stays equal: the hash
  // is included because it is present, whatever the type.
  changed[2].type = protocol::FileEntryType::directory;
  EXPECT_EQ(protocol::compute_manifest_digest(changed), digest);
  changed[1].content_hash = protocol::Bytes(32, 1);
  EXPECT_NE(protocol::compute_manifest_digest(changed), digest);

  auto bad_id = entries;
  // Ids must be exactly 16 bytes and content hashes 32. One byte less gives an error for the field
  // concerned instead of a digest.
  bad_id[0].file_id.pop_back();
  EXPECT_EQ(protocol::compute_manifest_digest(bad_id).error(), protocol::ManifestDigestFault::invalid_file_id);
  auto bad_hash = entries;
  bad_hash[2].content_hash->pop_back();
  EXPECT_EQ(protocol::compute_manifest_digest(bad_hash).error(), protocol::ManifestDigestFault::invalid_content_hash);
}

// Bit i of the plan marks entry i when it is a skipped file with content;
// the marked files are complete.
TEST(ReceivePlanTest, BitmapMarksSkippedFilesWithContent) {
  std::vector<protocol::FileEntry> entries;
  PlanMap plan;
  for (std::uint8_t n = 0; n < 9; ++n) {
    const bool directory = n == 2;
    entries.push_back(entry(n, "f" + std::to_string(n), directory ? 0 : (n == 5 ? 0 : 10),
                            directory ? protocol::FileEntryType::directory : protocol::FileEntryType::file));
    // Directories have no row in the plan but still use up a bit position, so entry 8 stays at bit
    // 8.
    if (directory) continue;
    PlannedFile f;
    f.file_id = file_id(n);
    f.size = entries.back().size;
    f.skip = n == 1 || n == 5 || n == 8;  // 5 is empty
    plan.emplace(f.file_id, f);
  }
  // Nine entries need two bytes, lowest bit first. Entry 1 sets bit 1 of the first byte, 0x02;
  // entry 8 sets bit 0 of the second, 0x01. Entry 5 is skipped but empty, so its bit stays clear.
  EXPECT_EQ(skipped_entries_bitmap(entries, plan), (protocol::Bytes{0x02, 0x01}));
  EXPECT_TRUE(plan.at(file_id(1)).complete);
  EXPECT_TRUE(plan.at(file_id(8)).complete);
  // Skip alone does not make a file complete; the empty file keeps its flag unset, just like entry
  // 0, which is not skipped at all.
  EXPECT_FALSE(plan.at(file_id(5)).complete);
  EXPECT_FALSE(plan.at(file_id(0)).complete);
}

TEST(ReceivePlanTest, DetailFilesFollowTheManifestWithWhatThePlanHolds) {
  std::vector<protocol::FileEntry> entries = {entry(1, "Album", 0, protocol::FileEntryType::directory),
                                              entry(2, "Album/held.jpg", 40), entry(3, "Album/reopened.jpg", 90),
                                              entry(4, "new.txt", 10)};
  PlanMap plan;
  for (std::uint8_t n = 2; n <= 4; ++n) {
    PlannedFile f;
    f.file_id = file_id(n);
    // Ids start at 1 and indexes at 0, hence n - 1. The loop starts at 2 because entry 1 is the
    // directory.
    f.size = entries[n - 1].size;
    plan.emplace(f.file_id, f);
  }
  plan.at(file_id(2)).skip = true;
  (void)skipped_entries_bitmap(entries, plan);  // marks the held file complete
  plan.at(file_id(3)).open_mode = OpenMode::reopen;
  // A reopened file reports its checkpoint as progress: 32 of 90 bytes done, not finished.
  plan.at(file_id(3)).checkpoint_offset = 32;

  const auto files = detail_files_of_plan(entries, plan);
  ASSERT_EQ(files.size(), 4u);
  struct Expected {
    std::string path;
    std::uint64_t size;
    bool directory;
    std::uint64_t done;
    bool finished;
  };
  const std::vector<Expected> expected = {{"Album", 0, true, 0, false},
                                          {"Album/held.jpg", 40, false, 0, true},
                                          {"Album/reopened.jpg", 90, false, 32, false},
                                          {"new.txt", 10, false, 0, false}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(files[i].relative_path, expected[i].path);
    EXPECT_EQ(files[i].size, expected[i].size);
    EXPECT_EQ(files[i].is_directory, expected[i].directory);
    EXPECT_EQ(files[i].done, expected[i].done);
    EXPECT_EQ(files[i].finished, expected[i].finished);
    if (!expected[i].directory) {
      EXPECT_EQ(files[i].file_id, file_id(static_cast<std::uint8_t>(i + 1)));
    }
  }
}

TEST(ReservationTest, NeedsAllReservationsTheOfferAndHeadroomWithoutOverflow) {
  EXPECT_EQ(bytes_needed(0, 0), kReserveHeadroom);
  EXPECT_EQ(bytes_needed(5, 7), 12 + kReserveHeadroom);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // The sum may reach the largest 64-bit value exactly. One byte more would wrap around to a small
  // number and let an impossible offer pass, so the result is empty instead.
  EXPECT_EQ(bytes_needed(max - kReserveHeadroom, 0), max);
  EXPECT_FALSE(bytes_needed(max - kReserveHeadroom, 1));
  // Here the first two amounts overflow on their own, before the headroom is added.
  EXPECT_FALSE(bytes_needed(max, 1));

  state::EngineContextSetup setup;
  auto context = std::make_shared<state::EngineContext>(std::move(setup));
  connections::SessionId a{}, b{};
  a.fill(1);
  b.fill(2);
  // Free bytes exactly covering the need pass; one fewer do not.
  EXPECT_EQ(reserve_receive_space(*context, a, 100, 100 + kReserveHeadroom), Reservation::taken);
  // Even with the largest possible free space, a session that already holds a reservation is told
  // so and gets no second one.
  EXPECT_EQ(reserve_receive_space(*context, a, 1, max), Reservation::duplicate);
  // Session a still holds 100, so b needs 100 + 50 plus the headroom, and 149 falls one byte
  // short. The refusal records nothing for b, since the same request with 150 is then taken.
  EXPECT_EQ(reserve_receive_space(*context, b, 50, 149 + kReserveHeadroom), Reservation::disk_full);
  {
    // The holder gives up b's reservation when it leaves the scope. Otherwise the call after the
    // block would return duplicate instead of taken.
    ReceiveReservation held(context, b);
    EXPECT_EQ(reserve_receive_space(*context, b, 50, 150 + kReserveHeadroom), Reservation::taken);
  }
  EXPECT_EQ(reserve_receive_space(*context, b, 50, 150 + kReserveHeadroom), Reservation::taken);
}

TEST(FailureKindTest, RepliesAndRejectionsMapTheirCodes) {
  using protocol::ErrorCode;
  // The same code can map differently depending on whether it answers a running transfer or
  // rejects an offer. For example, file.permission_denied becomes destination_unavailable in a
  // reply but offer_rejected in a rejection.
  struct Case {
    const char* code;
    FailureKind reply;
    FailureKind rejection;
  };
  // The entries manifest and manifestx.count guard the prefix match: only codes with the dot, such
  // as manifest.digest_mismatch, count as manifest errors. Unknown and empty codes fall back to
  // other_error in replies and offer_rejected in rejections.
  const std::vector<Case> cases = {
      {"file.disk_full", {ErrorCode::disk_full, true}, {ErrorCode::disk_full, true}},
      {"file.permission_denied", {ErrorCode::destination_unavailable, true}, {ErrorCode::offer_rejected, true}},
      {"file.destination_unavailable", {ErrorCode::destination_unavailable, true},
       {ErrorCode::destination_unavailable, true}},
      {"file.chunk_digest_mismatch", {ErrorCode::digest_mismatch, false}, {ErrorCode::offer_rejected, true}},
      {"file.final_digest_mismatch", {ErrorCode::digest_mismatch, false}, {ErrorCode::offer_rejected, true}},
      {"manifest.digest_mismatch", {ErrorCode::invalid_request, false}, {ErrorCode::offer_rejected, true}},
      {"manifest", {ErrorCode::other_error, true}, {ErrorCode::offer_rejected, true}},
      {"manifestx.count", {ErrorCode::other_error, true}, {ErrorCode::offer_rejected, true}},
      {"file.unsafe_path", {ErrorCode::invalid_request, false}, {ErrorCode::offer_rejected, true}},
      {"file.destination_exists", {ErrorCode::other_error, false}, {ErrorCode::offer_rejected, true}},
      {"session.unexpected_chunk", {ErrorCode::other_error, true}, {ErrorCode::offer_rejected, true}},
      {"", {ErrorCode::other_error, true}, {ErrorCode::offer_rejected, true}},
      {"identity.device_blocked", {ErrorCode::other_error, true}, {ErrorCode::blocked, false}},
      {"clipboard.peer_unsupported", {ErrorCode::other_error, true}, {ErrorCode::unsupported_capability, false}},
      {"transfer.offer_too_large", {ErrorCode::other_error, true}, {ErrorCode::offer_rejected, false}},
      {"transfer.duplicate_offer", {ErrorCode::other_error, true}, {ErrorCode::offer_rejected, false}},
      {"transfer.offer_rejected", {ErrorCode::other_error, true}, {ErrorCode::offer_rejected, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(failure_kind(c.code), c.reply);
    EXPECT_EQ(rejection_kind(c.code), c.rejection);
    const auto detail = failure_detail(c.code);
    // The code itself serves as the message key, and the optional fields stay unset.
    EXPECT_EQ(detail.message_key, c.code);
    EXPECT_FALSE(detail.related_message_id || detail.file_id || detail.range_offset);
  }
}

TEST(SendTypeTest, OwnBelowFiveElseFromTheKind) {
  protocol::TransferOffer offer;
  EXPECT_EQ(derived_send_type(offer), 1);
  offer.is_text = true;
  EXPECT_EQ(derived_send_type(offer), 3);
  // Text is still set here, so the clipboard flag wins over it.
  offer.is_clipboard = true;
  EXPECT_EQ(derived_send_type(offer), 4);
  // An explicit type of 2 overrides both flags. A value of 5 is outside the accepted range, so the
  // flags decide again and give 4.
  offer.send_type = 2;
  EXPECT_EQ(derived_send_type(offer), 2);
  offer.send_type = 5;
  EXPECT_EQ(derived_send_type(offer), 4);
}

}  // namespace
}  // namespace tarnuvo::receive::testing
