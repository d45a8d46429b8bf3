/*
 * Does the disk and database work of receiving files: opening part files, writing chunks,
 * checkpointing, committing under the final name and recording the result. The plain functions
 * block; the coroutines with "_job" in their names run such work on the runtime's blocking pool
 * and await it. A part file lives in a shared slot until a commit takes it out, after which later
 * users of the slot get receiver_committed. Data is made durable before the database speaks of it,
 * and a group of files is checked, settled, has its folders flushed and is recorded in that order.
 */
#include "tarnuvo/receive/file_jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <optional>

#include "tarnuvo/files/paths.hpp"
#include "tarnuvo/files/store.hpp"
#include "tarnuvo/storage/batch.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace tarnuvo::receive {
namespace fs = std::filesystem;

namespace {

// Flattens two layers of failure: the outer one says the pool did not complete the job, the inner
// one is the job's own result.
template <class T>
Result<T, ReceiveError> joined(Result<Result<T, ReceiveError>, async::RuntimeError> r) {
  if (!r) return fail(ReceiveError::blocking(r.error()));
  return std::move(*r);
}

// Hands the error back so that a caller can log and fail in one expression. The throttle key holds
// step and code, so one repeated failure does not hide a different one.
ReceiveError log_publish_record_failure(std::string_view step, ReceiveError error) {
  const std::string code = error.code();
  state::log_engine_event_throttled_owned("RECV publish_record " + std::string(step) + " " + code,
                                          "RECV publish_record_failed step=" + std::string(step) + " code=" + code);
  return error;
}

// The file stands under its name already; only its folder entry may not be
// durable.
ReceiveError folder_flush_failed(const IoError& failure) {
  state::log_engine_event_throttled_owned("RECV commit_folder_flush",
                                          "RECV commit_folder_flush_failed " + failure.log_fields());
  return ReceiveError::file(files::FileError::io_error(failure));
}

}  // namespace

// The key leaves out the details that the line carries: failures of the same stage and code are
// throttled together even when their errno or reason differs.
ReceiveError log_receive_file_failure(std::string_view stage, const files::FileError& error) {
  const std::string code = files::file_error_code(error);
  const std::string key = "RECV " + std::string(stage) + " " + code;
  std::string line = "RECV " + std::string(stage) + "_failed code=" + code;
  if (error.kind == files::FileErrorKind::io) {
    line += " " + error.io.log_fields();
  } else if (error.kind == files::FileErrorKind::unsafe_path) {
    line += " reason=" + std::string(files::unsafe_path_reason_name(error.reason));
  }
  state::log_engine_event_throttled(key, line);
  return ReceiveError::file(error);
}

// Creates the folder if needed and returns the free bytes of its disk. Whatever goes wrong, the
// caller learns only destination_unavailable.
Result<std::uint64_t, ReceiveError> check_receive_folder(const fs::path& folder) {
  const auto unavailable = ReceiveError::of(ReceiveErrorKind::destination_unavailable);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(unavailable);
  struct stat st {};
  // lstat does not follow a link, so a link to a folder is refused although create_directories
  // accepts it.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(unavailable);
  auto space = files::destination_free_space(folder);
  if (!space) return fail(unavailable);
  return space->free_bytes;
}

// The claim is not part of the planned file and stays at its default here; a caller that has one
// must set it before opening.
OpenPartRequest open_request_of(const PlannedFile& file) {
  return OpenPartRequest{file.open_mode, file.checkpoint_offset, file.destination_root, file.relative_path,
                         file.size, file.replace_existing};
}

// The checkpoint offset matters only when resuming; in create mode it is ignored.
Result<files::PartFile, ReceiveError> open_part_file(const OpenPartRequest& request, files::FileSystem& fs) {
  auto opened = request.mode == OpenMode::create
                    ? files::create_part_file(request.root, request.relative_path, request.size,
                                              request.replace_existing, fs)
                    : files::open_part_file_at_checkpoint(request.root, request.relative_path, request.size,
                                                          request.checkpoint_offset, request.replace_existing, fs);
  if (!opened)
    return fail(log_receive_file_failure(request.mode == OpenMode::create ? "part_create" : "part_resume",
                                         opened.error()));
  // The part file carries the claim from here on, so the claim lasts as long as the part file
  // does.
  opened->claim = request.claim;
  return std::move(*opened);
}

