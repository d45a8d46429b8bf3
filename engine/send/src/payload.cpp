/*
 * Moves the contents of a transfer's files to the receiver and follows its answers until each file
 * has a result. Reader jobs put chunks and final digests into a bounded channel; one coroutine
 * takes them out, writes header and data, sends the commits and reads the answers, so connection
 * and counters need no lock. A first send overlaps files: commits go out while earlier results are
 * still awaited. A resume finishes one file before it starts the next. In both, a file is
 * committed only if the digest just read equals the recorded one.
 */
#include "tarnuvo/send/payload.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tarnuvo/async/channel.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/transfer_wait.hpp"
#include "tarnuvo/transport/framed_io.hpp"

namespace tarnuvo::send {

// Adds one second for each full `kResultWaitBytesPerSecond` of the size to the connection's own
// timeout. A smaller size adds nothing, and the seconds stop at the maximum instead of wrapping to
// a short wait.
Duration file_result_wait(Duration io_timeout, std::uint64_t size) {
  const std::uint64_t extra = size / kResultWaitBytesPerSecond;
  Duration wait = io_timeout;
  wait.seconds = wait.seconds > UINT64_MAX - extra ? UINT64_MAX : wait.seconds + extra;
  return wait;
}

namespace {

using LoopResult = Result<void, SendError>;

SendError code_of(std::string_view code) { return SendError::code_only(std::string(code)); }

std::chrono::nanoseconds since(const Clock& clock, Clock::SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.steady_now() - start);
}

protocol::Bytes bytes_of(std::span<const std::uint8_t> data) { return protocol::Bytes(data.begin(), data.end()); }

// One run of the loop: its connection, counters and the batch's tracker.
class PayloadRun {
 public:
  // Holds the input by reference, so the input must outlive the run; both entry functions keep it
  // in their own coroutine frame.
  explicit PayloadRun(PayloadInput& input) : in_(input) {}

  // Runs a first send. `run_files` returns once every commit is sent, which can leave results and
  // acknowledgements outstanding; they are read here, and that time counts as commit wait.
  asio::awaitable<LoopResult> run() {
    tracker_ = create_chunk_ack_tracker();
    auto pending = run_files();
    auto done = co_await std::move(pending);
    if (!done) co_return fail(std::move(done.error()));
    // Every chunk acknowledged and every file answered before the loop ends.
    const auto from = in_.clock->steady_now();
    while (!awaited_.empty() || tracker_.in_flight() > 0) {
      auto reading = read_answer();
      auto read = co_await std::move(reading);
      if (!read) co_return fail(std::move(read.error()));
    }
    timing.commit_wait += since(*in_.clock, from);
    // `finished_` counts accepted results, not sent commits, so success means that the receiver
    // answered for every entry.
    if (finished_ != in_.entries.size()) co_return fail(code_of("session.source_channel_closed"));
    co_return LoopResult{};
  }

  // Filled in as the run goes and read by the entry functions afterwards, also when the run
  // failed.
  SendTiming timing;

  // The resumed form: one file at a time, one buffered item, a tracker per
  // file, the entry's own digest and size in its commit.
  asio::awaitable<LoopResult> run_resumed(std::vector<ResumePlanItem> plan) {
    // Makes `send_chunk` read acknowledgements only: with no file awaiting a result, a file result
    // arriving in the middle of a resumed file is an error.
    resumed_ = true;
    for (ResumePlanItem& item : plan) {
      // Checked before the reader starts, so a paused transfer does not open its next source yet.
      auto gate_pending = state::wait_until_transfer_runnable(in_.context, in_.transfer_id);
      auto gate = co_await std::move(gate_pending);
      if (!gate) co_return fail(code_of(gate.error().code()));
      if (!item.entry.source) co_return fail(code_of("session.file_source_missing"));
      auto pending = run_resumed_file(std::move(item));
      auto done = co_await std::move(pending);
      if (!done) co_return fail(std::move(done.error()));
    }
    co_return LoopResult{};
  }

