#pragma once
// What a resumed send still has to transmit: the receiver's resume map
// checked against the stored transfer, and the gaps between the ranges the
// receiver holds verified.
#include <array>
#include <cstdint>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/protocol/messages.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/runtime/resume_gaps.hpp"
#include "tarnuvo/send/error.hpp"
#include "tarnuvo/send/sources.hpp"

namespace tarnuvo::send {

// The stored transfer's files and the receiver's map as start-up recovery
// knows them (tarnuvo/runtime/resume_gaps.hpp).
using runtime::ByteSpan;
using runtime::ReceiverFileMap;
using runtime::ReceiverResumeMap;
using runtime::ResumeSource;
using runtime::SourceGaps;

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

// The checked map as the transfer's detail tracker takes it
// (`TransferDetailsSession::restore_progress`): each file that is not a
// folder, holding its size less the bytes still to send, finished when none
// are left.
std::vector<runtime::DetailRestoreFile> detail_restore_files(const std::vector<ResumeFilePlan>& plans);

}  // namespace tarnuvo::send
