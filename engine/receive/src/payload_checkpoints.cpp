// Checkpoints of pending chunks and their acknowledgements.
#include "payload_loop.hpp"

namespace tarnuvo::receive::detail {

// Turns pending chunks into durable checkpoint jobs and, once a job ends, into acknowledgements
// for the sender. Starting a checkpoint moves `pending_` into a new entry at the back of
// `checkpoints`. The answering methods take entries from the front through `send_chunk_ack`, so
// acknowledgements leave in the order the checkpoints started. Bytes are added to `verified_` only
// after their acknowledgements are sent.
Result<void, ReceiveError> PayloadLoop::start_checkpoint() {
  const auto started = clock_->steady_now();
  std::vector<files::CheckpointItem> items;
  for (const auto& chunk : pending_) {
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const files::CheckpointItem& i) { return i.file_id == chunk.file_id; });
    if (it == items.end()) {
      // A pending chunk's file must have its writer by now. Failing here leaves `pending_`
      // untouched, since it is moved only after the loop.
      auto planned = plan_.find(chunk.file_id);
      if (planned == plan_.end() || !planned->second.writer)
        return fail(ReceiveError::of(ReceiveErrorKind::receiver_missing));
      files::CheckpointItem item;
      item.part = planned->second.writer;
      item.transfer_id = c_.transfer_id;
      item.file_id = chunk.file_id;
      items.push_back(std::move(item));
      it = items.end() - 1;
    }
    it->ranges.emplace_back(chunk.offset, chunk.offset + chunk.length);
    // One more than the file's highest chunk index: chunks at offsets 0 and 2 * kChunkSize give 1
    // and 3, so the item gets 3.
    it->generation = std::max(it->generation, chunk.offset / files::kChunkSize + 1);
  }
  // Read before the push below, while `back()` is still the previous checkpoint; null when none is
  // under way.
  auto before = checkpoints.empty() ? nullptr : checkpoints.back().progress;
  auto own = std::make_shared<CheckpointProgress>();
  auto job = checkpoint_job(c_.runtime, std::move(items), c_.engine->database, clock_, std::move(before), own);
  // The chunks stay with the entry, so `unacknowledged` goes on counting them until they are
  // answered.
  checkpoints.push_back(InflightCheckpoint{c_.runtime.spawn(std::move(job), "checkpoint_job"), std::move(pending_),
                                           started, std::move(own)});
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  pending_.clear();
  timing.checkpoint += clock_->steady_now() - started;
  return {};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::checkpoint_pending() {
  // With a limit of 0 the size test alone would never end; the empty test stops before `front()`
  // is called on an empty deque.
  while (!checkpoints.empty() && checkpoints.size() >= c_.checkpoints.in_flight) {
    if (auto r = co_await send_chunk_ack(); !r) co_return fail(r.error());
  }
  co_return start_checkpoint();
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::answer_finished_checkpoints() {
  while (!checkpoints.empty() && checkpoints.front().task.finished()) {
    if (auto r = co_await send_chunk_ack(); !r) co_return fail(r.error());
  }
  co_return Result<void, ReceiveError>{};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::answer_all_checkpoints() {
  while (!checkpoints.empty()) {
    if (auto r = co_await send_chunk_ack(); !r) co_return fail(r.error());
  }
  co_return Result<void, ReceiveError>{};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::send_chunk_ack() {
  // Callers make sure that an entry exists.
  auto inflight = std::move(checkpoints.front());
  checkpoints.pop_front();
  const auto started = clock_->steady_now();
  auto joined = co_await inflight.task.join();
  const auto waited = clock_->steady_now() - started;
  auto answering = answer_checkpoint(std::move(inflight), std::move(joined), waited);
  co_return co_await std::move(answering);
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::answer_checkpoint(InflightCheckpoint inflight,
                                                                          JoinedCheckpoint joined, Nanos waited) {
  // The outer result tells whether the job ran to its end, the inner one whether the checkpoint
  // itself succeeded.
  if (!joined) co_return fail(ReceiveError::blocking(joined.error()));
  if (!*joined) co_return fail(joined->error());
  const auto& done = **joined;
  std::uint64_t newly = 0;
  // Its acknowledgements with one write.
  std::vector<protocol::Payload> acks;
  acks.reserve(inflight.chunks.size());
  for (const auto& chunk : inflight.chunks) {
    auto generation = done.generations.find(chunk.file_id);
    // Nothing has been sent yet, so one missing file leaves the whole checkpoint unacknowledged.
    if (generation == done.generations.end())
      co_return fail(ReceiveError::of(ReceiveErrorKind::checkpoint_missing));
    protocol::ChunkAck ack;
    ack.file_id.assign(chunk.file_id.begin(), chunk.file_id.end());
    ack.offset = chunk.offset;
    ack.length = chunk.length;
    ack.checkpoint_generation = generation->second;
    acks.emplace_back(std::move(ack));
    // A chunk not newly written is still acknowledged but adds nothing to the verified bytes.
    if (chunk.newly_written) newly = add_saturating(newly, chunk.length);
  }
  if (!acks.empty()) {
    auto sent_pending = send_all(std::move(acks));
    auto sent = co_await std::move(sent_pending);
    if (!sent) co_return fail(sent.error());
  }
  timing.checkpoint += waited;
  timing.checkpoint_sync += done.sync_time;
  timing.checkpoint_max = std::max(timing.checkpoint_max, waited);
  // Stops at the maximum instead of wrapping to 0.
  if (timing.checkpoint_count < std::numeric_limits<std::uint32_t>::max()) ++timing.checkpoint_count;
  verified_ = add_saturating(verified_, newly);
  co_return Result<void, ReceiveError>{};
}

}  // namespace tarnuvo::receive::detail
