/*
 * Reads the files of an outgoing transfer and feeds them, as chunks, whole small files and
 * digests, into a channel that a receiving loop drains. A source string is first sorted by its
 * prefix and opened as a lease, a platform URI or a plain path; KeptSources can supply a
 * descriptor that was held open earlier or check that a reopened file has the same identity. The
 * jobs block their thread while they read and while the channel is full. Those that use the
 * channel end through one helper, which reports a failure as a message and then drops the job's
 * sender. Data may reach the receiver before a file is proved unchanged, so only the final digest
 * message confirms a chunked file.
 */
#include "tarnuvo/send/sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <limits>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/connections/failure.hpp"
#include "tarnuvo/files/leases.hpp"
#include "tarnuvo/files/tree_hash.hpp"
#include "tarnuvo/protocol/validation.hpp"

namespace tarnuvo::send {
namespace {

bool is_platform_uri(std::string_view source) {
  return source.starts_with("content://") || source.starts_with("ios-scoped:v1:");
}

// Sends `message`, waiting for room; false once the receiver is gone.
bool deliver(const async::Sender<SourceMessage>& channel, SourceMessage message) {
  return channel.send_blocking(std::move(message)).has_value();
}

// The common end of both jobs: a failure is also reported through the channel.
std::optional<SendError> finish(async::Sender<SourceMessage>& channel, std::optional<SendError> failure) {
  // A receiver that is gone refuses at once; the message is dropped then.
  if (failure) (void)channel.send_blocking(SourceFailedMessage{failure->code()});
  // Assigning an empty sender drops the job's own handle on the channel before the result is
  // returned. The failure message must go first, since nothing can be sent through this handle
  // afterwards.
  channel = async::Sender<SourceMessage>{};
  return failure;
}

// The text with every byte that is not part of valid UTF-8 read as U+FFFD.
std::string lossy_utf8(std::string_view text) {
  // The output can grow past the reserved size, because a replaced byte becomes three. The bytes
  // 61 FF 62 turn into 61 EF BF BD 62: six bytes... from three in, five out.
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    // The loop relies on decode_next moving pos past the scalar when it succeeds. On failure only
    // one byte is skipped, so valid text right after a bad byte is still decoded.
    if (auto scalar = utf8::decode_next(text, pos)) {
      utf8::append(out, *scalar);
    } else {
      utf8::append(out, U'\uFFFD');
      ++pos;
    }
  }
  return out;
}

const SendError& channel_closed() {
  static const SendError closed = SendError::code_only("session.source_channel_closed");
  return closed;
}

}  // namespace

// Writes the position big-endian into the last eight bytes and leaves the rest zero, so comparing
// ids byte by byte gives manifest order. Position 258 (0x0102) puts 1 in id[14] and 2 in id[15].
// KeptSources depends on this order when it picks which file to give up.
FileId manifest_file_id(std::uint64_t position) {
  FileId id{};
  for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(position >> (8 * i));
  return id;
}

// Decides by prefix alone and never fails: text that matches no known prefix counts as a path, and
// whether it names anything is found out only on opening.
SourceForm source_form(std::string_view source) {
  if (source.starts_with(files::kFileLeasePrefix)) return SourceForm::file_lease;
  if (source.starts_with(files::kDirectoryLeasePrefix) || source.starts_with(files::kDirectoryFilePrefix))
    return SourceForm::directory_lease;
  if (is_platform_uri(source)) return SourceForm::platform_uri;
  return SourceForm::path;
}

