#pragma once
// Send sources: where each file of an outgoing transfer is read from, the
// manifest record that names it, and the reader jobs that stream a source's
// chunks to the payload loop through one bounded channel.
//
// A source is a file system path, a file lease token ("native-fd:v1:"), a
// folder lease token ("native-dir:v1:", "native-dir-file:v1:") or a platform
// URI ("content://", "ios-scoped:v1:"). Paths are opened without following
// links and read through the descriptor that was opened, never reopened.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnuvo/async/channel.hpp"
#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/common/open_files.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/files/manifest.hpp"
#include "tarnuvo/files/source.hpp"
#include "tarnuvo/send/error.hpp"

namespace tarnuvo::send {

using FileId = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kSourceChunkSize = 4 * 1024 * 1024;
// Readers running at once, and the messages their shared channel holds.
inline constexpr std::size_t kReaderBatch = 4;
inline constexpr std::size_t kReaderChannelCapacity = 4;
// What one reader job reads at most before it ends and another takes its
// place: small files go many to a job, a large one is a job of its own.
inline constexpr std::size_t kFilesPerReaderJob = 64;
inline constexpr std::uint64_t kBytesPerReaderJob = 4 * 1024 * 1024;
// A file of at most this size is read by a reader job as one piece and
// handed over with others (`SourceFilesMessage`): whenever the channel has
// room, and at the latest once this many files or bytes are gathered.
inline constexpr std::uint64_t kWholeFileBytes = 1024 * 1024;
inline constexpr std::size_t kFilesPerHandover = 16;
inline constexpr std::uint64_t kBytesPerHandover = 1024 * 1024;
inline constexpr std::size_t kMaxTextSourceBytes = 1024 * 1024;

// One record of a send's manifest: the walked entry plus its id, its
// last-write time and the digest of its content when it was prepared.
struct ManifestRecord : files::ManifestSourceEntry {
  FileId file_id{};
  std::int64_t modified_time_ms = 0;  // 0 for folders
  std::optional<Digest> content_hash;  // files only

  bool operator==(const ManifestRecord&) const = default;
};

// File id of the record at `position` (counted from 1): 8 zero bytes, then
// the position as a big-endian 64-bit number.
FileId manifest_file_id(std::uint64_t position);

struct SourceChunkMessage {
  FileId file_id{};
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> data;  // 1 .. 4 MiB
  Digest chunk_digest{};
};
struct SourceFinalMessage {
  FileId file_id{};
  std::uint64_t size = 0;
  Digest file_digest{};
  // The reader job ends after this file, having read its share.
  bool reader_ends = false;
};
struct SourceFailedMessage {
  std::string code;
};
// One small file read whole and checked unchanged: its bytes are its only
// chunk, so one digest is both that chunk's and the file's.
struct SourceWholeFile {
  FileId file_id{};
  std::vector<std::uint8_t> data;  // the whole file; empty for an empty file
  Digest digest{};
};
// Small files of one reader job handed over together.
struct SourceFilesMessage {
  std::vector<SourceWholeFile> files;
  // The reader job ends after the last of these files, having read its share.
  bool reader_ends = false;
};
using SourceMessage = std::variant<SourceChunkMessage, SourceFinalMessage, SourceFailedMessage, SourceFilesMessage>;

enum class SourceForm { path, file_lease, directory_lease, platform_uri };
SourceForm source_form(std::string_view source);

// Opens the source for reading: a lease or URI through the lease layer (its
// code unchanged), a path without following a final link ("file.source_open").
Result<files::UniqueFd, SendError> open_source_file(std::string_view source,
                                                    files::FileSystem& fs = files::file_system());

// A source opened and turned into a descriptor of a regular file: paths
// without following links, leases and URIs through their handle.
Result<files::SourceDescriptor, SendError> inspect_source_file(std::string_view source,
                                                               files::FileSystem& fs = files::file_system());

// At most this many sources of one send stay open from their hashing to
// their payload.
inline constexpr std::size_t kKeptSourceLimit = 256;

// The sources of one send as its preparation hashed them, kept open for the
// payload so that a file is opened once: at most `limit` handles, and no
// more than the engine's open-file budget gives (each kept handle holds one
// of it), those of the files earliest in manifest order (the first the
// payload reads, so the handles are given back soonest); of every file
// hashed, what identifies it. Shared by the preparation's threads and the
// reader jobs.
class KeptSources {
 public:
  explicit KeptSources(std::size_t limit = kKeptSourceLimit, std::shared_ptr<OpenFileBudget> budget = nullptr)
      : limit_(limit), budget_(std::move(budget)) {}

  // A source read whole and checked unchanged: its identity is noted, its
  // handle kept (buffer given back) while there is room within the limit and
  // the budget, or it comes before a kept one, which is then closed; else it
  // is closed now and opened again for the payload.
  void keep(const FileId& id, files::SourceDescriptor source);