 private:
  asio::awaitable<LoopResult> run_resumed_file(ResumePlanItem item) {
    const Clock& clock = *in_.clock;
    // Only the current file's digest is held. It is copied here because the entry is moved into
    // the reader job below.
    digests_.clear();
    digests_[item.entry.file_id] = item.entry.content_hash;
    // With room for one message, the reader runs at most a little ahead of the network.
    auto channel = async::make_channel<SourceMessage>(1);
    tracker_ = create_chunk_ack_tracker();
    const async::RuntimeHandle runtime = in_.runtime;
    // The job owns the only sender, so the channel closes when the job is done with it; that is
    // what ends the receive loop below.
    auto job = [entry = std::move(item.entry), ranges = std::move(item.ranges), sender = std::move(channel.sender),
                fs = &state::file_system_of(*in_.context)]() mutable {
      return read_pending_ranges_job(std::move(entry), std::move(ranges), std::move(sender), *fs);
    };
    auto body = [runtime, job = std::move(job)]() mutable -> asio::awaitable<std::optional<SendError>> {
      auto reading = runtime.run_reader(std::move(job), std::string("read_pending_ranges_job"));
      auto done = co_await std::move(reading);
      // The job never ran to a result, so no message can have told the loop why; the code comes
      // out through the join instead.
      if (!done) co_return SendError::code_only("session.blocking_task");
      co_return std::move(*done);
    };
    auto reader = runtime.spawn(std::move(body), "read_resumed_source");

    for (;;) {
      const auto waited_from = clock.steady_now();
      auto next_pending = channel.receiver.receive();
      auto next = co_await std::move(next_pending);
      // Taken before the runnable check, so time spent paused is not counted as waiting for the
      // source.
      timing.source_wait += since(clock, waited_from);
      if (!next) break;
      // The message already received is kept across a pause and sent afterwards; a failure here
      // ends the file with the wait's own code.
      auto gate_pending = state::wait_until_transfer_runnable(in_.context, in_.transfer_id);
      auto gate = co_await std::move(gate_pending);
      if (!gate) co_return fail(code_of(gate.error().code()));
      SourceMessage message = std::move(*next);
      if (auto* chunk = std::get_if<SourceChunkMessage>(&message)) {
        auto step = send_chunk(std::move(*chunk));
        auto sent = co_await std::move(step);
        if (!sent) co_return fail(std::move(sent.error()));
      } else if (auto* end = std::get_if<SourceFinalMessage>(&message)) {
        auto step = commit_file(std::move(*end));
        auto committed = co_await std::move(step);
        if (!committed) co_return fail(std::move(committed.error()));
      } else if (auto* failed = std::get_if<SourceFailedMessage>(&message)) {
        co_return fail(code_of(failed->code));
      } else {
        // A resume's reader sends one file in chunks, never whole files.
        co_return fail(code_of("session.source_channel_closed"));
      }
    }
    // The channel can also close because the reader failed, so its own outcome is looked at before
    // the file counts as done.
    auto joining = reader.join();
    auto ended = co_await std::move(joining);
    if (!ended) co_return fail(code_of("session.blocking_task"));
    if (*ended) co_return fail(std::move(**ended));
    co_return LoopResult{};
  }