// Returns an open descriptor for any form of source, turning lease and file errors into SendError.
// The return after the switch is reached only for an enum value outside the four cases.
Result<files::UniqueFd, SendError> open_source_file(std::string_view source, files::FileSystem& fs) {
  auto leased = [](Result<files::UniqueFd, files::LeaseError> opened) -> Result<files::UniqueFd, SendError> {
    if (!opened) return fail(SendError::from_lease(opened.error()));
    return std::move(*opened);
  };
  switch (source_form(source)) {
    case SourceForm::file_lease:
      return leased(files::resolve_file_lease(source));
    case SourceForm::directory_lease:
      return leased(files::open_directory_lease_source(source));
    case SourceForm::platform_uri:
      return leased(files::open_uri_source(source));
    case SourceForm::path: {
      const std::string path(source);
      // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOFOLLOW
      // refuses a symbolic link as the last path component. Links in earlier components are still
      // followed.
      files::UniqueFd file(fs.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
      if (!file) return fail(SendError::file_as("file.source_open", files::FileError::last_io("open_source")));
      struct stat st {};
      // The type is checked on the open descriptor rather than on the path, so the file that was
      // checked is the one that gets read even if the path is replaced meanwhile.
      if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(SendError::code_only("file.source_open"));
      // Reads block again (O_NONBLOCK was its only status flag).
      ::fcntl(file.get(), F_SETFL, 0);
      return file;
    }
  }
  return fail(SendError::code_only("file.source_open"));
}

// Opens a source together with its metadata. A path goes through the no-follow open of the files
// module; leases and URIs are first opened as a bare handle, from which the descriptor is then
// built.
Result<files::SourceDescriptor, SendError> inspect_source_file(std::string_view source, files::FileSystem& fs) {
  if (source_form(source) == SourceForm::path) {
    auto descriptor = files::open_source_no_follow(std::filesystem::path(std::string(source)), fs);
    if (!descriptor) return fail(SendError::from_file(descriptor.error()));
    return std::move(*descriptor);
  }
  auto handle = open_source_file(source, fs);
  if (!handle) return fail(std::move(handle.error()));
  auto descriptor = files::source_descriptor_metadata(std::move(*handle), fs);
  if (!descriptor) return fail(SendError::from_file(descriptor.error()));
  return std::move(*descriptor);
}

// Records the identity of a hashed file in every case, and keeps its descriptor open only while
// the limit and the budget allow. When there is no room, the file with the lowest id wins: with a
// limit of 2 and positions 3 and 7 held, keeping 5 evicts 7, while keeping 9 leaves both in place
// and closes 9 on return.
void KeptSources::keep(const FileId& id, files::SourceDescriptor source) {
  files::release_source_buffer(source);
  files::SourceDescriptor closed;  // closed once the lock is let go
  std::lock_guard lock(mutex_);
  identities_.insert_or_assign(id, files::source_identity(source));
  if (limit_ == 0) return;
  OpenFileClaim claim;
  // The size test comes first, so no claim is taken from the budget when the map is already full.
  // In that case, or when the budget refuses, the newcomer can only take over the claim of the
  // entry it evicts; with nothing held there is none to take over.
  if (open_.size() >= limit_ || (budget_ && !(claim = budget_->try_claim(1)))) {
    if (open_.empty()) return;
    auto last = std::prev(open_.end());
    if (!(id < last->first)) return;
    closed = std::move(last->second.source);
    claim = std::move(last->second.claim);
    open_.erase(last);
  }
  open_.insert_or_assign(id, Kept{std::move(source), std::move(claim)});
}

// Hands out a held descriptor at most once: extract removes it from the map, so a second call for
// the same record reopens the source. A reopened file must match the recorded identity; if none
// was recorded, it is accepted without that comparison. The reopening path dereferences
// record.source, so callers must check that it is set.
Result<files::SourceDescriptor, SendError> KeptSources::open(const ManifestRecord& record, files::FileSystem& fs) {
  std::optional<files::SourceIdentity> hashed;
  {
    std::lock_guard lock(mutex_);
    if (auto node = open_.extract(record.file_id)) {
      files::SourceDescriptor source = std::move(node.mapped().source);
      files::rewind_source(source);
      return source;
    }
    if (const auto it = identities_.find(record.file_id); it != identities_.end()) hashed = it->second;
  }
  // The lock is already released here, so a slow open does not hold up other readers.
  auto source = inspect_source_file(*record.source, fs);
  if (!source) return source;
  if (hashed && files::source_identity(*source) != *hashed) return fail(SendError::code_only("file.source_changed"));
  return source;
}

void KeptSources::close_kept() {
  // Declared before the lock guard, so it is destroyed after it: the descriptors are closed once
  // the mutex is free.
  std::map<FileId, Kept> closed;
  std::lock_guard lock(mutex_);
  closed.swap(open_);
}

std::size_t KeptSources::open_count() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

// Rounds down to whole milliseconds, so 1,999,999 ns gives 1. Negative times are refused, as
// division would round them towards zero and turn -1 ns into 0.
Result<std::int64_t, SendError> modified_time_ms(std::int64_t modified_ns) {
  if (modified_ns < 0) return fail(SendError::code_only("file.source_metadata"));
  return modified_ns / 1'000'000;
}

namespace {

// Every chunk of one file, then its final digest once the open file proved
// unchanged; the failure otherwise (not yet reported).
std::optional<SendError> send_source(const ManifestRecord& record, const async::Sender<SourceMessage>& channel,
                                     files::FileSystem& fs, KeptSources* kept, bool reader_ends) {
  if (!record.source) return SendError::code_only("session.directory_has_payload");
  auto source = kept ? kept->open(record, fs) : inspect_source_file(*record.source, fs);
  if (!source) return std::move(source.error());
  if (source->size != record.size) return SendError::code_only("file.source_changed");
  // Each chunk is read once, into the buffer the payload loop sends, never
  // copied. Its digest and its piece of the whole file's digest are two
  // hashes of the same bytes: the piece's is computed on a helper thread
  // beside the chunk's, and the pieces are joined at the end.
  const std::uint64_t size = source->size;
  files::release_source_buffer(*source);
  std::vector<files::ChainingValue> pieces;
  std::optional<Digest> single;
  // The last chunk is cut to what is left: a file of two chunk sizes plus one byte is sent as two
  // full chunks and one of a single byte. An empty file skips the loop and sends only its final
  // message.
  for (std::uint64_t offset = 0, index = 0; offset < size; offset += kSourceChunkSize, ++index) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, kSourceChunkSize)));
    if (auto read = files::read_source_range(*source, offset, data); !read) return SendError::from_file(read.error());
    Digest digest{};
    // A file that fits in one chunk, including one of exactly the chunk size, needs a single hash,
    // which serves as both chunk and whole-file digest.
    if (size <= kSourceChunkSize) {
      digest = blake3(std::span<const std::uint8_t>(data));
      single = digest;
    } else {
      const std::span<const std::uint8_t> bytes(data);
      // The helper sees data through a span, so data must stay put until piece.get() returns; only
      // then may it be moved into the message. If blake3 throws, the future's destructor still
      // waits for the helper before data is freed.
      auto piece = std::async(std::launch::async, [bytes, index] { return files::piece_chaining_value(bytes, index); });
      digest = blake3(bytes);
      pieces.push_back(piece.get());
    }
    if (!deliver(channel, SourceChunkMessage{record.file_id, offset, std::move(data), digest})) return channel_closed();
  }
  source->position = size;
  // The range reads above do not go through read_source_chunk, so position and whole-file digest
  // are filled in by hand before the descriptor is given to the final check. The three cases are
  // joined pieces, the single chunk's digest, and the hash of no bytes for an empty file.
  source->whole_digest = size > kSourceChunkSize ? files::join_pieces(pieces) : single ? *single : blake3(std::span<const std::uint8_t>());
  auto digest = files::check_source_final_metadata(std::move(*source));
  if (!digest) return SendError::from_file(digest.error());
  if (!deliver(channel, SourceFinalMessage{record.file_id, record.size, *digest, reader_ends})) return channel_closed();
  return std::nullopt;
}

