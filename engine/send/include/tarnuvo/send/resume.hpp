#pragma once
// What a resumed send still has to transmit: the receiver's resume map
// checked against the stored transfer, and the gaps between the ranges the
// receiver holds verified.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/protocol/messages.hpp"
#include "tarnuvo/send/error.hpp"
#include "tarnuvo/send/sources.hpp"

namespace tarnuvo::send {

// One file of a resumed send as the stored transfer describes it.
struct ResumeSource {
  std::string relative_path;
  // A file path, or a platform URI text ("content://...", "ios-scoped:v1:...").
  std::string source;
  bool is_platform_uri = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::array<std::uint8_t, 16> file_id{};
  std::optional<std::array<std::uint8_t, 32>> expected_hash;
  bool operator==(const ResumeSource&) const = default;
};

// A byte range [start, end).
using ByteSpan = PendingRange;

// The receiver's report for one file: its size and verified ranges as
// received (already checked sorted, disjoint and within the size).
struct ReceiverFileMap {
  std::uint64_t size = 0;
  std::vector<ByteSpan> verified_ranges;
};
using ReceiverResumeMap = std::map<std::array<std::uint8_t, 16>, ReceiverFileMap>;

struct SourceGaps {
  ResumeSource source;
  std::vector<ByteSpan> missing;
};

// Per source in order, the ranges still missing; "resume.file_mismatch" at
// the first source the receiver does not list or lists with another size.
Result<std::vector<SourceGaps>, SendError> missing_ranges_from_resume_map(const std::vector<ResumeSource>& sources,
                                                                          const ReceiverResumeMap& receiver);

struct ResumeFilePlan {
  const ManifestRecord* file = nullptr;  // into the caller's list
  std::vector<PendingRange> pending_ranges;
};

// Checks the map against the transfer (session id, manifest digest, file
// count, repeated ids; "resume.identity_mismatch" or "resume.file_mismatch")
// and gives each local file, in order, the ranges still to send.
Result<std::vector<ResumeFilePlan>, SendError> check_resume_map(const std::array<std::uint8_t, 16>& session_id,
                                                                const std::array<std::uint8_t, 32>& manifest_digest,
                                                                const std::vector<ManifestRecord>& files,
                                                                protocol::ResumeMap map);

}  // namespace tarnuvo::send