  // Up to kReaderBatch reader jobs take the files in order, each reading
  // several small files (or one large one) before another job takes its
  // place. A file whose reading stalls holds up no file the other jobs take.
  asio::awaitable<LoopResult> run_files() {
    const Clock& clock = *in_.clock;
    const std::vector<ManifestRecord>& entries = in_.entries;
    // Each entry's expected digest is erased after its commit, so a second final message for the
    // same file would fail the digest check.
    for (const ManifestRecord& record : entries) digests_[record.file_id] = record.content_hash;
    auto queue = std::make_shared<SendQueue>(entries);
    auto channel = async::make_channel<SourceMessage>(kReaderChannelCapacity);
    // The loop's own sender, kept while it may start readers: the channel
    // stays open between one reader's end and its successor's start.
    std::optional<async::Sender<SourceMessage>> feed(std::move(channel.sender));
    std::deque<async::Task<std::optional<SendError>>> readers;
    auto start_readers = [&](std::size_t count) {
      auto tasks = start_source_readers(in_.runtime, queue, count, *feed, state::file_system_of(*in_.context),
                                        in_.kept);
      for (auto& task : tasks) readers.push_back(std::move(task));
    };
    // Never more readers than files: 2 entries start 2 readers, 10 entries start `kReaderBatch`,
    // which is 4. Later readers start one for one as earlier ones announce their end, so the
    // number at work does not grow.
    if (!entries.empty()) start_readers(std::min(kReaderBatch, entries.size()));
    // Counts commits sent, while `finished_` counts results received; the two differ by the files
    // still awaited.
    std::size_t committed = 0;

    while (committed < entries.size()) {
      const auto waited_from = clock.steady_now();
      auto next_pending = channel.receiver.receive();
      auto next = co_await std::move(next_pending);
      timing.source_wait += since(clock, waited_from);
      if (!next) break;
      auto gate_pending = state::wait_until_transfer_runnable(in_.context, in_.transfer_id);
      auto gate = co_await std::move(gate_pending);
      if (!gate) co_return fail(code_of(gate.error().code()));
      SourceMessage item = std::move(*next);
      if (auto* chunk = std::get_if<SourceChunkMessage>(&item)) {
        auto step = send_chunk(std::move(*chunk));
        auto sent = co_await std::move(step);
        if (!sent) co_return fail(std::move(sent.error()));
      } else if (auto* end = std::get_if<SourceFinalMessage>(&item)) {
        const FileId id = end->file_id;
        const bool reader_ends = end->reader_ends;
        auto step = commit_in_flight(std::move(*end));
        auto done = co_await std::move(step);
        if (!done) co_return fail(std::move(done.error()));
        // Erased only now, because `commit_in_flight` looks the digest up.
        digests_.erase(id);
        ++committed;
        // A large file's last message announces the reader's end. The replacement starts after the
        // commit, and not at all when the queue has no file left to take.
        if (reader_ends && !queue->exhausted()) start_readers(1);
      } else if (auto* whole = std::get_if<SourceFilesMessage>(&item)) {
        // The next job reads while these files go out.
        if (whole->reader_ends && !queue->exhausted()) start_readers(1);
        for (std::size_t i = 0; i < whole->files.size(); ++i) {
          // The first file is covered by the check made after the receive; the later ones are
          // checked one by one, so a pause or cancel takes effect between the files of one
          // message.
          if (i > 0) {
            auto file_gate_pending = state::wait_until_transfer_runnable(in_.context, in_.transfer_id);
            auto file_gate = co_await std::move(file_gate_pending);
            if (!file_gate) co_return fail(code_of(file_gate.error().code()));
          }
          SourceWholeFile& file = whole->files[i];
          const FileId id = file.file_id;
          // Read before the data is moved into the chunk message, since the commit needs the size
          // afterwards.
          const std::uint64_t size = file.data.size();
          // An empty file has no chunk at all and is announced by its commit alone, with size 0.
          if (size > 0) {
            auto step = send_chunk(SourceChunkMessage{id, 0, std::move(file.data), file.digest});
            auto sent = co_await std::move(step);
            if (!sent) co_return fail(std::move(sent.error()));
          }
          auto step = commit_in_flight(SourceFinalMessage{id, size, file.digest});
          auto done = co_await std::move(step);
          if (!done) co_return fail(std::move(done.error()));
          digests_.erase(id);
          ++committed;
        }
      } else {
        co_return fail(code_of(std::get<SourceFailedMessage>(item).code));
      }
      // Collects finished readers from the front only; one that ended behind a running reader
      // waits for a later pass or for the final join. A reader that failed ends the send here.
      while (!readers.empty() && readers.front().finished()) {
        auto collecting = collect_reader(std::move(readers.front()));
        readers.pop_front();
        if (auto collected = co_await std::move(collecting); !collected) co_return fail(std::move(collected.error()));
      }
    }

    // No further readers will start, so the loop gives up its own sender before it waits for the
    // remaining jobs.
    feed.reset();
    for (auto& reader : readers) {
      auto collecting = collect_reader(std::move(reader));
      if (auto collected = co_await std::move(collecting); !collected) co_return fail(std::move(collected.error()));
    }
    if (committed != entries.size()) co_return fail(code_of("session.source_channel_closed"));
    co_return LoopResult{};
  }

  // A reader's end (its own failure already came as a message).
  static asio::awaitable<LoopResult> collect_reader(async::Task<std::optional<SendError>> reader) {
    auto joining = reader.join();
    auto ended = co_await std::move(joining);
    if (!ended) co_return fail(code_of("session.blocking_task"));
    if (*ended) co_return fail(std::move(**ended));
    co_return LoopResult{};
  }

