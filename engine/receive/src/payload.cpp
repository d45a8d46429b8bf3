#include "tarnuvo/receive/payload.hpp"

#include <malloc.h>

#include "payload_loop.hpp"

namespace tarnuvo::receive {
namespace detail {

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::before_waiting() {
  // Groups whose durable steps are done are answered first, in order.
  while (!group_flights_.empty() && group_flights_.front().task.finished()) {
    if (auto r = co_await answer_group(); !r) co_return fail(r.error());
  }
  // With nothing to read, the sender may be waiting for answers before it
  // sends more: the open group's durable step starts, and the loop waits
  // for it or for input, whichever comes first. Input that comes while a
  // group becomes durable is read beside it.
  bool idle = !transport::input_waiting(*c_.connection);
  while (idle && (!group_flights_.empty() || !group_.empty())) {
    // The open group starts when none is in flight, or beside those in
    // flight when the sender's window is full and nothing more can come.
    if (!group_.empty() && (group_flights_.empty() ||
                            (group_flights_.size() < kMaxGroupsInFlight && window_full(idle)))) {
      // A member still being written (its part file slow to be created,
      // say) would hold the reading up while the group joins it: the loop
      // waits for it or for input instead, whichever comes first.
      GroupedFile* writing = group_flights_.empty() ? group_member_writing() : nullptr;
      if (!writing) {
        if (auto r = co_await start_group(); !r) co_return fail(r.error());
        continue;
      }
      auto waiting = input_or_group_write(*writing);
      auto came = co_await std::move(waiting);
      if (!came) co_return fail(came.error());
      idle = !transport::input_waiting(*c_.connection);
      if (*came) break;
      continue;
    }
    auto input = transport::wait_for_input(*c_.connection);
    auto joining = group_flights_.front().task.join();
    const auto started = clock_->steady_now();
    auto selected = co_await async::select(std::move(input), std::move(joining));
    (selected.has<1>() ? timing.group_wait : timing.network) += clock_->steady_now() - started;
    if (selected.has<1>()) {
      auto& joined = selected.get<1>();
      if (!joined) co_return fail(ReceiveError::blocking(joined.error()));
      auto answering = answer_group(std::move(*joined));
      if (auto r = co_await std::move(answering); !r) co_return fail(r.error());
    }
    idle = !transport::input_waiting(*c_.connection);
    // Input came (or the connection ended or failed, which the next read
    // reports): it is read beside the group.
    if (selected.has<0>() && selected.get<0>()) break;
    // Closed, or quiet past its limit: the group is waited for.
    if (selected.has<0>() && !group_flights_.empty()) {
      if (auto r = co_await answer_group(); !r) co_return fail(r.error());
    }
  }
  // When the sender's window is full, the open group starts becoming
  // durable; pending chunks become durable by a checkpoint.
  if (group_flights_.size() < kMaxGroupsInFlight && !group_.empty() && window_full(idle)) {
    if (auto r = co_await start_group(); !r) co_return fail(r.error());
  }
  if (auto r = co_await answer_finished_checkpoints(); !r) co_return fail(r.error());
  if (group_flights_.empty() && window_full(idle)) {
    // What is still being written is checkpointed with the rest, and the
    // oldest checkpoint answered.
    if (auto r = co_await await_writes(); !r) co_return fail(r.error());
    if (!pending_.empty()) {
      if (auto r = co_await checkpoint_pending(); !r) co_return fail(r.error());
    }
    if (!checkpoints.empty()) {
      if (auto r = co_await send_chunk_ack(); !r) co_return fail(r.error());
    }
  }
  // With nothing to read and checkpoints under way, the loop waits for input
  // or the oldest checkpoint, whichever comes first, so that each is
  // answered as soon as it is stored.
  while (group_flights_.empty() && !checkpoints.empty() && !transport::input_waiting(*c_.connection)) {
    auto input = transport::wait_for_input(*c_.connection);
    auto joining = checkpoints.front().task.join();
    const auto started = clock_->steady_now();
    auto selected = co_await async::select(std::move(input), std::move(joining));
    if (!selected.has<1>()) {
      timing.network += clock_->steady_now() - started;
      break;
    }
    auto inflight = std::move(checkpoints.front());
    checkpoints.pop_front();
    auto answering = answer_checkpoint(std::move(inflight), std::move(selected.get<1>()),
                                       clock_->steady_now() - started);
    if (auto r = co_await std::move(answering); !r) co_return fail(r.error());
  }
  co_return Result<void, ReceiveError>{};
}

GroupedFile* PayloadLoop::group_member_writing() {
  for (GroupedFile& grouped : group_) {
    if (std::any_of(grouped.writes.begin(), grouped.writes.end(),
                    [](const InflightWrite& inflight) { return !inflight.task.finished(); }))
      return &grouped;
  }
  return nullptr;
}

asio::awaitable<Result<bool, ReceiveError>> PayloadLoop::input_or_group_write(GroupedFile& writing) {
  auto input = transport::wait_for_input(*c_.connection);
  auto joining = writing.writes.front().task.join();
  const auto started = clock_->steady_now();
  auto selected = co_await async::select(std::move(input), std::move(joining));
  (selected.has<1>() ? timing.write : timing.network) += clock_->steady_now() - started;
  if (selected.has<1>()) {
    InflightWrite inflight = std::move(writing.writes.front());
    writing.writes.erase(writing.writes.begin());
    auto chunk = written_chunk(inflight, std::move(selected.get<1>()));
    if (!chunk) co_return fail(chunk.error());
    writing.own_chunks.push_back(*chunk);
  }
  if (selected.has<0>() && !selected.get<0>()) {
    // Closed, or quiet past its limit: the group is joined whole.
    if (auto r = co_await start_group(); !r) co_return fail(r.error());
    co_return false;
  }
  co_return selected.has<0>();
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::run() {
  for (const auto& [id, file] : plan_) {
    if (file.complete) completed_.insert(id);
  }
  std::uint64_t complete_bytes = 0;
  for (const auto& [id, file] : plan_) {
    if (file.complete) complete_bytes = add_saturating(complete_bytes, file.size);
  }
  verified_ = add_saturating(c_.base_bytes, complete_bytes);
  progress_.received = verified_;
  progress_.transfer_id = c_.transfer_id_text;
  progress_.committed = &verified_;
  progress_.detail_tracker = c_.detail_tracker;
  progress_.detail_watchers = c_.detail_tracker ? &c_.detail_tracker->detail_watchers() : nullptr;
  progress_.publisher = publisher_;
  progress_.clock = clock_;
  if (complete_bytes != 0) {
    publisher_->update_transfer_progress(c_.transfer_id_text, verified_, progress_.received);
  }
  read_buffer_.reserve(files::kChunkSize);

  while (completed_.size() < plan_.size()) {
    if (auto r = co_await control_wait(); !r) co_return fail(r.error());
    if (auto r = co_await before_waiting(); !r) co_return fail(r.error());
    const auto wait_start = clock_->steady_now();
    auto envelope = co_await connections::receive_envelope(*c_.connection, *c_.session_state);
    timing.network += clock_->steady_now() - wait_start;
    if (!envelope) co_return fail(ReceiveError::session(envelope.error()));
    if (auto r = co_await control_wait(); !r) co_return fail(r.error());

    auto& payload = envelope->payload;
    if (auto* header = std::get_if<protocol::ChunkHeader>(&payload)) {
      auto handled_pending = on_chunk(std::move(*header));
      auto handled = co_await std::move(handled_pending);
      if (!handled) co_return fail(handled.error());
      publish_progress(false);
    } else if (auto* commit = std::get_if<protocol::FileCommit>(&payload)) {
      auto handled_pending = on_commit(std::move(*commit));
      auto handled = co_await std::move(handled_pending);
      if (!handled) co_return fail(handled.error());
    } else if (std::holds_alternative<protocol::ErrorDetail>(payload)) {
      co_return fail(ReceiveError::peer(std::string(connections::peer_response_error(payload))));
    } else {
      co_return fail(ReceiveError::of(ReceiveErrorKind::unexpected_transfer_message));
    }
  }
  // The last group, and those still in flight before it.
  if (auto r = co_await start_group(); !r) co_return fail(r.error());
  while (!group_flights_.empty()) {
    if (auto r = co_await answer_group(); !r) co_return fail(r.error());
  }
  co_return Result<void, ReceiveError>{};
}

}  // namespace detail

using namespace std::chrono_literals;
using detail::Nanos;
using detail::whole_ms;

std::string receive_timing_line(const ReceiveTiming& t, std::string_view transfer_id, Clock::SteadyTime now) {
  const Nanos wall = now - t.start;
  char rate[64] = "0";
  if (wall > 0ns) {
    const double seconds = static_cast<double>(wall.count()) / 1e9;
    std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(t.payload_bytes) / 1048576.0 / seconds);
  }
  std::string line = "RECV timing transfer_id=" + std::string(transfer_id);
  line += " payload_bytes=" + std::to_string(t.payload_bytes);
  line += " wall_ms=" + std::to_string(whole_ms(wall));
  line += " mib_s=" + std::string(rate);
  line += " network_ms=" + std::to_string(whole_ms(t.network));
  line += " write_ms=" + std::to_string(whole_ms(t.write));
  line += " open_ms=" + std::to_string(whole_ms(t.open));
  line += " checkpoint_ms=" + std::to_string(whole_ms(t.checkpoint));
  line += " checkpoint_sync_ms=" + std::to_string(whole_ms(t.checkpoint_sync));
  line += " checkpoint_count=" + std::to_string(t.checkpoint_count);
  line += " checkpoint_max_ms=" + std::to_string(whole_ms(t.checkpoint_max));
  line += " commit_ms=" + std::to_string(whole_ms(t.commit));
  line += " publish_ms=" + std::to_string(whole_ms(t.publish));
  line += " group_wait_ms=" + std::to_string(whole_ms(t.group_wait));
  line += " data_flush_ms=" + std::to_string(whole_ms(t.data_flush));
  return line;
}

asio::awaitable<Result<void, ReceiveError>> receive_payload(PayloadContext context, PlanMap plan) {
  std::string transfer_id = context.transfer_id_text;
  async::RuntimeHandle runtime = context.runtime;
  std::shared_ptr<storage::SharedConnection> database = context.engine ? context.engine->database : nullptr;
  Result<void, ReceiveError> result;
  {
    detail::PayloadLoop loop(std::move(context), std::move(plan));
    loop.timing.start = loop.clock().steady_now();
    result = co_await loop.run();
    if (!result || loop.timing.payload_bytes != 0) {
      state::log_engine_event(receive_timing_line(loop.timing, transfer_id, loop.clock().steady_now()));
    }
    co_await loop.drain();
  }
  // The pages SQLite cached while the transfer's records were stored go
  // first (on the blocking pool: the storage lock may be held by another
  // transfer's write); the loop's buffers and plan are freed by now; then the
  // allocator gives the free pages of every arena back, so an idle engine
  // stays small.
  if (database) {
    auto released_pending = runtime.run_blocking(
        [database] { database->with([](storage::Connection& c) { storage::release_cached_pages(c); }); },
        "release_cached_pages");
    (void)co_await std::move(released_pending);
  }
  ::malloc_trim(0);
  co_return result;
}

}  // namespace tarnuvo::receive
