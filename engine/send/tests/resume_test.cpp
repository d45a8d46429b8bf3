/*
 * Checks how a receiver's resume map is matched against the sender's own file records and turned
 * into the byte ranges still to send. The helpers build both sides from the same small file
 * numbers, so a record and a map entry made from one number carry the same id. One test follows
 * the gaps, one passes the accepted plans on to the detail tracker's restore list, and the last
 * alters one map at a time and expects a specific error code.
 */
#include "tarnuvo/send/resume.hpp"

#include <gtest/gtest.h>

#include "sizes.hpp"

namespace tarnuvo::send {
namespace {

using test_support::MiB;
const std::array<std::uint8_t, 16> kSession{1, 2, 3};
const std::array<std::uint8_t, 32> kDigest{9, 8, 7};

// The id comes from the same call that entry() uses, which is what lets a map entry find its
// record.
ManifestRecord file(std::uint8_t n, std::uint64_t size) {
  ManifestRecord record;
  record.relative_path = "f" + std::to_string(n);
  record.file_id = manifest_file_id(n);
  record.size = size;
  return record;
}

// Ranges are given as start and end with the end excluded. The third value follows from the end: 8
// MiB gives 3, 20 bytes gives 1.
protocol::ResumeFileMap entry(std::uint8_t n, std::uint64_t size, std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  const FileId id = manifest_file_id(n);
  protocol::ResumeFileMap map{protocol::Bytes(id.begin(), id.end()), size, {}};
  for (const auto& [start, end] : ranges) map.verified_ranges.push_back({start, end, end / (4 * MiB) + 1});
  return map;
}

// Session and digest match what the tests pass to check_resume_map, so a refusal comes from the
// files unless a test alters these two fields afterwards.
protocol::ResumeMap resume_map(std::vector<protocol::ResumeFileMap> files) {
  return protocol::ResumeMap{protocol::Bytes(kSession.begin(), kSession.end()),
                             protocol::Bytes(kDigest.begin(), kDigest.end()), std::move(files)};
}

TEST(CheckResumeMap, PendingRangesAreTheGapsOfWhatTheReceiverHolds) {
  // The plans point at these records, so the vector must outlive them and must not reallocate.
  const std::vector<ManifestRecord> files = {file(1, 10 * MiB), file(2, 10 * MiB), file(3, 10 * MiB), file(4, 0),
                                             file(5, 100)};
  // The entries run from file 5 down to file 1, so a result that kept the map's order would fail
  // below.
  auto plans = check_resume_map(kSession, kDigest, files,
                                resume_map({entry(5, 100, {{10, 20}, {50, 60}}), entry(4, 0, {}),
                                            entry(3, 10 * MiB, {}), entry(2, 10 * MiB, {{4 * MiB, 8 * MiB}}),
                                            entry(1, 10 * MiB, {{0, 10 * MiB}})}));
  ASSERT_TRUE(plans) << plans.error().code();
  ASSERT_EQ(plans->size(), 5u);
  // For file 5, holding 10 to 20 and 50 to 60 of 100 bytes leaves three gaps: before, between and
  // after.
  const std::vector<std::vector<PendingRange>> expected = {
      {},                                            // held whole
      {{0, 4 * MiB}, {8 * MiB, 10 * MiB}},           // one verified range in the middle
      {{0, 10 * MiB}},                               // nothing verified
      {},                                            // an empty file
      {{0, 10}, {20, 50}, {60, 100}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*plans)[i].file, &files[i]);  // in the order of the local files
    EXPECT_EQ((*plans)[i].pending_ranges, expected[i]);
  }
}

TEST(CheckResumeMap, DetailTrackerLearnsWhatTheReceiverHolds) {
  // The folder needs a map entry as well, since the map must name as many files as the sender has.
  ManifestRecord folder;
  folder.relative_path = "d";
  folder.is_directory = true;
  folder.file_id = manifest_file_id(9);
  const std::vector<ManifestRecord> files = {file(1, 10 * MiB), file(2, 10 * MiB), file(3, 10 * MiB), file(4, 0),
                                             file(5, 100), folder};
  auto plans = check_resume_map(kSession, kDigest, files,
                                resume_map({entry(5, 100, {{10, 20}, {50, 60}}), entry(4, 0, {}),
                                            entry(3, 10 * MiB, {}), entry(2, 10 * MiB, {{4 * MiB, 8 * MiB}}),
                                            entry(1, 10 * MiB, {{0, 10 * MiB}}), entry(9, 0, {})}));
  ASSERT_TRUE(plans) << plans.error().code();
  const auto restored = detail_restore_files(*plans);
  ASSERT_EQ(restored.size(), 5u);  // the folder is no file of the tracker
  // The done count is the sum of the verified ranges: file 5 has 10 + 10 = 20. Files 3 and 4 both
  // have 0 done, yet only the empty one is finished, so done alone cannot decide it.
  const std::vector<runtime::DetailRestoreFile> expected = {
      {manifest_file_id(1), 10 * MiB, true},  // held whole
      {manifest_file_id(2), 4 * MiB, false},  // the verified middle
      {manifest_file_id(3), 0, false},        // nothing held
      {manifest_file_id(4), 0, true},         // an empty file has nothing left to send
      {manifest_file_id(5), 20, false},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(restored[i].file_id, expected[i].file_id);
    EXPECT_EQ(restored[i].done, expected[i].done);
    EXPECT_EQ(restored[i].finished, expected[i].finished);
  }
}

TEST(CheckResumeMap, RefusesAMapOfAnotherTransferOrOtherFiles) {
  const std::vector<ManifestRecord> files = {file(1, 10), file(2, 20)};
  auto other_session = resume_map({entry(1, 10, {}), entry(2, 20, {})});
  other_session.transfer_session_id[0] ^= 1;
  auto short_session = resume_map({entry(1, 10, {})});  // also a file short: identity first
  short_session.transfer_session_id.pop_back();
  auto other_digest = resume_map({entry(1, 10, {}), entry(2, 20, {})});
  // Changing the last of the 32 bytes shows that the comparison reaches the digest's end.
  other_digest.manifest_digest[31] ^= 1;
  auto short_id = resume_map({entry(1, 10, {}), entry(2, 20, {})});
  short_id.files[1].file_id.pop_back();

  struct Case {
    const char* name;
    protocol::ResumeMap map;
    const char* code;
  };
  // Each file case isolates one rule. The repeated file keeps the count at two, so counting alone
  // would accept it, and the unknown file has the size of the one it replaces, so only its id is
  // wrong.
  const Case cases[] = {
      {"another session", other_session, "resume.identity_mismatch"},
      {"a short session id", short_session, "resume.identity_mismatch"},
      {"another digest", other_digest, "resume.identity_mismatch"},
      {"a file fewer", resume_map({entry(1, 10, {})}), "resume.file_mismatch"},
      {"a file more", resume_map({entry(1, 10, {}), entry(2, 20, {}), entry(3, 1, {})}), "resume.file_mismatch"},
      {"one file twice", resume_map({entry(1, 10, {}), entry(1, 10, {})}), "resume.file_mismatch"},
      {"an unknown file", resume_map({entry(1, 10, {}), entry(3, 20, {})}), "resume.file_mismatch"},
      {"another size", resume_map({entry(1, 10, {}), entry(2, 21, {})}), "resume.file_mismatch"},
      {"a short file id", short_id, "resume.file_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plans = check_resume_map(kSession, kDigest, files, c.map);
    // An accepted map ends the test here, because the next line reads an error that would not
    // exist.
    ASSERT_FALSE(plans);
    EXPECT_EQ(plans.error().code(), c.code);
  }
}

}  // namespace
}  // namespace tarnuvo::send
