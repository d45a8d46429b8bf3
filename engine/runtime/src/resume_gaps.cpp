#include "tarnuvo/runtime/resume_gaps.hpp"

#include <set>
#include <system_error>

#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/runtime/engine_database.hpp"

namespace tarnuvo::runtime {
namespace {

bool is_hex_name(const std::string& name) {
  if (name.size() != 32) return false;
  for (char c : name) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<SourceGaps>, std::string> missing_ranges_from_resume_map(const std::vector<ResumeSource>& sources,
                                                                            const ReceiverResumeMap& receiver) {
  std::vector<SourceGaps> out;
  out.reserve(sources.size());
  for (const ResumeSource& source : sources) {
    const auto it = receiver.find(source.file_id);
    if (it == receiver.end() || it->second.size != source.size) return fail(std::string("resume.file_mismatch"));
    SourceGaps gaps{source, {}};
    std::uint64_t cursor = 0;
    for (const ByteSpan& range : it->second.verified_ranges) {
      if (range.start > cursor) gaps.missing.push_back({cursor, range.start});
      cursor = range.end;
    }
    if (cursor < source.size) gaps.missing.push_back({cursor, source.size});
    out.push_back(std::move(gaps));
  }
  return out;
}

std::optional<std::filesystem::path> outgoing_package_path(const std::filesystem::path& support,
                                                           const std::filesystem::path& folder) {
  std::error_code ec;
  const auto staging = std::filesystem::canonical(support / kPackageStagingFolder, ec);
  if (ec) return std::nullopt;
  const auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return std::nullopt;
  if (canonical.parent_path() != staging) return std::nullopt;
  if (!is_hex_name(canonical.filename().string())) return std::nullopt;
  return canonical;
}

void remove_staged_package(const std::filesystem::path& support, const std::filesystem::path& folder) {
  if (!outgoing_package_path(support, folder)) return;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) state::log_engine_event_text("SEND package_staging_remove_failed");
}

void release_transfer_staged_packages(state::EngineContext& context, const storage::TransferId& transfer_id) {
  std::vector<storage::TransferFileRecord> files;
  if (context.database) {
    context.database->with([&](storage::Connection& connection) {
      auto listed = storage::list_transfer_files(connection, transfer_id);
      if (listed) files = std::move(*listed);
    });
  }
  std::set<std::filesystem::path> folders;
  for (const auto& file : files) {
    if (!file.source_locator) continue;
    std::string text(file.source_locator->begin(), file.source_locator->end());
    if (!utf8::is_valid(text)) continue;
    const std::filesystem::path path(text);
    if (!path.has_parent_path()) continue;
    if (auto folder = outgoing_package_path(context.support_directory, path.parent_path())) folders.insert(*folder);
  }
  for (const auto& folder : folders) remove_staged_package(context.support_directory, folder);
}

}  // namespace tarnuvo::runtime