// A small file read whole, with the same checks as `send_source`: the
// source must be the one hashed, of the manifest's size, and unchanged once
// read.
Result<SourceWholeFile, SendError> read_whole_file(const ManifestRecord& record, files::FileSystem& fs,
                                                   KeptSources* kept) {
  if (!record.source) return fail(SendError::code_only("session.directory_has_payload"));
  auto source = kept ? kept->open(record, fs) : inspect_source_file(*record.source, fs);
  if (!source) return fail(std::move(source.error()));
  if (source->size != record.size) return fail(SendError::code_only("file.source_changed"));
  SourceWholeFile file{record.file_id, {}, {}};
  file.data.reserve(static_cast<std::size_t>(record.size));
  for (;;) {
    auto chunk = files::read_source_chunk(*source);
    if (!chunk) return fail(SendError::from_file(chunk.error()));
    if (!*chunk) break;
    file.data.insert(file.data.end(), (*chunk)->data.begin(), (*chunk)->data.end());
  }
  auto digest = files::check_source_final_metadata(std::move(*source));
  if (!digest) return fail(SendError::from_file(digest.error()));
  file.digest = *digest;
  return file;
}

}  // namespace

// Sends one file, with reader_ends false whatever its size. The job holds its own reference to
// kept, so the raw pointer passed down stays valid for the whole read.
std::optional<SendError> read_source_job(ManifestRecord record, async::Sender<SourceMessage> channel,
                                         files::FileSystem& fs, std::shared_ptr<KeptSources> kept) {
  return finish(channel, send_source(record, channel, fs, kept.get(), false));
}

