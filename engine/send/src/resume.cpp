/*
 * Works out what is left to send when a transfer resumes, and how far each file had got. The
 * receiver's map is first tied to this session and manifest, then turned into gaps per local file,
 * and those plans can then be reduced to restored progress. Plans point into the caller's `files`
 * vector, so it must outlive them and not reallocate.
 */
#include "tarnuvo/send/resume.hpp"

#include <algorithm>
#include <string>

namespace tarnuvo::send {

Result<std::vector<ResumeFilePlan>, SendError> check_resume_map(const std::array<std::uint8_t, 16>& session_id,
                                                                const std::array<std::uint8_t, 32>& manifest_digest,
                                                                const std::vector<ManifestRecord>& files,
                                                                protocol::ResumeMap map) {
  // Size is compared first because received bytes can have any length, and std::equal would
  // otherwise read past the end of the local array.
  const auto equal = [](const protocol::Bytes& received, const auto& local) {
    return received.size() == local.size() && std::equal(received.begin(), received.end(), local.begin());
  };
  if (!equal(map.transfer_session_id, session_id) || !equal(map.manifest_digest, manifest_digest))
    return fail(SendError::code_only("resume.identity_mismatch"));
  if (map.files.size() != files.size()) return fail(SendError::code_only("resume.file_mismatch"));
  ReceiverResumeMap receiver;
  for (auto& file : map.files) {
    // An id that is not 16 bytes names no local file.
    if (file.file_id.size() != 16) return fail(SendError::code_only("resume.file_mismatch"));
    FileId id{};
    std::copy(file.file_id.begin(), file.file_id.end(), id.begin());
    ReceiverFileMap entry{file.size, {}};
    entry.verified_ranges.reserve(file.verified_ranges.size());
    for (const auto& range : file.verified_ranges) entry.verified_ranges.push_back({range.start_offset, range.end_offset});
    // A repeated id is refused: with the counts equal, it would leave some local file without an
    // entry.
    if (!receiver.emplace(id, std::move(entry)).second) return fail(SendError::code_only("resume.file_mismatch"));
  }
  std::vector<ResumeSource> sources;
  sources.reserve(files.size());
  for (const ManifestRecord& file : files) {
    ResumeSource source;
    source.relative_path = file.relative_path;
    source.size = file.size;
    source.file_id = file.file_id;
    sources.push_back(std::move(source));
  }
  auto gaps = runtime::missing_ranges_from_resume_map(sources, receiver);
  if (!gaps) return fail(SendError::code_only(std::string(gaps.error().code())));
  std::vector<ResumeFilePlan> plans;
  plans.reserve(files.size());
  // Gaps are matched to files by position, which relies on `sources` having been built in the
  // order of `files`.
  for (std::size_t i = 0; i < files.size(); ++i) {
    ResumeFilePlan plan{&files[i], {}};
    plan.pending_ranges.reserve((*gaps)[i].missing.size());
    for (const ByteSpan& gap : (*gaps)[i].missing) plan.pending_ranges.push_back({gap.start, gap.end});
    plans.push_back(std::move(plan));
  }
  return plans;
}

std::vector<runtime::DetailRestoreFile> detail_restore_files(const std::vector<ResumeFilePlan>& plans) {
  std::vector<runtime::DetailRestoreFile> restored;
  restored.reserve(plans.size());
  for (const ResumeFilePlan& plan : plans) {
    // Directories get no entry, so results match plans by file id, not by index.
    if (!plan.file || plan.file->is_directory) continue;
    std::uint64_t pending = 0;
    for (const PendingRange& range : plan.pending_ranges) {
      const std::uint64_t length = range.end > range.start ? range.end - range.start : 0;
      // The sum sticks at UINT64_MAX instead of wrapping to a small pending count.
      pending = length > UINT64_MAX - pending ? UINT64_MAX : pending + length;
    }
    const std::uint64_t size = plan.file->size;
    // With size 100 and 30 pending, 70 bytes count as done; pending above the size gives 0, not an
    // underflow. An empty file with nothing pending is complete.
    restored.push_back({plan.file->file_id, size - std::min(size, pending), pending == 0});
  }
  return restored;
}

}  // namespace tarnuvo::send