  asio::awaitable<LoopResult> send_chunk(SourceChunkMessage chunk) {
    const Clock& clock = *in_.clock;
    // Checked on the full size, before it is narrowed to 32 bits for the header.
    if (chunk.data.size() > kMaxChunkHeaderLength) co_return fail(code_of("file.invalid_chunk_bounds"));
    const auto length = static_cast<std::uint32_t>(chunk.data.size());
    if (!tracker_.fits(length)) {
      const auto from = clock.steady_now();
      // A single answer may not free enough room, as it can be a repeat, a file result or the
      // acknowledgement of a smaller chunk, so the test is made again after each step. In a
      // resume, each step asks for one chunk fewer in flight.
      while (!tracker_.fits(length)) {
        // A first send reads results of earlier files here as well.
        auto draining = resumed_ ? read_acks(tracker_.in_flight() - 1) : read_answer();
        auto drained = co_await std::move(draining);
        if (!drained) co_return fail(std::move(drained.error()));
      }
      timing.ack_wait += since(clock, from);
    }

    const auto network_from = clock.steady_now();
    protocol::ChunkHeader header;
    header.file_id = bytes_of(chunk.file_id);
    header.offset = chunk.offset;
    header.length = length;
    header.chunk_digest = bytes_of(chunk.chunk_digest);
    // The span points into `chunk.data`, which stays in this coroutine's frame until the write has
    // finished.
    auto writing = write_chunk(std::move(header), std::span<const std::uint8_t>(chunk.data), chunk.file_id);
    auto written = co_await std::move(writing);
    // Added before the outcome is checked, so the time of a failed write still shows in the timing
    // line.
    timing.network += since(clock, network_from);
    if (!written) co_return fail(std::move(written.error()));

    timing.payload_bytes += length;
    // Recording after the write is early enough: only this coroutine reads answers, so no
    // acknowledgement can be matched before the chunk is in the tracker.
    auto recorded = tracker_.record_chunk(InFlightChunk{chunk.file_id, chunk.offset, length});
    if (!recorded) co_return fail(std::move(recorded.error()));
    co_return LoopResult{};
  }

  // The header, then the chunk's bytes as the data frame right behind it.
  asio::awaitable<LoopResult> write_chunk(protocol::ChunkHeader header, std::span<const std::uint8_t> bytes,
                                          FileId file_id) {
    // No other message may come between header and data. Both are awaited here in turn, and the
    // run has no second writer.
    auto sending = send(protocol::Payload(std::move(header)));
    auto sent_header = co_await std::move(sending);
    if (!sent_header) co_return fail(std::move(sent_header.error()));
    auto writing = transport::write_data(*in_.link.connection, bytes, *in_.progress, file_id);
    auto wrote = co_await std::move(writing);
    if (!wrote) co_return fail(code_of(wrote.error().code()));
    co_return LoopResult{};
  }

  // A first send's commit: sent, then awaited beside the next files; the
  // loop reads answers only while the awaited files are at their bound.
  asio::awaitable<LoopResult> commit_in_flight(SourceFinalMessage end) {
    const Clock& clock = *in_.clock;
    // Compares the digest of what was read with the one recorded at preparation. A missing entry
    // or an empty recorded digest is refused as well, so no commit goes out for content that
    // cannot be compared.
    const auto expected = digests_.find(end.file_id);
    if (expected == digests_.end() || !expected->second || *expected->second != end.file_digest) {
      co_return fail(code_of("file.source_changed"));
    }
    protocol::FileCommit commit;
    commit.file_id = bytes_of(end.file_id);
    commit.size = end.size;
    commit.final_digest = bytes_of(end.file_digest);
    auto sending = send(protocol::Payload(std::move(commit)));
    auto sent = co_await std::move(sending);
    if (!sent) co_return fail(std::move(sent.error()));
    // Pushed in the order the commits are sent, which is the order `match` demands of the results.
    awaited_.push(AwaitedFile{end.file_id, end.size});
    const auto from = clock.steady_now();
    // Either bound stops the send. A file that alone reaches the byte bound therefore holds back
    // the next one until results have brought the total below it.
    while (awaited_.full()) {
      auto reading = read_answer();
      auto read = co_await std::move(reading);
      if (!read) co_return fail(std::move(read.error()));
    }
    timing.commit_wait += since(clock, from);
    co_return LoopResult{};
  }