  // The source of `record` for a whole read: its kept handle set back to its
  // start (taken: a later send opens it again), else the source opened again,
  // which must be the very file hashed, with its size and time
  // ("file.source_changed" else); a file this send never hashed is opened as
  // it is.
  Result<files::SourceDescriptor, SendError> open(const ManifestRecord& record, files::FileSystem& fs);

  // Closes every kept handle; the identities stay for later opens.
  void close_kept();

  std::size_t open_count() const;

 private:
  struct Kept {
    files::SourceDescriptor source;
    OpenFileClaim claim;  // empty without a budget
  };
  mutable std::mutex mutex_;
  std::size_t limit_;
  std::shared_ptr<OpenFileBudget> budget_;
  std::map<FileId, files::SourceIdentity> identities_;
  std::map<FileId, Kept> open_;
};

// Whole milliseconds since 1970 of a last-write time in nanoseconds;
// "file.source_metadata" before 1970.
Result<std::int64_t, SendError> modified_time_ms(std::int64_t modified_ns);

// First send of one file: every chunk, then the final digest once the open
// file proved unchanged; on failure a `Failed` message. The source comes from
// `kept` when given. Runs on the reader pool; blocks while the channel is full
// and stops with "session.source_channel_closed" once its receiver is gone.
std::optional<SendError> read_source_job(ManifestRecord record, async::Sender<SourceMessage> channel,
                                         files::FileSystem& fs = files::file_system(),
                                         std::shared_ptr<KeptSources> kept = nullptr);

// The files of a first send, taken one at a time in manifest order by its
// reader jobs.
class SendQueue {
 public:
  explicit SendQueue(std::vector<ManifestRecord> entries) : entries_(std::move(entries)) {}
  // The next file; nothing once every file was taken.
  const ManifestRecord* take() {
    const std::size_t i = next_.fetch_add(1);
    return i < entries_.size() ? &entries_[i] : nullptr;
  }
  bool exhausted() const { return next_.load() >= entries_.size(); }

 private:
  const std::vector<ManifestRecord> entries_;
  std::atomic<std::size_t> next_{0};
};

// First send of the files a job takes from `queue`, one after another, until
// the queue is empty or the job has read `kFilesPerReaderJob` files or
// `kBytesPerReaderJob` bytes; the message of the file that ends it says so.
// A file of up to `kWholeFileBytes` goes whole into a `SourceFilesMessage`
// with the small files read before it (the files gathered are handed over as
// soon as the channel has room, so a loop waiting for them gets them at
// once, and a busy loop gets many files for one hand-over); a larger file
// goes as `read_source_job` sends it, after the files gathered before it.
// The first failure ends the job, after the files read before it.
std::optional<SendError> read_sources_job(std::shared_ptr<SendQueue> queue, async::Sender<SourceMessage> channel,
                                          files::FileSystem& fs = files::file_system(),
                                          std::shared_ptr<KeptSources> kept = nullptr);

// A byte range [start, end).
struct PendingRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const PendingRange&) const = default;
};

// Resume of one file: the open source must still have the recorded size and
// time; it is then read once from start to end through that descriptor, the
// bytes of `pending` (ascending) sent as chunks on the way, and the final
// digest delivered only when the whole content still has the recorded digest
// and the descriptor passes its final check ("file.source_changed" else).
std::optional<SendError> read_pending_ranges_job(ManifestRecord record, std::vector<PendingRange> pending,
                                                 async::Sender<SourceMessage> channel,
                                                 files::FileSystem& fs = files::file_system());

// The preview of a text transfer's source: 1 byte to 1 MiB of UTF-8, else
// "text.invalid_source".
Result<std::string, SendError> read_text_preview_job(std::string source,
                                                     files::FileSystem& fs = files::file_system());

// What a file row stores of its source: a path as UTF-8, a platform URI
// unchanged, a lease token as the URI it carries (nothing without one).
std::optional<std::vector<std::uint8_t>> source_locator_bytes(std::string_view source);

// True for the failures after which a send keeps its sources for a retry.
bool retain_sources_after_failure(std::string_view code);

// `count` reader jobs (`read_sources_job`) over `queue`, each on the
// runtime's reader pool with its own sending end of `channel`. A job the pool
// does not run reports "session.blocking_task" through the channel too.
std::vector<async::Task<std::optional<SendError>>> start_source_readers(
    const async::RuntimeHandle& runtime, std::shared_ptr<SendQueue> queue, std::size_t count,
    async::Sender<SourceMessage> channel, files::FileSystem& fs = files::file_system(),
    std::shared_ptr<KeptSources> kept = nullptr);

}  // namespace tarnuvo::send
