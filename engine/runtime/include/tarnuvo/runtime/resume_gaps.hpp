#pragma once
// What a resumed send still has to transmit, and the release of the package
// folders a send staged for its files.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/runtime/startup_recovery.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace tarnuvo::runtime {

inline constexpr std::string_view kPackageStagingFolder = "outgoing-packages";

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

// Per source in order, the ranges still missing; "resume.file_mismatch" at
// the first source the receiver does not list or lists with another size.
Result<std::vector<SourceGaps>, std::string> missing_ranges_from_resume_map(const std::vector<ResumeSource>& sources,
                                                                            const ReceiverResumeMap& receiver);

// The canonical path of `folder` when it is a staged package folder: its
// canonical parent is the canonical staging folder of the support folder and
// its name is 32 hexadecimal digits.
std::optional<std::filesystem::path> outgoing_package_path(const std::filesystem::path& support,
                                                           const std::filesystem::path& folder);

// Removes a staged package folder; logs "SEND package_staging_remove_failed".
void remove_staged_package(const std::filesystem::path& support, const std::filesystem::path& folder);

// Removes the staged package folders the transfer's files lie in. Never fails.
void release_transfer_staged_packages(state::EngineContext& context, const storage::TransferId& transfer_id);

}  // namespace tarnuvo::runtime