  // Reads one message of the receiver: the acknowledgement of a chunk in
  // flight (or a repeat of a recent one), or the result of the oldest
  // awaited file. While files await their results, the wait is the one for
  // their results together.
  asio::awaitable<LoopResult> read_answer() {
    // The bytes of all awaited files are added up, because the receiver may have to finish all of
    // them before the last result arrives. With no file awaited, no wait of its own is passed on.
    std::optional<Duration> wait;
    if (!awaited_.empty()) wait = file_result_wait(in_.link.connection->io_timeout(), awaited_.bytes());
    auto receiving = connections::receive_envelope(*in_.link.connection, *in_.link.state, wait);
    auto received = co_await std::move(receiving);
    if (!received) co_return fail(code_of(received.error().code()));
    if (const auto* ack = std::get_if<protocol::ChunkAck>(&received->payload)) {
      auto matched = tracker_.match_chunk_ack(*ack);
      if (!matched) co_return fail(std::move(matched.error()));
      if (const auto* hit = std::get_if<ChunkAckTracker::Matched>(&*matched)) {
        // Progress clears the count, so the limit applies to repeats in a row and not to those of
        // the whole send.
        duplicates_ = 0;
        FileId id{};
        // `match_chunk_ack` has already refused ids that are not 16 bytes long, so the copy has
        // all the bytes it reads.
        std::copy_n(ack->file_id.begin(), id.size(), id.begin());
        publish(transport::kBytesCommitted, hit->length, id);
      } else if (++duplicates_ > kMaxDuplicateAcks) {
        co_return fail(code_of("session.excess_duplicate_acks"));
      }
      co_return LoopResult{};
    }
    const auto* result = std::get_if<protocol::FileResult>(&received->payload);
    if (!result) co_return fail(code_of(connections::peer_response_error(received->payload)));
    // Results come in commit order: one for another file would mark the
    // wrong one finished.
    auto oldest = awaited_.match(*result);
    if (!oldest) co_return fail(std::move(oldest.error()));
    duplicates_ = 0;
    // A file the receiver skipped counts as finished, just like a committed one.
    const bool skipped = result->status == protocol::FileResultStatus::skipped;
    if (result->status != protocol::FileResultStatus::committed && !skipped) {
      // The receiver's own message key is used when it sent one, after `adopt_peer_code`;
      // otherwise the general code stands in.
      if (result->error) co_return fail(code_of(connections::adopt_peer_code(result->error->message_key)));
      co_return fail(code_of("transfer.file_failed"));
    }
    ++finished_;
    // An empty file had no chunk whose acknowledgement could report committed bytes, so a
    // zero-byte event is published for it before the finish.
    if (oldest->size == 0) publish(transport::kBytesCommitted, 0, oldest->file_id);
    publish(transport::kFileFinished, 0, oldest->file_id);
    co_return LoopResult{};
  }

  // A resumed file's commit: answered before the next file starts.
  asio::awaitable<LoopResult> commit_file(SourceFinalMessage end) {
    const Clock& clock = *in_.clock;
    const auto expected = digests_.find(end.file_id);
    if (expected == digests_.end() || !expected->second || *expected->second != end.file_digest) {
      co_return fail(code_of("file.source_changed"));
    }
    const auto from = clock.steady_now();
    auto answering = commit_and_wait(end);
    auto answered = co_await std::move(answering);
    timing.commit_wait += since(clock, from);
    if (!answered) co_return fail(std::move(answered.error()));
    const protocol::FileResult& result = *answered;
    const bool skipped = result.status == protocol::FileResultStatus::skipped;
    // A resumed file's failure is the transfer's, whatever the peer named.
    if (result.status != protocol::FileResultStatus::committed && !skipped) co_return fail(code_of("transfer.file_failed"));
    publish(transport::kFileFinished, 0, end.file_id);
    co_return LoopResult{};
  }

  asio::awaitable<Result<protocol::FileResult, SendError>> commit_and_wait(SourceFinalMessage end) {
    protocol::FileCommit commit;
    commit.file_id = bytes_of(end.file_id);
    commit.size = end.size;
    commit.final_digest = bytes_of(end.file_digest);
    auto sending = send(protocol::Payload(std::move(commit)));
    auto sent = co_await std::move(sending);
    if (!sent) co_return fail(std::move(sent.error()));
    // Empties the window first, so `await_file_result` needs to accept only repeats and the result
    // itself.
    auto draining = read_acks(0);
    auto drained = co_await std::move(draining);
    if (!drained) co_return fail(std::move(drained.error()));

    // Uses the size of the whole file, not just of the ranges sent again.
    const Duration wait = file_result_wait(in_.link.connection->io_timeout(), end.size);
    PayloadLink link = in_.link;
    // Link and wait are captured by value. `await_file_result` takes the function by value and
    // keeps it in its frame, so the captures last through every receive it starts.
    NextPayload next = [link, wait]() -> asio::awaitable<Result<protocol::Payload, SendError>> {
      auto receiving = connections::receive_envelope(*link.connection, *link.state, wait);
      auto received = co_await std::move(receiving);
      if (!received) co_return fail(code_of(received.error().code()));
      co_return std::move(received->payload);
    };
    auto waiting = await_file_result(std::move(next), tracker_);
    auto result = co_await std::move(waiting);
    if (!result) co_return fail(std::move(result.error()));
    // The answer must be about the file just committed: a result for another
    // file would mark the wrong one finished.
    if (result->file_id.size() != end.file_id.size() ||
        !std::equal(result->file_id.begin(), result->file_id.end(), end.file_id.begin())) {
      co_return fail(code_of("session.unexpected_peer_response"));
    }
    co_return std::move(*result);
  }

