// Commits gathered into groups, their durable steps started, their answers sent.
#include "payload_loop.hpp"

namespace tarnuvo::receive::detail {

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::on_commit(protocol::FileCommit commit) {
  const std::optional<FileId> named =
      commit.file_id.size() == 16 ? std::optional<FileId>(to_file_id(commit.file_id)) : std::nullopt;
  const auto planned = named ? plan_.find(*named) : plan_.end();
  const bool rides = planned != plan_.end() && !planned->second.skip && planned->second.size <= kCheckpointBytes &&
                     planned->second.size == commit.size && !completed_.contains(*named);
  // A small file's writes still under way go with it into its group; any
  // other commit waits for every write.
  if (!rides) {
    if (auto r = co_await await_writes(); !r) co_return fail(r.error());
  }
  if (auto r = co_await answer_all_checkpoints(); !r) co_return fail(r.error());
  // The file's chunks not acknowledged yet. A small file's are flushed by its
  // commit, stored in the same transaction as its outcome and acknowledged
  // just before its result. Otherwise (a larger file, or a commit that is
  // refused below) everything pending becomes durable and acknowledged by a
  // checkpoint first: the sender's wait for acknowledgements does not cover
  // a long final hash.
  std::vector<PendingChunk> own;
  if (rides) {
    std::erase_if(pending_, [&](const PendingChunk& chunk) {
      if (chunk.file_id != *named) return false;
      own.push_back(chunk);
      return true;
    });
  } else if (std::any_of(pending_.begin(), pending_.end(),
                         [&](const PendingChunk& chunk) { return !named || chunk.file_id == *named; })) {
    if (auto r = start_checkpoint(); !r) co_return fail(r.error());
    if (auto r = co_await answer_all_checkpoints(); !r) co_return fail(r.error());
  }

  if (!named) co_return fail(ReceiveError::of(ReceiveErrorKind::invalid_file_id));
  const FileId id = *named;
  if (planned == plan_.end()) co_return fail(ReceiveError::of(ReceiveErrorKind::unknown_file));
  PlannedFile* file = &planned->second;
  if (commit.size != file->size || completed_.contains(id))
    co_return fail(ReceiveError::of(ReceiveErrorKind::file_commit_mismatch));
  if (commit.final_digest.size() != 32) co_return fail(ReceiveError::of(ReceiveErrorKind::invalid_digest));
  const Digest32 final_digest = to_digest(commit.final_digest);
  completed_.insert(id);

  GroupedFile grouped{commit.file_id, id, file, final_digest, false, std::move(own), {}};
  if (rides) {
    for (auto it = writes_.begin(); it != writes_.end();) {
      if (it->file_id != id) {
        ++it;
        continue;
      }
      grouped.writes.push_back(std::move(*it));
      it = writes_.erase(it);
    }
  }
  if (file->skip) {
    const Digest32 got = file->running_hash.finalize();
    file->running_hash.reset();
    if (file->next_offset != file->size || (!file->digest_waived && got != final_digest))
      co_return fail(ReceiveError::of(ReceiveErrorKind::final_digest_mismatch));
    grouped.skipped = true;
  } else if (grouped.writes.empty()) {
    // No chunk came (an empty file), or every write is joined.
    if (auto opened = co_await ensure_part_writer(file); !opened) co_return fail(opened.error());
    if (!file->writer) co_return fail(ReceiveError::of(ReceiveErrorKind::receiver_missing));
  }
  group_.push_back(std::move(grouped));
  // A group ends at its bound, with a large file (its final hash is long)
  // or a text, and whenever no input waits (`before_waiting`).
  if (group_.size() >= kMaxGroupFiles || file->size > kCheckpointBytes || c_.text_or_clipboard) {
    if (auto r = co_await start_group(); !r) co_return fail(r.error());
  }
  co_return Result<void, ReceiveError>{};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::start_group() {
  if (group_flights_.size() >= kMaxGroupsInFlight) {
    if (auto r = co_await answer_group(); !r) co_return fail(r.error());
  }
  std::vector<GroupedFile> members = std::move(group_);
  group_.clear();
  if (members.empty()) co_return Result<void, ReceiveError>{};
  // The members' writes are joined; on a failure those left are handed to
  // the loop's own, which the driver's drain waits for.
  std::optional<ReceiveError> failure;
  for (GroupedFile& grouped : members) {
    while (!failure && !grouped.writes.empty()) {
      if (auto r = co_await join_group_write(grouped); !r) failure = std::move(r.error());
    }
    for (auto& inflight : grouped.writes) writes_.push_back(std::move(inflight));
    grouped.writes.clear();
    if (!failure && !grouped.skipped && !grouped.file->writer) failure = ReceiveError::of(ReceiveErrorKind::receiver_missing);
  }
  if (failure) co_return fail(std::move(*failure));
  GroupStep step{c_.runtime, {}, c_.transfer_id, c_.text_or_clipboard, c_.engine->support_directory,
                 c_.engine->database, &state::file_system_of(*c_.engine), clock_};
  step.members.reserve(members.size());
  for (const GroupedFile& grouped : members) {
    GroupMember member;
    member.id = grouped.id;
    member.skipped = grouped.skipped;
    member.size = grouped.file->size;
    member.final_digest = grouped.final_digest;
    if (!grouped.skipped) {
      member.writer = grouped.file->writer;
      member.destination_root = grouped.file->destination_root;
      member.relative_path = grouped.file->relative_path;
      for (const auto& chunk : grouped.own_chunks) {
        member.verified_ranges.emplace_back(chunk.offset, chunk.offset + chunk.length);
      }
      member.checkpoint_generation = grouped.own_generation();
    }
    step.members.push_back(std::move(member));
  }
  auto job = make_group_durable(std::move(step));
  group_flights_.push_back(InflightGroup{c_.runtime.spawn(std::move(job), "make_group_durable"), std::move(members)});
  co_return Result<void, ReceiveError>{};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::answer_group() {
  const auto started = clock_->steady_now();
  auto joined = co_await group_flights_.front().task.join();
  timing.group_wait += clock_->steady_now() - started;
  if (!joined) co_return fail(ReceiveError::blocking(joined.error()));
  auto answering = answer_group(std::move(*joined));
  co_return co_await std::move(answering);
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::answer_group(Result<GroupDone, ReceiveError> done) {
  std::vector<GroupedFile> members = std::move(group_flights_.front().members);
  group_flights_.pop_front();
  if (!done) co_return fail(done.error());
  timing.commit += done->commit;
  timing.data_flush += done->data_flush;
  timing.publish += done->publish;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!done->renamed[i]) continue;
    members[i].file->relative_path = *done->renamed[i];
    if (c_.detail_tracker) c_.detail_tracker->rename_file(members[i].id, *done->renamed[i]);
  }

  // The answers, in commit order: a file's acknowledgements, then its
  // result; all of the group's with one write.
  std::vector<protocol::Payload> answers;
  for (const GroupedFile& member : members) {
    if (!member.own_chunks.empty()) {
      const std::uint64_t generation = member.own_generation();
      std::uint64_t newly = 0;
      for (const auto& chunk : member.own_chunks) {
        protocol::ChunkAck ack;
        ack.file_id.assign(chunk.file_id.begin(), chunk.file_id.end());
        ack.offset = chunk.offset;
        ack.length = chunk.length;
        ack.checkpoint_generation = generation;
        answers.emplace_back(std::move(ack));
        if (chunk.newly_written) newly = add_saturating(newly, chunk.length);
      }
      verified_ = add_saturating(verified_, newly);
    }
    if (c_.detail_tracker) c_.detail_tracker->complete_file(member.id, member.skipped, clock_->steady_now());
    protocol::FileResult result;
    result.file_id = member.file_id;
    result.status = member.skipped ? protocol::FileResultStatus::skipped : protocol::FileResultStatus::committed;
    answers.emplace_back(std::move(result));
  }
  auto sending = send_all(std::move(answers));
  if (auto sent = co_await std::move(sending); !sent) co_return fail(sent.error());
  state::set_transfer_status(c_.transfer_id_text, state::TransferTaskStatus::transferring, verified_);
  co_return Result<void, ReceiveError>{};
}

}  // namespace tarnuvo::receive::detail