// Takes the buffer by value and returns it in ChunkWritten, so that a successful write lets the
// caller use the memory again. On failure the buffer is dropped.
Result<ChunkWritten, ReceiveError> write_chunk(std::vector<std::uint8_t> data, const files::SharedPartFile& slot,
                                               std::uint64_t offset, const Digest32& digest) {
  if (!slot) return fail(ReceiveError::of(ReceiveErrorKind::receiver_committed));
  auto written = slot->with([&](files::PartFile& part) {
    return files::write_part_chunk(part, offset, std::span<const std::uint8_t>(data), digest);
  });
  // The outer result is empty when a commit has already taken the part file from the slot; the
  // inner one is the outcome of the write itself.
  if (!written) return fail(ReceiveError::of(ReceiveErrorKind::receiver_committed));
  if (!*written) return fail(ReceiveError::file(written->error()));
  return ChunkWritten{**written, std::move(data)};
}

// Milliseconds since the epoch, cut down to whole ones: 1,500,999,999 ns gives 1500. A clock set
// before the epoch gives the largest value instead of a negative time.
std::int64_t checkpoint_time_ms(Clock::WallTime now) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return kMax;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? kMax : static_cast<std::int64_t>(ms);
}

// A checkpoint error that is neither a file nor a storage error is reported as a part file that is
// no longer there.
static ReceiveError checkpoint_failure(const files::CheckpointError& error) {
  if (auto* file = error.get<files::FileError>()) return ReceiveError::file(*file);
  if (auto* stored = error.get<storage::StorageError>()) return ReceiveError::storage(*stored);
  return ReceiveError::of(ReceiveErrorKind::receiver_committed);
}

// Flushes and stores in one blocking call, so sync_time covers both; checkpoint_job counts its
// flush alone. An empty list does nothing and succeeds.
Result<CheckpointDone, ReceiveError> checkpoint(const std::vector<files::CheckpointItem>& items,
                                                storage::SharedConnection& database, const Clock& clock) {
  CheckpointDone done;
  if (items.empty()) return done;
  files::StorageCheckpointStore store(database);
  const auto started = clock.steady_now();
  auto r = files::checkpoint_part_files(items, store, checkpoint_time_ms(clock.wall_now()));
  done.sync_time = clock.steady_now() - started;
  if (!r) return fail(checkpoint_failure(r.error()));
  // Generations are reported only after the whole checkpoint has succeeded, so a caller never
  // counts ranges as stored too early.
  for (const auto& item : items) done.generations[item.file_id] = item.generation;
  return done;
}

// Checks the hash and moves one part file to its final name. An empty optional means that the file
// stands at the planned path; a path means that it ended up elsewhere and the record must be
// changed to match.
Result<std::optional<fs::path>, ReceiveError> commit_file(const files::SharedPartFile& slot,
                                                          const Digest32& final_digest) {
  if (!slot) return fail(ReceiveError::of(ReceiveErrorKind::receiver_committed));
  // Taking the part out makes the commit a one-time step: a late chunk or a second commit finds
  // the slot empty. A failed commit does not put it back either.
  auto part = slot->take();
  if (!part) return fail(ReceiveError::of(ReceiveErrorKind::receiver_committed));
  // Copied now because the part is moved away in the next call.
  const fs::path planned = part->destination_path;
  auto committed = files::final_hash_part_file(std::move(*part), final_digest);
  if (!committed) return fail(log_receive_file_failure("commit", committed.error()));
  // The file stands under its name, but its folder entry may not survive a
  // crash: it is not answered as committed. A resume finds it in place.
  if (committed->folder_flush_failure) return fail(folder_flush_failed(*committed->folder_flush_failure));
  // Compared component by component, so "a//b" and "a/b" count as the same place.
  if (std::equal(committed->path.begin(), committed->path.end(), planned.begin(), planned.end()))
    return std::optional<fs::path>{};
  return std::optional<fs::path>(committed->path);
}

