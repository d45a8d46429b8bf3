#pragma once
// What a resumed send still has to transmit: the gaps between the ranges the
// receiver reports verified, per source of the stored transfer.
#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/runtime/startup_recovery.hpp"

namespace tarnuvo::runtime {

// A byte range [start, end).
struct ByteSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteSpan&) const = default;
};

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

// A source the receiver does not list, or lists with another size.
struct ResumeFileMismatch {
  std::array<std::uint8_t, 16> file_id{};
  static constexpr std::string_view code() { return "resume.file_mismatch"; }
  bool operator==(const ResumeFileMismatch&) const = default;
};

// Per source in order, the ranges still missing; the first source the
// receiver does not list or lists with another size is a mismatch.
Result<std::vector<SourceGaps>, ResumeFileMismatch> missing_ranges_from_resume_map(
    const std::vector<ResumeSource>& sources, const ReceiverResumeMap& receiver);

}  // namespace tarnuvo::runtime