  // Reads acknowledgements until at most `target` chunks are in flight.
  asio::awaitable<LoopResult> read_acks(std::size_t target) {
    std::size_t duplicates = 0;
    while (tracker_.in_flight() > target) {
      auto receiving = connections::receive_envelope(*in_.link.connection, *in_.link.state);
      auto received = co_await std::move(receiving);
      if (!received) co_return fail(code_of(received.error().code()));
      const auto* ack = std::get_if<protocol::ChunkAck>(&received->payload);
      // Anything but an acknowledgement ends the transfer, a file result included, since no result
      // is due while chunks are being drained.
      if (!ack) co_return fail(code_of(connections::peer_response_error(received->payload)));
      auto matched = tracker_.match_chunk_ack(*ack);
      if (!matched) co_return fail(std::move(matched.error()));
      if (const auto* hit = std::get_if<ChunkAckTracker::Matched>(&*matched)) {
        FileId id{};
        std::copy_n(ack->file_id.begin(), id.size(), id.begin());
        publish(transport::kBytesCommitted, hit->length, id);
      } else if (++duplicates > kMaxDuplicateAcks) {
        co_return fail(code_of("session.excess_duplicate_acks"));
      }
    }
    co_return LoopResult{};
  }

  asio::awaitable<LoopResult> send(protocol::Payload payload) {
    // The type is read before the payload is moved into the envelope.
    const auto type = protocol::payload_type(payload);
    auto envelope = connections::build_envelope(*in_.link.sequence, std::move(payload), type);
    auto sending = connections::send_envelope(*in_.link.connection, *in_.link.state, std::move(envelope));
    auto sent = co_await std::move(sending);
    if (!sent) co_return fail(code_of(sent.error().code()));
    co_return LoopResult{};
  }

  void publish(std::uint8_t kind, std::uint64_t bytes, const FileId& file_id) {
    transport::publish_send_progress(*in_.progress, transport::SendProgressEvent{kind, bytes, file_id});
  }

  PayloadInput& in_;
  // Expected digest of each file not yet committed; an empty value fails the check before the
  // commit.
  std::map<FileId, std::optional<Digest>> digests_;
  ChunkAckTracker tracker_;
  // Used by a first send only; a resumed file waits for its result directly.
  AwaitedResults awaited_;
  std::size_t duplicates_ = 0;
  // Raised by `read_answer` alone, so it stays 0 in a resume.
  std::size_t finished_ = 0;
  bool resumed_ = false;
};

}  // namespace

asio::awaitable<Result<void, SendError>> send_payload_loop(PayloadInput input) {
  const auto started_at = input.clock->steady_now();
  PayloadRun run(input);
  auto running = run.run();
  auto result = co_await std::move(running);
  // A failed send is logged even when no byte went out; a successful one without payload, such as
  // a send of empty files, leaves no line.
  if (!result || run.timing.payload_bytes > 0) {
    state::log_engine_event(send_throughput_update(run.timing, input.transfer_id, started_at, *input.clock));
  }
  co_return result;
}

asio::awaitable<Result<void, SendError>> resume_payload_loop(ResumePayloadInput input) {
  // Entries and kept sources stay unset, because the plan brings its own entries and the resume
  // reader opens each source itself.
  PayloadInput shared;
  shared.context = input.context;
  shared.runtime = input.runtime;
  shared.transfer_id = input.transfer_id;
  shared.link = input.link;
  shared.progress = input.progress;
  shared.clock = input.clock;
  PayloadRun run(shared);
  auto running = run.run_resumed(std::move(input.plan));
  auto result = co_await std::move(running);
  // Handed over after success and failure alike. No timing line is logged here, so reporting it is
  // left to the caller.
  if (input.timing) *input.timing = run.timing;
  co_return result;
}

}  // namespace tarnuvo::send