// Takes records from the shared queue until it is empty or this reader's quota is met. Large files
// go out chunk by chunk, small ones are gathered into batches. The message that completes the
// quota carries reader_ends; when the queue runs out first, no message does.
std::optional<SendError> read_sources_job(std::shared_ptr<SendQueue> queue, async::Sender<SourceMessage> channel,
                                          files::FileSystem& fs, std::shared_ptr<KeptSources> kept) {
  // The small files read and not yet handed over.
  SourceMessage gathered{SourceFilesMessage{}};
  std::uint64_t gathered_bytes = 0;
  const auto pending = [&]() -> SourceFilesMessage& { return std::get<SourceFilesMessage>(gathered); };
  // Hands the gathered files over: waiting for room when `wait`, else only
  // when there is room now. False once the receiver is gone.
  const auto hand_over = [&](bool wait) {
    if (pending().files.empty() && !pending().reader_ends) return true;
    if (wait) {
      if (!deliver(channel, std::move(gathered))) return false;
    } else if (auto offered = channel.try_send_or_keep(gathered); !offered) {
      return offered.error().kind != async::RuntimeErrorKind::closed;
    }
    gathered = SourceFilesMessage{};
    gathered_bytes = 0;
    return true;
  };
  auto run = [&]() -> std::optional<SendError> {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    while (const ManifestRecord* record = queue->take()) {
      ++files;
      bytes += record->size;
      // The current file is counted before the test, so the one that reaches the quota is still
      // sent. With a quota of three files, the third has ends set.
      const bool ends = files >= kFilesPerReaderJob || bytes >= kBytesPerReaderJob;
      if (record->size > kWholeFileBytes) {
        // Files gathered so far go out before the large file's first chunk, which keeps this
        // reader's messages in the order it took the records.
        if (!hand_over(true)) return channel_closed();
        if (auto failed = send_source(*record, channel, fs, kept.get(), ends)) return failed;
        if (ends) break;
        continue;
      }
      auto file = read_whole_file(*record, fs, kept.get());
      if (!file) {
        // What was read before it still goes, as it would one by one.
        (void)hand_over(true);
        return std::move(file.error());
      }
      gathered_bytes += file->data.size();
      pending().files.push_back(std::move(*file));
      if (ends) {
        pending().reader_ends = true;
        break;
      }
      // Limits how much can pile up while the channel is full: once either threshold is reached,
      // the reader waits for room instead of reading on.
      const bool full = pending().files.size() >= kFilesPerHandover || gathered_bytes >= kBytesPerHandover;
      if (!hand_over(full)) return channel_closed();
    }
    if (!hand_over(true)) return channel_closed();
    return std::nullopt;
  };
  return finish(channel, run());
}

