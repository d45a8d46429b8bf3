/*
 * Lists, for each source, the byte ranges the receiver has not verified. A file id the receiver
 * lacks, or one with another size, fails the whole call.
 */
#include "tarnuvo/runtime/resume_gaps.hpp"

namespace tarnuvo::runtime {

Result<std::vector<SourceGaps>, ResumeFileMismatch> missing_ranges_from_resume_map(
    const std::vector<ResumeSource>& sources, const ReceiverResumeMap& receiver) {
  std::vector<SourceGaps> out;
  out.reserve(sources.size());
  for (const ResumeSource& source : sources) {
    const auto it = receiver.find(source.file_id);
    if (it == receiver.end() || it->second.size != source.size) return fail(ResumeFileMismatch{source.file_id});
    SourceGaps gaps{source, {}};
    std::uint64_t cursor = 0;
    for (const ByteSpan& range : it->second.verified_ranges) {
      // Needs ranges sorted and not overlapping. For size 100 with 10-40 and 60-100 verified, the
      // gaps are 0-10 and 40-60.
      if (range.start > cursor) gaps.missing.push_back({cursor, range.start});
      cursor = range.end;
    }
    if (cursor < source.size) gaps.missing.push_back({cursor, source.size});
    out.push_back(std::move(gaps));
  }
  return out;
}

}  // namespace tarnuvo::runtime
