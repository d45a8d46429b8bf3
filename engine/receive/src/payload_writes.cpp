// Chunks read into part files: the writes under way, their bounds and joins.
#include "payload_loop.hpp"

namespace tarnuvo::receive::detail {

void PayloadLoop::adopt_part_file(PlannedFile* file, files::SharedPartFile opened) {
  const auto legacy = opened->with([](const files::PartFile& part) {
    return utf8::is_valid(part.part_name) && !part.part_name.starts_with(".");
  });
  if (legacy && *legacy) {
    state::log_engine_event_throttled("RECV part_legacy_resumed", "RECV part_legacy_resumed");
  }
  file->writer = std::move(opened);
}

asio::awaitable<Result<OpenFileClaim, ReceiveError>> PayloadLoop::claim_part_file() {
  // A part file holds two descriptors: the file and its folder.
  constexpr std::size_t kPartFileDescriptors = 2;
  if (!open_files_) co_return OpenFileClaim();
  if (auto claim = open_files_->try_claim(kPartFileDescriptors)) co_return claim;
  if (auto r = co_await await_writes(); !r) co_return fail(r.error());
  if (!group_.empty() || !group_flights_.empty()) {
    if (auto r = co_await start_group(); !r) co_return fail(r.error());
    while (!group_flights_.empty()) {
      if (auto r = co_await answer_group(); !r) co_return fail(r.error());
    }
    if (auto claim = open_files_->try_claim(kPartFileDescriptors)) co_return claim;
  }
  co_return open_files_->claim_anyway(kPartFileDescriptors);
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::ensure_part_writer(PlannedFile* file) {
  if (file->writer) co_return Result<void, ReceiveError>{};
  auto claimed = co_await claim_part_file();
  if (!claimed) co_return fail(claimed.error());
  auto request = open_request_of(*file);
  request.claim = std::move(*claimed);
  const auto started = clock_->steady_now();
  auto opened_pending = open_part_file_job(c_.runtime, std::move(request), &state::file_system_of(*c_.engine));
  auto opened = co_await std::move(opened_pending);
  timing.open += clock_->steady_now() - started;
  if (!opened) co_return fail(opened.error());
  adopt_part_file(file, files::share_part_file(std::move(*opened)));
  co_return Result<void, ReceiveError>{};
}

asio::awaitable<Result<PendingChunk, ReceiveError>> PayloadLoop::join_write(InflightWrite inflight) {
  const auto started = clock_->steady_now();
  auto joined = co_await inflight.task.join();
  timing.write += clock_->steady_now() - started;
  co_return written_chunk(inflight, std::move(joined));
}

Result<PendingChunk, ReceiveError> PayloadLoop::written_chunk(InflightWrite& inflight, JoinedWrite joined) {
  if (!joined) return fail(ReceiveError::blocking(joined.error()));
  if (!*joined) return fail(joined->error());
  auto done = std::move(**joined);
  if (done.opened) adopt_part_file(inflight.file, std::move(done.opened));
  // The larger buffer is kept for the next chunk read.
  if (done.buffer.capacity() > spare_.capacity()) spare_ = std::move(done.buffer);
  return PendingChunk{inflight.file_id,
                      inflight.offset,
                      inflight.length,
                      done.outcome == files::ChunkWrite::Written,
                      inflight.rides_with_commit,
                      inflight.of_large_file,
                      clock_->steady_now()};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::await_oldest_write() {
  InflightWrite inflight = std::move(writes_.front());
  writes_.pop_front();
  auto joining = join_write(std::move(inflight));
  auto chunk = co_await std::move(joining);
  if (!chunk) co_return fail(chunk.error());
  pending_.push_back(*chunk);
  co_return Result<void, ReceiveError>{};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::join_group_write(GroupedFile& grouped) {
  InflightWrite inflight = std::move(grouped.writes.front());
  grouped.writes.erase(grouped.writes.begin());
  auto joining = join_write(std::move(inflight));
  auto chunk = co_await std::move(joining);
  if (!chunk) co_return fail(chunk.error());
  grouped.own_chunks.push_back(*chunk);
  co_return Result<void, ReceiveError>{};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::await_writes() {
  while (!writes_.empty()) {
    if (auto r = co_await await_oldest_write(); !r) co_return fail(r.error());
  }
  if (read_buffer_.empty()) read_buffer_ = std::move(spare_);
  co_return Result<void, ReceiveError>{};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::bound_writes(std::uint64_t length) {
  for (;;) {
    std::size_t count = 0;
    std::uint64_t bytes = length;
    for_each_write([&](const InflightWrite& inflight) {
      ++count;
      bytes += inflight.length;
    });
    if (count < kMaxWritesInFlight && bytes <= kMaxWriteBytesInFlight) break;
    if (!writes_.empty()) {
      if (auto r = co_await await_oldest_write(); !r) co_return fail(r.error());
    } else if (auto grouped = std::find_if(group_.begin(), group_.end(),
                                           [](const GroupedFile& g) { return !g.writes.empty(); });
               grouped != group_.end()) {
      // The rest are writes of committed files: the oldest is joined.
      if (auto r = co_await join_group_write(*grouped); !r) co_return fail(r.error());
    } else {
      break;
    }
  }
  co_return Result<void, ReceiveError>{};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::on_chunk(protocol::ChunkHeader header) {
  if (header.file_id.size() != 16) co_return fail(ReceiveError::of(ReceiveErrorKind::invalid_file_id));
  const FileId id = to_file_id(header.file_id);
  auto found = plan_.find(id);
  if (found == plan_.end()) co_return fail(ReceiveError::of(ReceiveErrorKind::unknown_file));
  PlannedFile* file = &found->second;
  if (file->complete) co_return fail(ReceiveError::of(ReceiveErrorKind::unexpected_chunk));

  if (c_.connection->closed()) co_return fail(ReceiveError::of(ReceiveErrorKind::transport_closed));
  if (header.length == 0 || header.length > kMaxDataFrame)
    co_return fail(ReceiveError::of(ReceiveErrorKind::data_length));
  progress_.file_id = id;
  const auto read_start = clock_->steady_now();
  auto read = co_await transport::read_data(*c_.connection, header.length, read_buffer_, progress_);
  timing.network += clock_->steady_now() - read_start;
  if (!read) co_return fail(ReceiveError::transport(read.error()));
  timing.payload_bytes = add_saturating(timing.payload_bytes, header.length);
  if (header.chunk_digest.size() != 32) co_return fail(ReceiveError::of(ReceiveErrorKind::invalid_digest));
  const Digest32 digest = to_digest(header.chunk_digest);

  if (file->skip) {
    const std::uint64_t end = header.offset + header.length;
    if (end < header.offset || header.offset != file->next_offset || end > file->size)
      co_return fail(ReceiveError::of(ReceiveErrorKind::invalid_chunk_bounds));
    const std::span<const std::uint8_t> data(read_buffer_.data(), header.length);
    if (blake3(data) != digest) co_return fail(ReceiveError::of(ReceiveErrorKind::chunk_digest_mismatch));
    file->running_hash.update(data);
    file->next_offset = end;
    verified_ = add_saturating(verified_, header.length);
    protocol::ChunkAck ack;
    ack.file_id = header.file_id;
    ack.offset = header.offset;
    ack.length = header.length;
    ack.checkpoint_generation = header.offset / files::kChunkSize + 1;
    auto sent_pending = send(protocol::Payload(std::move(ack)));
    auto sent = co_await std::move(sent_pending);
    if (!sent) co_return fail(sent.error());
    co_return Result<void, ReceiveError>{};
  }

  // A committed file's part file is gone; nothing more is written to it.
  if (completed_.contains(id)) co_return fail(ReceiveError::of(ReceiveErrorKind::receiver_committed));
  if (header.offset + header.length < header.offset)
    co_return fail(ReceiveError::of(ReceiveErrorKind::invalid_chunk_bounds));

  // A file's chunks are written in order, and its part file is opened once:
  // its write under way is joined first. Writes to other files go on.
  while (std::any_of(writes_.begin(), writes_.end(), [&](const InflightWrite& w) { return w.file_id == id; })) {
    if (auto r = co_await await_oldest_write(); !r) co_return fail(r.error());
  }
  if (auto r = co_await bound_writes(header.length); !r) co_return fail(r.error());
  OpenFileClaim claim;
  if (!file->writer) {
    auto claimed = co_await claim_part_file();
    if (!claimed) co_return fail(claimed.error());
    claim = std::move(*claimed);
  }
  std::vector<std::uint8_t> data = std::move(read_buffer_);
  read_buffer_ = std::move(spare_);
  spare_.clear();
  const bool rides = file->size <= kCheckpointBytes && header.offset + header.length == file->size;
  InflightWrite inflight{{}, file, id, header.offset, header.length, rides, file->size > kCheckpointBytes};
  if (file->writer) {
    auto job = write_chunk_job(c_.runtime, std::move(data), file->writer, header.offset, digest);
    inflight.task = c_.runtime.spawn(std::move(job), "write_chunk_job");
  } else {
    // Its first chunk: the part file is created by the same job.
    auto request = open_request_of(*file);
    request.claim = std::move(claim);
    auto job = open_and_write_chunk_job(c_.runtime, std::move(request), &state::file_system_of(*c_.engine),
                                        std::move(data), header.offset, digest);
    inflight.task = c_.runtime.spawn(std::move(job), "open_and_write_chunk_job");
  }
  writes_.push_back(std::move(inflight));

  // Checkpoints that are done are answered first, oldest first.
  if (auto r = co_await answer_finished_checkpoints(); !r) co_return fail(r.error());
  // The last chunks of small files wait for their commits; the others call
  // for a checkpoint by their number and bytes (a large file's sooner), and
  // any by its age. Checkpoints overlap the reception and each other: while
  // some flush and store, reading and writing go on and the next one may
  // start; the sender's window bounds what arrives meanwhile, and no chunk
  // is answered before the checkpoint that made it durable.
  const auto now = clock_->steady_now();
  std::size_t counted = 0;
  std::size_t counted_large = 0;
  std::uint64_t counted_bytes = 0;
  std::optional<Clock::SteadyTime> oldest;
  for (const auto& chunk : pending_) {
    if (!oldest || chunk.at < *oldest) oldest = chunk.at;
    if (chunk.rides_with_commit) continue;
    ++counted;
    if (chunk.of_large_file) ++counted_large;
    counted_bytes += chunk.length;
  }
  // With as many under way as may be, the chunks wait for the next one.
  if (checkpoints.size() < c_.checkpoints.in_flight &&
      (counted > kCheckpointChunks || counted_large > c_.checkpoints.large_file_chunks ||
       counted_bytes > kCheckpointBytes || (oldest && now - *oldest >= kCheckpointAge))) {
    if (auto r = start_checkpoint(); !r) co_return fail(r.error());
  }
  co_return Result<void, ReceiveError>{};
}

}  // namespace tarnuvo::receive::detail