// Sends only the requested ranges of a file but hashes all of it, and ends with a final message
// only if the digest equals the recorded one. Size and modification time are compared before
// anything is read, so a visibly changed file fails without sending a chunk.
std::optional<SendError> read_pending_ranges_job(ManifestRecord record, std::vector<PendingRange> pending,
                                                 async::Sender<SourceMessage> channel, files::FileSystem& fs) {
  auto run = [&]() -> std::optional<SendError> {
    if (!record.source) return SendError::code_only("session.file_source_missing");
    auto source = inspect_source_file(*record.source, fs);
    if (!source) {
      // A folder or a link where the file was: the source is not the one recorded.
      if (const auto* file = std::get_if<files::FileError>(&source.error().data());
          file && file->kind == files::FileErrorKind::source_not_regular)
        return SendError::file_as("file.source_changed", *file);
      return std::move(source.error());
    }
    auto time_ms = modified_time_ms(source->modified_ns);
    if (!time_ms) return std::move(time_ms.error());
    if (source->size != record.size || *time_ms != record.modified_time_ms)
      return SendError::code_only("file.source_changed");
    if (!record.content_hash) return SendError::code_only("file.hash_missing");
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const PendingRange& range = pending[i];
      // Ranges are half-open and must be sorted without overlap, because the pass below never goes
      // back. [10,20) followed by [20,30) is accepted; [10,20) followed by [15,30) is refused. All
      // are checked before the first byte is sent.
      const bool after_previous = i == 0 || range.start >= pending[i - 1].end;
      if (range.end < range.start || range.end > source->size || !after_previous)
        return SendError::code_only("file.source_seek");
    }
    // One pass from start to end through the open descriptor: every byte
    // goes into the whole-file digest, the pending ones also onto the wire.
    // The commit waits for the digest; a large file then never keeps the
    // receiver waiting for a first byte while it is hashed.
    std::vector<std::uint8_t> data;
    // Reads at the current position, then hashes and advances, so file_hash always covers exactly
    // the bytes before position. Both callers cap the length at one chunk size.
    const auto read_piece = [&](std::uint64_t length) -> std::optional<SendError> {
      data.assign(static_cast<std::size_t>(length), 0);
      if (auto read = files::read_source_range(*source, source->position, data); !read)
        return SendError::file_as("file.source_read", read.error());
      source->file_hash.update(std::span<const std::uint8_t>(data));
      source->position += length;
      return std::nullopt;
    };
    const auto hash_up_to = [&](std::uint64_t end) -> std::optional<SendError> {
      while (source->position < end) {
        if (auto failed = read_piece(std::min<std::uint64_t>(end - source->position, kSourceChunkSize))) return failed;
      }
      return std::nullopt;
    };
    // For a 100-byte file with ranges [10,20) and [50,60), bytes 0-9 are only hashed, 10-19 hashed
    // and sent, 20-49 hashed, 50-59 sent as well, and the call after the loop hashes 60-99. An
    // empty range sends nothing.
    for (const PendingRange& range : pending) {
      if (auto failed = hash_up_to(range.start)) return failed;
      while (source->position < range.end) {
        const std::uint64_t start = source->position;
        if (auto failed = read_piece(std::min<std::uint64_t>(range.end - start, kSourceChunkSize))) return failed;
        const Digest chunk_digest = blake3(data);
        if (!deliver(channel, SourceChunkMessage{record.file_id, start, std::move(data), chunk_digest}))
          return channel_closed();
        data = {};
      }
    }
    if (auto failed = hash_up_to(source->size)) return failed;
    // The file must still be the one read: same kind, size and time.
    const std::uint64_t size = source->size;
    auto digest = files::check_source_final_metadata(std::move(*source));
    if (!digest) return SendError::from_file(digest.error());
    // Catches content that differs although size and time match. The pending chunks have gone out
    // by then, so the receiver gets a failure in place of the final message.
    if (*digest != *record.content_hash) return SendError::code_only("file.source_changed");
    if (!deliver(channel, SourceFinalMessage{record.file_id, size, *digest})) return channel_closed();
    return std::nullopt;
  };
  return finish(channel, run());
}

