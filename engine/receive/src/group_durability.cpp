// The durable step of a group of committed files.
#include "payload_loop.hpp"

namespace tarnuvo::receive::detail {

// The files of a group checked in one job, up to about this many bytes.
constexpr std::uint64_t kGroupCheckBatchBytes = 4ull * 1024 * 1024;

// The vectors commits and done.renamed keep one slot per group member, so an index means the same
// file from the checks to the publish records. Of several failures the first one noted is
// returned, and no publish record is written for a group that had one.
asio::awaitable<Result<GroupDone, ReceiveError>> make_group_durable(GroupStep step) {
  GroupDone done;
  done.renamed.resize(step.members.size());
  const Clock& clock = *step.clock;
  const auto commit_start = clock.steady_now();
  std::vector<std::optional<GroupCommit>> commits(step.members.size());
  std::optional<ReceiveError> failure;
  auto take = [&](std::size_t i, Result<GroupCommit, ReceiveError> r) {
    if (!r) {
      if (!failure) failure = std::move(r.error());
    } else {
      commits[i] = std::move(*r);
    }
  };
  // The files checked in batches of a few MiB side by side; then, in one
  // job, the write-back of all of them started, each one's data waited
  // for, and the moves; then each of their folders flushed once.
  using Checked = std::vector<Result<CheckedGroupFile, ReceiveError>>;
  std::vector<async::Task<Checked>> batches;
  std::vector<std::size_t> batch_start;
  std::vector<GroupCheck> batch;
  std::vector<std::size_t> members_checked;
  std::uint64_t batch_bytes = 0;
  auto close_batch = [&] {
    if (batch.empty()) return;
    // The job takes the vector's contents by move, and the clear below puts the moved-from vector
    // back into a known empty state for the next batch.
    auto job = check_files_in_group_job(step.runtime, std::move(batch));
    batches.push_back(step.runtime.spawn(std::move(job), "check_files_in_group_job"));
    batch.clear();
    batch_bytes = 0;
  };
  for (std::size_t i = 0; i < step.members.size(); ++i) {
    if (step.members[i].skipped) continue;
    // Notes where the new batch begins in members_checked. With files of 3, 2 and 1 MiB the first
    // batch closes at 5 MiB with two files, so batch_start becomes 0, 2.
    if (batch.empty()) batch_start.push_back(members_checked.size());
    batch.push_back(GroupCheck{step.members[i].writer, step.members[i].final_digest});
    members_checked.push_back(i);
    batch_bytes += step.members[i].size;
    // The size is tested after the file was added, so a batch may pass the limit and a single
    // large file still gets its batch.
    if (batch_bytes >= kGroupCheckBatchBytes) close_batch();
  }
  close_batch();
  std::vector<CheckedGroupFile> checked;
  std::vector<std::size_t> checked_index;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    auto joined = co_await batches[b].join();
    const std::size_t first = batch_start[b];
    const std::size_t end = b + 1 < batch_start.size() ? batch_start[b + 1] : members_checked.size();
    for (std::size_t k = first; k < end; ++k) {
      if (!joined) {
        // When the job itself failed there is no result per file, so its error stands for the
        // files of that batch.
        if (!failure) failure = ReceiveError::blocking(joined.error());
      } else if (auto& one = (*joined)[k - first]; !one) {
        if (!failure) failure = std::move(one.error());
      } else {
        checked.push_back(std::move(*one));
        // Grows in step with checked, so that position k of the settled commits leads back to the
        // member it belongs to.
        checked_index.push_back(members_checked[k]);
      }
    }
  }
  if (!checked.empty()) {
    auto settling = settle_checked_group_job(step.runtime, std::move(checked), step.clock);
    SettledGroup settled = co_await std::move(settling);
    done.data_flush = settled.data_flush;
    for (std::size_t k = 0; k < settled.commits.size(); ++k) take(checked_index[k], std::move(settled.commits[k]));
  }
  // The folders of the files that stand under their names are flushed also
  // when another file of the group failed.
  std::vector<GroupCommit*> committed;
  for (auto& commit : commits) {
    // These pointers stay good because commits is not resized again and this frame awaits the
    // flush.
    if (commit) committed.push_back(&*commit);
  }
  auto flushing = flush_group_folders_job(step.runtime, std::move(committed), step.file_system);
  auto flushed = co_await std::move(flushing);
  if (failure) co_return fail(std::move(*failure));
  if (!flushed) co_return fail(flushed.error());
  done.commit = clock.steady_now() - commit_start;

  const auto publish_start = clock.steady_now();
  std::vector<PublishRecord> records;
  for (std::size_t i = 0; i < step.members.size(); ++i) {
    GroupMember& member = step.members[i];
    if (member.skipped) continue;
    std::optional<std::string> new_relative;
    // Read without a test: a failure has returned above, so this relies on the settling job giving
    // one result per checked file.
    if (commits[i]->moved_to) {
      new_relative = relative_path_after_commit(member.relative_path, *commits[i]->moved_to);
      if (new_relative) {
        state::log_engine_event_throttled("RECV commit_renamed", "RECV commit_renamed reason=occupied_by_other_owner");
        // Has to come before final_path is built, so that the path and the record carry the name
        // the file really got.
        member.relative_path = *new_relative;
      }
    }
    const fs::path final_path = member.destination_root / fs::path(member.relative_path);
    bool remove = false;
    if (!step.text_or_clipboard) {
      auto publishing = publish_received_file(step.runtime, step.support_directory, final_path);
      remove = co_await std::move(publishing);
    }
    PublishRecord record{final_path, new_relative, step.transfer_id, member.id, member.final_digest, remove,
                         step.text_or_clipboard};
    record.verified_ranges = std::move(member.verified_ranges);
    record.checkpoint_generation = member.checkpoint_generation;
    record.checkpoint_ms = checkpoint_time_ms(clock.wall_now());
    records.push_back(std::move(record));
    // The record holds its own copy of the new name, so the string can be moved out here.
    done.renamed[i] = std::move(new_relative);
  }
  if (!records.empty()) {
    auto recorded_pending = publish_records_job(step.runtime, std::move(records), step.database);
    auto recorded = co_await std::move(recorded_pending);
    if (!recorded) co_return fail(recorded.error());
  }
  done.publish = clock.steady_now() - publish_start;
  co_return done;
}

}  // namespace tarnuvo::receive::detail