// The first half of a group commit: the content is checked, but the file keeps its part name until
// move_checked_file. With DataFlush::by_caller the caller must make the data durable in between.
Result<CheckedGroupFile, ReceiveError> check_file_in_group(const files::SharedPartFile& slot,
                                                           const Digest32& final_digest, files::DataFlush flush) {
  if (!slot) return fail(ReceiveError::of(ReceiveErrorKind::receiver_committed));
  auto part = slot->take();
  if (!part) return fail(ReceiveError::of(ReceiveErrorKind::receiver_committed));
  if (auto checked = files::check_part_file(*part, final_digest, flush); !checked)
    return fail(log_receive_file_failure("commit", checked.error()));
  CheckedGroupFile out{std::move(*part), {}};
  // Read from the moved part inside `out`, since `*part` has already been moved from.
  out.planned = out.part.destination_path;
  return out;
}

// The second half of a group commit, for a part whose data is already durable. The folder entry is
// not flushed here: its descriptor stays in the commit for flush_group_folders_job, and until that
// succeeds the file must not be reported as committed.
Result<GroupCommit, ReceiveError> move_checked_file(CheckedGroupFile file) {
  auto committed = files::commit_checked_part_file(std::move(file.part), files::FolderFlush::by_caller);
  if (!committed) return fail(log_receive_file_failure("commit", committed.error()));
  if (committed->folder_flush_failure) return fail(folder_flush_failed(*committed->folder_flush_failure));
  GroupCommit out;
  if (!std::equal(committed->path.begin(), committed->path.end(), file.planned.begin(), file.planned.end()))
    out.moved_to = committed->path;
  out.committed = std::move(*committed);
  return out;
}