// Returns a summary of a text source, refusing one that is empty, too long or not valid UTF-8.
Result<std::string, SendError> read_text_preview_job(std::string source, files::FileSystem& fs) {
  auto file = open_source_file(source, fs);
  if (!file) return fail(std::move(file.error()));
  std::string text;
  // The one extra byte reveals a source over the limit without asking for its size: if the buffer
  // fills up, the text is too long. Reading stops there, however large the source is.
  text.resize(kMaxTextSourceBytes + 1);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = fs.pread(file->get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SendError::file_as("file.source_read", files::FileError::last_io("read_text_source")));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  if (text.empty() || text.size() > kMaxTextSourceBytes || !utf8::is_valid(text))
    return fail(SendError::code_only("text.invalid_source"));
  auto preview = protocol::text_preview_summary(text);
  if (!preview) return fail(SendError::code_only("text.invalid_source"));
  return std::move(*preview);
}

// Gives the bytes that stand for a source: the URI behind a lease, a platform URI as it is, or the
// path as UTF-8. Nothing is returned when a lease yields no URI. A path with replaced bytes can no
// longer be turned back into the original name.
std::optional<std::vector<std::uint8_t>> source_locator_bytes(std::string_view source) {
  auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  switch (source_form(source)) {
    case SourceForm::file_lease:
    case SourceForm::directory_lease: {
      auto uri = files::lease_token_uri(source);
      if (!uri) return std::nullopt;
      return bytes(*uri);
    }
    case SourceForm::platform_uri:
      return bytes(source);
    case SourceForm::path:
      break;
  }
  // Paths are stored as UTF-8; bytes that are not are replaced.
  return bytes(utf8::is_valid(source) ? std::string(source) : lossy_utf8(source));
}

bool retain_sources_after_failure(std::string_view code) {
  return code == "transfer.offer_rejected" || code == "connection.peer_unavailable" ||
         code == "connection.peer_unreachable" || code == "lifecycle.receive_unavailable" ||
         connections::is_connection_loss_or_tls(code);
}

// Starts count readers that share one queue and one KeptSources. The file system is captured by
// address, so it must outlive every task returned.
std::vector<async::Task<std::optional<SendError>>> start_source_readers(const async::RuntimeHandle& runtime,
                                                                        std::shared_ptr<SendQueue> queue,
                                                                        std::size_t count,
                                                                        async::Sender<SourceMessage> channel,
                                                                        files::FileSystem& fs,
                                                                        std::shared_ptr<KeptSources> kept) {
  std::vector<async::Task<std::optional<SendError>>> tasks;
  tasks.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto job = [queue, sender = channel, fs = &fs, kept]() mutable {
      return read_sources_job(queue, std::move(sender), *fs, kept);
    };
    // Each reader has two senders: one moves into the job, which drops it in finish, and one stays
    // here to report a job that could not be run to its end. The coroutine reads its captures from
    // this closure, so the closure has to live until the coroutine finishes.
    auto body = [runtime, job = std::move(job),
                 sender = channel]() mutable -> asio::awaitable<std::optional<SendError>> {
      auto reading = runtime.run_reader(std::move(job), std::string("read_sources_job"));
      auto done = co_await std::move(reading);
      if (!done) {
        // The loop learns it from the channel, as from any reader.
        auto reporting = sender.send(SourceFailedMessage{"session.blocking_task"});
        (void)co_await std::move(reporting);
        co_return SendError::code_only("session.blocking_task");
      }
      co_return std::move(*done);
    };
    tasks.push_back(runtime.spawn(std::move(body), "read_sources"));
  }
  return tasks;
}

}  // namespace tarnuvo::send