// Returns one commit per file in the order of the input, so callers can match them by index. One
// file's failure does not stop the others.
SettledGroup settle_checked_group(std::vector<CheckedGroupFile> files, const Clock& clock) {
  SettledGroup settled;
  settled.commits.reserve(files.size());
  if (files.empty()) return settled;
  // The write-back of every file is started before any is waited for: the
  // disk takes their data at once, and the first wait commits the metadata
  // of all of them with one journal write on most file systems. Only these
  // files are flushed, never anything else on their disk. A file whose
  // write-back cannot be started or whose data is not durable stays a part
  // file and fails.
  const auto started = clock.steady_now();
  // Zero means no error so far. A failing call that leaves errno at 0 is stored as EIO, since
  // otherwise the file would pass as flushed.
  std::vector<int> errors(files.size(), 0);
  for (std::size_t i = 0; i < files.size(); ++i) {
    files::PartFile& part = files[i].part;
    // Offset 0 and length 0 cover the file to its end. This call only starts the write-back and
    // gives no durability; the fdatasync below does that.
    if (part.fs->sync_file_range(part.file.get(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0) errors[i] = errno != 0 ? errno : EIO;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    files::PartFile& part = files[i].part;
    if (errors[i] == 0 && part.fs->fdatasync(part.file.get()) != 0) errors[i] = errno != 0 ? errno : EIO;
  }
  // Measured before the renames, so it holds only the time spent on the data.
  settled.data_flush = clock.steady_now() - started;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (errors[i] != 0) {
      settled.commits.push_back(
          fail(log_receive_file_failure("commit", files::FileError::io_error("flush_part_file", errors[i]))));
      continue;
    }
    // Reached only with durable data. Renaming earlier could leave a final name with incomplete
    // content after a crash.
    settled.commits.push_back(move_checked_file(std::move(files[i])));
  }
  return settled;
}

// The commits are raw pointers and are read again after the awaits, so the caller must keep them
// and the file system alive until this coroutine ends.
asio::awaitable<Result<void, ReceiveError>> flush_group_folders_job(async::RuntimeHandle runtime,
                                                                    std::vector<GroupCommit*> commits,
                                                                    files::FileSystem* file_system) {
  // Each folder once: the files of a group share few folders.
  std::vector<int> folders;
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (GroupCommit* commit : commits) {
    const int folder = commit->committed.unflushed_folder.get();
    if (folder < 0) continue;
    struct stat st {};
    // Folders are told apart by device and inode because each commit holds a descriptor of its
    // own. Three files in two folders cause two flushes. If fstat fails the folder is flushed
    // anyway, at worst twice.
    if (::fstat(folder, &st) == 0) {
      const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(key);
    }
    folders.push_back(folder);
  }
  // Flushed side by side on the blocking pool: the flushes of a group's
  // folders overlap rather than queue one behind the other. The descriptors
  // stay open in the commits until every flush is joined.
  std::vector<async::Task<Result<int, async::RuntimeError>>> flushes;
  flushes.reserve(folders.size());
  for (const int folder : folders) {
    auto flush = [runtime, folder, file_system]() -> asio::awaitable<Result<int, async::RuntimeError>> {
      // EINVAL counts as success, being the answer of a file system that cannot sync a directory.
      // Other errno values are returned as the job's result.
      auto flushing = runtime.run_blocking(
          [folder, file_system] { return file_system->fsync(folder) != 0 && errno != EINVAL ? errno : 0; },
          "flush_group_folder");
      co_return co_await std::move(flushing);
    };
    flushes.push_back(runtime.spawn(std::move(flush), "flush_group_folder"));
  }
  std::optional<ReceiveError> failure;
  // Goes on joining after a failure, because a flush still under way uses a descriptor that is
  // released below. A lost task or a refused job counts as EIO, and the first failure is the one
  // logged and returned.
  for (auto& flush : flushes) {
    auto joined = co_await flush.join();
    const int error = !joined ? EIO : !*joined ? EIO : **joined;
    if (error != 0 && !failure) failure = folder_flush_failed(IoError{"sync_destination_directory", error});
  }
  // The descriptors are given up on failure too, so a second call with the same commits would find
  // nothing to flush.
  for (GroupCommit* commit : commits) commit->committed.unflushed_folder.reset();
  if (failure) co_return fail(std::move(*failure));
  co_return Result<void, ReceiveError>{};
}

// Tells whether a file was already moved to its final name although no record says so, as after a
// crash between the move and publish_records. True needs all of it: no part file left, a regular
// file of the exact size, and the expected digest. Any doubt or error answers false.
bool committed_before_record(const fs::path& root, std::string_view relative, std::uint64_t size,
                             const Digest32& expected) {
  auto validated = files::validate_relative_path(relative);
  if (!validated) return false;
  const fs::path destination = root / *validated;
  const auto hidden = files::hidden_part_path(destination);
  const auto legacy = files::legacy_part_path(destination);
  if (!hidden || !legacy) return false;
  // The lookups below go through this one descriptor, so they all see the same folder even if the
  // path is changed meanwhile.
  auto folder = files::open_directory_no_follow(destination.parent_path());
  if (!folder) return false;
  struct stat st {};
  for (const fs::path* part : {&*hidden, &*legacy}) {
    // Only ENOENT proves that a part file is absent. One that exists, or a lookup failing for
    // another reason, means the commit cannot be taken as finished.
    if (::fstatat(folder->get(), part->filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
      return false;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO under this name, and O_NOFOLLOW refuses a
  // link; the type is checked right after.
  UniqueFd file(::openat(folder->get(), destination.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != size)
    return false;
  Blake3Hasher hasher;
  std::vector<std::uint8_t> buffer(files::clamp_chunk_length(size));
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  // The bytes read are counted against the size again because the file may have grown or shrunk
  // since fstat.
  return total == size && hasher.finalize() == expected;
}

// A group of one, so single files and groups keep the same order of steps.
Result<void, ReceiveError> publish_record(const PublishRecord& record, storage::SharedConnection& database) {
  return publish_records(std::span<const PublishRecord>(&record, 1), database);
}

namespace {

// The fingerprint is read before the transaction, so the database lock is
// not held over the file system.
std::optional<storage::FinalFileFingerprint> fingerprint_of(const PublishRecord& record) {
  // A file that is to be removed after recording needs no fingerprint. A fingerprint that cannot
  // be read is left out as well, without failing the record.
  if (record.remove_received || record.skip_fingerprint) return std::nullopt;
  auto print = files::file_fingerprint(record.final_path);
  if (!print) return std::nullopt;
  storage::FinalFileFingerprint stored_print;
  stored_print.size = print->size;
  stored_print.final_mtime_ns = static_cast<std::int64_t>(print->final_mtime_ns);
  stored_print.final_file_key = storage::Bytes(print->final_file_key.begin(), print->final_file_key.end());
  return stored_print;
}

// The last ranges of the records inside the caller's transaction: one call
// per run of one transfer's records, which writes the transfer's row once
// for all of them rather than once per file.
Result<void, ReceiveError> store_verified_ranges(storage::Connection& c, std::span<const PublishRecord> records) {
  std::size_t next = 0;
  while (next < records.size()) {
    const TransferId& transfer_id = records[next].transfer_id;
    std::vector<storage::FileCheckpoint> files;
    std::int64_t at = 0;
    // Only neighbouring records of a transfer form a run: the order A, A, B, A gives three runs.
    // Callers should keep a transfer's records together to get the single write.
    for (; next < records.size() && records[next].transfer_id == transfer_id; ++next) {
      const PublishRecord& record = records[next];
      // A record without ranges has nothing left to checkpoint; its state is still stored by
      // store_record.
      if (record.verified_ranges.empty()) continue;
      storage::FileCheckpoint file{record.file_id, {}, record.checkpoint_generation};
      file.ranges.reserve(record.verified_ranges.size());
      for (auto [start, end] : record.verified_ranges) file.ranges.push_back(storage::ByteRange{start, end});
      files.push_back(std::move(file));
      // The run is written with one time, that of its last record with ranges.
      at = record.checkpoint_ms;
    }
    if (files.empty()) continue;
    auto checkpointed = storage::write_transfer_checkpoints(c, transfer_id, files, at);
    if (!checkpointed)
      return fail(ReceiveError::stored_code(std::string(storage::storage_error_code(checkpointed.error()))));
  }
  return {};
}

// One file's other rows inside the caller's transaction, after its ranges.
Result<void, ReceiveError> store_record(storage::Connection& c, const PublishRecord& record,
                                        const std::optional<storage::FinalFileFingerprint>& fingerprint) {
  // Set only when the file ended up under another name than planned; the stored path then has to
  // follow it.
  if (record.new_relative_path) {
    auto renamed = storage::rename_transfer_file(c, record.transfer_id, record.file_id, *record.new_relative_path);
    if (!renamed) return fail(log_publish_record_failure("relative_path", ReceiveError::storage(renamed.error())));
  }
  auto state = storage::update_transfer_file_state(c, record.transfer_id, record.file_id,
                                                   storage::TransferFileState::completed, record.actual_hash);
  if (!state) return fail(log_publish_record_failure("file_state", ReceiveError::storage(state.error())));
  // A fingerprint that cannot be stored only costs the later duplicate check.
  if (fingerprint) (void)storage::record_final_file_fingerprint(c, record.transfer_id, record.file_id, *fingerprint);
  return {};
}

}  // namespace

// Records finished files in one transaction: the ranges of all records first, then each file's
// path, state and fingerprint. The first failure returns before the commit. Files marked for
// removal are deleted only after the commit, so a remove_failed error means that the rows are
// already stored.
Result<void, ReceiveError> publish_records(std::span<const PublishRecord> records, storage::SharedConnection& database) {
  if (records.empty()) return {};
  std::vector<std::optional<storage::FinalFileFingerprint>> fingerprints;
  fingerprints.reserve(records.size());
  // Exactly one entry per record, empty or not, because the loop below pairs them by index.
  for (const auto& record : records) fingerprints.push_back(fingerprint_of(record));
  auto stored = database.with([&](storage::Connection& c) -> Result<void, ReceiveError> {
    auto batch = storage::WriteBatch::begin(c);
    if (!batch) return fail(log_publish_record_failure("file_state", ReceiveError::storage(batch.error())));
    if (auto ranges = store_verified_ranges(c, records); !ranges) return fail(ranges.error());
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (auto one = store_record(c, records[i], fingerprints[i]); !one) return fail(one.error());
    }
    auto committed = batch->commit();
    if (!committed) return fail(log_publish_record_failure("file_state", ReceiveError::storage(committed.error())));
    return {};
  });
  if (!stored) return fail(stored.error());
  for (const auto& record : records) {
    if (!record.remove_received) continue;
    std::error_code ec;
    // fs::remove returns false without an error when the file is already gone; that is treated as
    // a failure with ENOENT. The loop ends there, and later files marked for removal stay on disk.
    if (!fs::remove(record.final_path, ec) || ec) {
      const int err = ec ? ec.value() : ENOENT;
      state::log_engine_event_throttled_owned(
          "RECV publish_remove_failed", "RECV publish_remove_failed code=file.remove_failed kind=" +
                                            std::string(io_error_kind_name(io_error_kind_from_errno(err))) +
                                            " errno=" + std::to_string(err));
      return fail(ReceiveError::of(ReceiveErrorKind::remove_failed));
    }
  }
  return {};
}

// The folder is taken by value and moved into the job, so it outlives the caller's own copy while
// the pool works.
asio::awaitable<Result<std::uint64_t, ReceiveError>> check_receive_folder_job(async::RuntimeHandle runtime,
                                                                               fs::path folder) {
  auto r_pending = runtime.run_blocking([folder = std::move(folder)] { return check_receive_folder(folder); },
                                         "check_receive_folder_job");
  auto r = co_await std::move(r_pending);
  co_return joined(std::move(r));
}

// The file system is passed as a plain pointer and must stay alive until the job has ended.
asio::awaitable<Result<files::PartFile, ReceiveError>> open_part_file_job(async::RuntimeHandle runtime,
                                                                          OpenPartRequest request,
                                                                          files::FileSystem* fs) {
  auto r_pending = runtime.run_blocking([request = std::move(request), fs] { return open_part_file(request, *fs); },
                                         "open_part_file_job");
  auto r = co_await std::move(r_pending);
  co_return joined(std::move(r));
}

// The job holds its own reference to the slot, so the slot stays valid even if the session drops
// it during the write. The lambda is mutable because it moves the buffer out of its capture and
// back into the result.
asio::awaitable<Result<ChunkWritten, ReceiveError>> write_chunk_job(async::RuntimeHandle runtime,
                                                                    std::vector<std::uint8_t> data,
                                                                    files::SharedPartFile slot, std::uint64_t offset,
                                                                    Digest32 digest) {
  auto job = [data = std::move(data), slot = std::move(slot), offset, digest]() mutable {
    return write_chunk(std::move(data), slot, offset, digest);
  };
  auto r_pending = runtime.run_blocking(std::move(job), "write_chunk_job");
  auto r = co_await std::move(r_pending);
  co_return joined(std::move(r));
}

// Opens the part file and writes its first chunk in one trip to the pool instead of two. The new
// slot comes back in `opened` for the chunks that follow; if the write fails, the slot is released
// and the caller gets only the error.
asio::awaitable<Result<ChunkWritten, ReceiveError>> open_and_write_chunk_job(async::RuntimeHandle runtime,
                                                                             OpenPartRequest request,
                                                                             files::FileSystem* fs,
                                                                             std::vector<std::uint8_t> data,
                                                                             std::uint64_t offset, Digest32 digest) {
  auto job = [request = std::move(request), fs, data = std::move(data), offset,
              digest]() mutable -> Result<ChunkWritten, ReceiveError> {
    auto opened = open_part_file(request, *fs);
    if (!opened) return fail(opened.error());
    auto slot = files::share_part_file(std::move(*opened));
    auto written = write_chunk(std::move(data), slot, offset, digest);
    if (!written) return fail(written.error());
    written->opened = std::move(slot);
    return written;
  };
  auto r_pending = runtime.run_blocking(std::move(job), "open_and_write_chunk_job");
  auto r = co_await std::move(r_pending);
  co_return joined(std::move(r));
}

namespace {

// Marks what a checkpoint left under way as failed when it ends, so that the
// checkpoints after it never wait for it in vain.
struct ProgressMark {
  std::shared_ptr<CheckpointProgress> own;
  // The value is stored before the waiters are woken, so a woken step_ended always reads the new
  // state. A checkpoint without progress of its own skips this.
  void set(std::atomic<int> CheckpointProgress::*step, int value) const {
    if (!own) return;
    (own.get()->*step).store(value);
    own->changed.notify_all();
  }
  ~ProgressMark() {
    if (!own) return;
    int under_way = 0;
    // Changes a step only while it is still 0, so a step that finished keeps its 1.
    own->flushed.compare_exchange_strong(under_way, -1);
    // A failed exchange writes the found value into under_way; without this reset the second
    // exchange would compare with 1 and leave `stored` at 0, and its waiters would hang.
    under_way = 0;
    own->stored.compare_exchange_strong(under_way, -1);
    own->changed.notify_all();
  }
};

// The end of a step of the checkpoint before: 1 done, -1 failed.
asio::awaitable<int> step_ended(std::shared_ptr<CheckpointProgress> before, std::atomic<int> CheckpointProgress::*step) {
  // Listens before it reads the state. In the other order, a change between the read and the wait
  // would go unnoticed.
  for (;;) {
    auto ticket = before->changed.listen();
    if (const int state = (before.get()->*step).load(); state != 0) co_return state;
    co_await ticket.wait();
  }
}

}  // namespace

// Runs a checkpoint as two chained steps, so that neighbours overlap without overtaking. With A
// before B, B flushes once A has flushed, possibly while A is still storing, but B stores only
// after A has stored. The database thus never gets a later checkpoint ahead of an earlier one.
asio::awaitable<Result<CheckpointDone, ReceiveError>> checkpoint_job(
    async::RuntimeHandle runtime, std::vector<files::CheckpointItem> items,
    std::shared_ptr<storage::SharedConnection> database, std::shared_ptr<const Clock> clock,
    std::shared_ptr<CheckpointProgress> before, std::shared_ptr<CheckpointProgress> own) {
  // Created before the first early return, so whichever way the coroutine ends, unfinished steps
  // are marked failed.
  const ProgressMark mark{std::move(own)};
  // Shared because the flush job, the store job and the final loop all read the same items.
  auto shared_items = std::make_shared<const std::vector<files::CheckpointItem>>(std::move(items));
  CheckpointDone done;
  if (before) {
    auto waiting = step_ended(before, &CheckpointProgress::flushed);
    // A failed predecessor fails this checkpoint too, and through the mark every checkpoint
    // chained behind it.
    if (co_await std::move(waiting) != 1) co_return fail(ReceiveError::of(ReceiveErrorKind::checkpoint_missing));
  }
  auto flush = [shared_items, clock]() -> Result<std::chrono::nanoseconds, ReceiveError> {
    const auto started = clock->steady_now();
    auto flushed = files::flush_checkpoint_items(*shared_items);
    if (!flushed) return fail(checkpoint_failure(flushed.error()));
    return clock->steady_now() - started;
  };
  auto flush_pending = runtime.run_blocking(std::move(flush), "checkpoint_flush_job");
  auto flushed = joined(co_await std::move(flush_pending));
  if (!flushed) co_return fail(flushed.error());
  done.sync_time = *flushed;
  // Announced before waiting for the earlier store; this is what lets the next checkpoint start
  // its flush early.
  mark.set(&CheckpointProgress::flushed, 1);
  if (before) {
    auto waiting = step_ended(before, &CheckpointProgress::stored);
    if (co_await std::move(waiting) != 1) co_return fail(ReceiveError::of(ReceiveErrorKind::checkpoint_missing));
  }
  auto store = [shared_items, database, clock]() -> Result<void, ReceiveError> {
    // An empty checkpoint writes no rows but still goes through both steps, which keeps the chain
    // moving for the one after it.
    if (shared_items->empty()) return {};
    files::StorageCheckpointStore stored(*database);
    auto written = stored.write_transfer_checkpoint(*shared_items, checkpoint_time_ms(clock->wall_now()));
    if (!written) return fail(ReceiveError::storage(std::move(written.error())));
    return {};
  };
  auto store_pending = runtime.run_blocking(std::move(store), "checkpoint_store_job");
  auto stored = joined(co_await std::move(store_pending));
  if (!stored) co_return fail(stored.error());
  mark.set(&CheckpointProgress::stored, 1);
  // Reached only when flush and store have both succeeded.
  for (const auto& item : *shared_items) done.generations[item.file_id] = item.generation;
  co_return done;
}

// If the pool refuses the job, commit_file has not run and the part file is still in its slot.
asio::awaitable<Result<std::optional<fs::path>, ReceiveError>> commit_file_job(async::RuntimeHandle runtime,
                                                                               files::SharedPartFile slot,
                                                                               Digest32 final_digest) {
  auto job = [slot = std::move(slot), final_digest] { return commit_file(slot, final_digest); };
  auto r_pending = runtime.run_blocking(std::move(job), "commit_file_job");
  auto r = co_await std::move(r_pending);
  co_return joined(std::move(r));
}

// Record and database handle are held by the job itself, so both last until the transaction and a
// possible removal are over.
asio::awaitable<Result<void, ReceiveError>> publish_record_job(async::RuntimeHandle runtime, PublishRecord record,
                                                               std::shared_ptr<storage::SharedConnection> database) {
  auto job = [record = std::move(record), database = std::move(database)] {
    return publish_record(record, *database);
  };
  auto r_pending = runtime.run_blocking(std::move(job), "publish_record_job");
  auto r = co_await std::move(r_pending);
  co_return joined(std::move(r));
}

// Returns one result per check in the order of the checks. Flushing is left to the caller, which
// settle_checked_group does for the whole group at once.
asio::awaitable<std::vector<Result<CheckedGroupFile, ReceiveError>>> check_files_in_group_job(
    async::RuntimeHandle runtime, std::vector<GroupCheck> checks) {
  // Counted before the move empties the vector; a refused job needs it to answer for each check.
  const std::size_t count = checks.size();
  auto job = [checks = std::move(checks)] {
    std::vector<Result<CheckedGroupFile, ReceiveError>> out;
    out.reserve(checks.size());
    for (const GroupCheck& check : checks)
      out.push_back(check_file_in_group(check.slot, check.final_digest, files::DataFlush::by_caller));
    return out;
  };
  auto r_pending = runtime.run_blocking(std::move(job), "check_files_in_group_job");
  auto r = co_await std::move(r_pending);
  if (r) co_return std::move(*r);
  std::vector<Result<CheckedGroupFile, ReceiveError>> refused;
  for (std::size_t i = 0; i < count; ++i) refused.push_back(fail(ReceiveError::blocking(r.error())));
  co_return refused;
}

// The checked parts move into the job, so the caller has only the returned commits to go by
// afterwards. They keep the order of the files in both outcomes.
asio::awaitable<SettledGroup> settle_checked_group_job(async::RuntimeHandle runtime,
                                                       std::vector<CheckedGroupFile> files,
                                                       std::shared_ptr<const Clock> clock) {
  const std::size_t count = files.size();
  auto job = [files = std::move(files), clock = std::move(clock)]() mutable {
    return settle_checked_group(std::move(files), *clock);
  };
  auto r_pending = runtime.run_blocking(std::move(job), "settle_checked_group_job");
  auto r = co_await std::move(r_pending);
  if (r) co_return std::move(*r);
  // The pool refused the job: no file was moved, each fails alike.
  SettledGroup refused;
  for (std::size_t i = 0; i < count; ++i) refused.commits.push_back(fail(ReceiveError::blocking(r.error())));
  co_return refused;
}

// The records are owned by the job, which keeps the span given to publish_records valid
// throughout. An empty list succeeds without touching the database.
asio::awaitable<Result<void, ReceiveError>> publish_records_job(async::RuntimeHandle runtime,
                                                                std::vector<PublishRecord> records,
                                                                std::shared_ptr<storage::SharedConnection> database) {
  auto job = [records = std::move(records), database = std::move(database)] {
    return publish_records(records, *database);
  };
  auto r_pending = runtime.run_blocking(std::move(job), "publish_records_job");
  auto r = co_await std::move(r_pending);
  co_return joined(std::move(r));
}

}  // namespace tarnuvo::receive
