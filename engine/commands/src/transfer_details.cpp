/*
 * Builds a detailed view of a transfer, grouped by top-level file or folder, and streams it to
 * watchers. A tracker turns the file list and progress events into snapshots with rates and
 * durations; the registry stores the latest snapshot of a transfer and posts it, encoded, to the
 * registered sinks. A final publication or a removal takes the sinks out of the registry and
 * releases them. The registry guards its entries with a mutex and makes its state queries outside
 * it, while a tracker takes no lock of its own, so calls on one tracker must not overlap.
 */
#include "tarnuvo/commands/transfer_details.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "tarnuvo/state/interface.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"

namespace tarnuvo::commands {

namespace {

using state::TransferDetailItemStatus;

constexpr std::uint64_t kDetailU64Max = std::numeric_limits<std::uint64_t>::max();

// Adds without wrapping round: the largest value minus 1, plus 5, gives the largest value.
// Comparing against the maximum minus b avoids an overflow in the check itself.
std::uint64_t detail_add(std::uint64_t a, std::uint64_t b) { return a > kDetailU64Max - b ? kDetailU64Max : a + b; }

// Strips slashes at both ends and keeps the inner ones: "/a/b/" becomes "a/b", and "///" becomes
// empty.
std::string_view trim_slashes(std::string_view path) {
  const auto first = path.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  const auto last = path.find_last_not_of('/');
  return path.substr(first, last - first + 1);
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::uint8_t> encode_detail_item(const state::TransferDetailSnapshot& snapshot) {
  state::WireWriter out;
  out.u8(0);  // a stream item is a success frame
  encode(out, snapshot);
  return out.take();
}

// Resetting the pointer makes a second call harmless, and a sink that was moved away is skipped in
// the same way.
void release_detail_sink(DetailSink& sink) {
  if (sink) sink->release();
  sink.reset();
}

// The first item for a watcher when no snapshot is stored yet: the id and the peak, with
// everything else at its default.
state::TransferDetailSnapshot default_detail_snapshot(std::string_view transfer_id, std::uint64_t peak) {
  state::TransferDetailSnapshot snapshot;
  snapshot.transfer_id = std::string(transfer_id);
  snapshot.peak_bytes_per_second = peak;
  return snapshot;
}

}  // namespace

// ---------------------------------------------------------------- registry

DetailStateQueries engine_state_queries() {
  // Either query may be left empty in a registry built another way; the peak then counts as 0 and
  // the transfer as not finished.
  return DetailStateQueries{
      [](std::string_view id) { return state::peak_transfer_rate(id); },
      [](std::string_view id) { return state::transfer_is_finished(id); },
  };
}

TransferDetailsRegistry::TransferDetailsRegistry(DetailStateQueries queries) : queries_(std::move(queries)) {}

// Allocated once and not destroyed, so code that still runs during static destruction at exit
// finds a live registry.
TransferDetailsRegistry& transfer_details_registry() {
  static auto* registry = new TransferDetailsRegistry();
  return *registry;
}

// Numbers grow with each use, so the entry with the lowest number is the one stored or refreshed
// longest ago; evict_for relies on this.
std::uint64_t TransferDetailsRegistry::next_sequence() { return sequence_.fetch_add(1) + 1; }

// Reads the total kept by recount without taking the mutex, which keeps the check in
// publish_if_due cheap.
std::size_t TransferDetailsRegistry::total_detail_watchers() const { return watcher_total_.load(); }

std::uint64_t TransferDetailsRegistry::peak_rate(std::string_view transfer_id) const {
  return queries_.peak_rate ? queries_.peak_rate(transfer_id) : 0;
}

// Call with the mutex held after the watcher lists change. It sums afresh instead of adjusting, so
// lists with 2, 0 and 3 watchers give 5 whatever happened before.
void TransferDetailsRegistry::recount() {
  std::size_t total = 0;
  for (const auto& [id, entry] : entries_) total += entry.watchers.size();
  watcher_total_.store(total);
}

// Call with the mutex held before adding an entry. It makes room for one by dropping the oldest
// entry without watchers; with sequences 4 (watched), 7 and 9, the entry numbered 7 goes. If all
// entries are watched, none is dropped and the map stays full.
void TransferDetailsRegistry::evict_for(const std::string& transfer_id) {
  if (entries_.size() < kMaxDetailEntries || entries_.contains(transfer_id)) return;
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!it->second.watchers.empty()) continue;
    if (oldest == entries_.end() || it->second.sequence < oldest->second.sequence) oldest = it;
  }
  if (oldest != entries_.end()) entries_.erase(oldest);
}

void post_to_detail_watchers(std::vector<DetailSink>& watchers, const state::TransferDetailSnapshot& snapshot) {
  if (watchers.empty()) return;
  // Encoded once and shared by all the watchers, because the bytes are the same for each of them.
  const std::vector<std::uint8_t> item = encode_detail_item(snapshot);
  for (auto it = watchers.begin(); it != watchers.end();) {
    if (*it && (*it)->post(item)) {
      ++it;
      continue;
    }
    // A sink that refuses the item is released and taken off the list, so a watcher that has gone
    // away receives no later posts.
    release_detail_sink(*it);
    it = watchers.erase(it);
  }
}

// Stores and posts a progress snapshot while keeping the watchers registered;
// publish_transfer_details is the one that ends their streams.
void TransferDetailsRegistry::store_live_details(std::string_view transfer_id,
                                                 const state::TransferDetailSnapshot& snapshot) {
  const std::string id(transfer_id);
  std::lock_guard<std::mutex> guard(mutex_);
  evict_for(id);
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    // Still full after the eviction attempt means that the other entries are watched, so this
    // snapshot is dropped instead of pushing one of them out.
    if (entries_.size() >= kMaxDetailEntries) return;
    it = entries_.emplace(id, Entry{{}, std::nullopt, next_sequence()}).first;
  }
  it->second.snapshot = snapshot;
  // Refreshing the number on each update keeps an active transfer away from eviction.
  it->second.sequence = next_sequence();
  // Posting under the lock keeps one transfer's live posts in order; the
  // host's frame posting never blocks.
  post_to_detail_watchers(it->second.watchers, snapshot);
  // Posting may have removed watchers, so the total is taken again.
  recount();
}

// Works in steps: copy the stored snapshot under the lock, send it without the lock, register the
// sink under the lock, then check again whether the transfer has finished.
void TransferDetailsRegistry::watch_transfer_details_stream(std::string transfer_id, DetailSink sink) {
  if (!sink) return;
  // Stays empty for an unknown transfer and also for an entry that holds watchers but has had no
  // snapshot yet.
  std::optional<state::TransferDetailSnapshot> stored;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto it = entries_.find(transfer_id); it != entries_.end()) stored = it->second.snapshot;
  }
  const std::uint64_t peak = peak_rate(transfer_id);
  const bool finished = queries_.is_finished && queries_.is_finished(transfer_id);
  state::TransferDetailSnapshot first = stored ? std::move(*stored) : default_detail_snapshot(transfer_id, peak);
  // The stored snapshot may be older than the engine's peak, so the larger one counts: 500 stored
  // and 800 now gives 800.
  first.peak_bytes_per_second = std::max(first.peak_bytes_per_second, peak);
  // Sent before the sink is registered, so no live update can reach the watcher ahead of this
  // first item.
  const bool accepted = sink->post(encode_detail_item(first));
  // A finished transfer gets this one item and its stream ends; nothing further is expected for
  // it.
  if (!accepted || finished) {
    release_detail_sink(sink);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    evict_for(transfer_id);
    auto it = entries_.find(transfer_id);
    // The entry may hold no snapshot at first; it exists so that the sink has a place to wait for
    // the first live update.
    if (it == entries_.end() && entries_.size() < kMaxDetailEntries) {
      it = entries_.emplace(transfer_id, Entry{{}, std::nullopt, next_sequence()}).first;
    }
    // At the limit the newcomer has had its first item but is not registered; the watchers already
    // there stay.
    if (it != entries_.end() && it->second.watchers.size() < kMaxWatchersPerTransfer) {
      it->second.watchers.push_back(std::move(sink));
    }
    recount();
  }
  release_detail_sink(sink);  // still held only when it was not registered
  // A final publication between the first snapshot and the registration
  // would otherwise leave this watcher waiting for ever.
  if (queries_.is_finished && queries_.is_finished(transfer_id)) publish_transfer_details(transfer_id, std::nullopt);
}

// Ends the streams of a transfer. A given snapshot is stored and sent as the last item; without
// one, the stored snapshot is sent instead, and if there is none the sinks are released without an
// item.
void TransferDetailsRegistry::publish_transfer_details(std::string_view transfer_id,
                                                       std::optional<state::TransferDetailSnapshot> snapshot) {
  const std::string id(transfer_id);
  std::vector<DetailSink> taken;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (snapshot) {
      evict_for(id);
      auto it = entries_.find(id);
      if (it == entries_.end()) it = entries_.emplace(id, Entry{{}, std::nullopt, next_sequence()}).first;
      it->second.snapshot = *snapshot;
      it->second.sequence = next_sequence();
      // The swap empties the entry's list and hands the sinks to this call, so they can be posted
      // to and released after the lock is gone.
      taken.swap(it->second.watchers);
    } else if (auto it = entries_.find(id); it != entries_.end()) {
      taken.swap(it->second.watchers);
      if (it->second.snapshot) {
        snapshot = it->second.snapshot;
        it->second.sequence = next_sequence();
      } else {
        // The entry held nothing but its watchers, which have just been taken, so there is no
        // reason to keep it.
        entries_.erase(it);
      }
    }
    recount();
  }
  if (snapshot && !taken.empty()) {
    const std::vector<std::uint8_t> item = encode_detail_item(*snapshot);
    for (auto& sink : taken) {
      // The result is ignored because the sink is released next in either case.
      if (sink) sink->post(item);
    }
  }
  for (auto& sink : taken) release_detail_sink(sink);
}

// Forgets the stored snapshot too, unlike a publication, and releases the watchers without a last
// item.
void TransferDetailsRegistry::remove_transfer_details(std::string_view transfer_id) {
  std::vector<DetailSink> taken;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto it = entries_.find(std::string(transfer_id)); it != entries_.end()) {
      taken.swap(it->second.watchers);
      entries_.erase(it);
    }
    recount();
  }
  for (auto& sink : taken) release_detail_sink(sink);
}

std::size_t TransferDetailsRegistry::entry_count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

// An unknown transfer and an entry without a snapshot both give no value.
std::optional<state::TransferDetailSnapshot> TransferDetailsRegistry::stored_snapshot(
    std::string_view transfer_id) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = entries_.find(std::string(transfer_id));
  if (it == entries_.end()) return std::nullopt;
  return it->second.snapshot;
}

std::size_t TransferDetailsRegistry::watcher_count(std::string_view transfer_id) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = entries_.find(std::string(transfer_id));
  return it == entries_.end() ? 0 : it->second.watchers.size();
}

// Checks the id before it can become a key in the registry: not empty, no longer than
// kMaxDetailIdBytes and without a zero byte. A sink with an unsuitable id is released without an
// item.
void watch_transfer_details(std::string transfer_id, DetailSink sink, TransferDetailsRegistry& registry) {
  if (!sink) return;
  if (transfer_id.empty() || transfer_id.size() > kMaxDetailIdBytes ||
      transfer_id.find('\0') != std::string::npos) {
    release_detail_sink(sink);
    return;
  }
  registry.watch_transfer_details_stream(std::move(transfer_id), std::move(sink));
}

// ----------------------------------------------------------------- tracker

std::size_t FileIdHash::operator()(const FileId& id) const noexcept {
  // Reads the first 16 bytes of the id as two words. One half is multiplied before the two are
  // combined, since a plain XOR would map every id with equal halves to zero.
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}

std::uint64_t detail_rate_to_integer(double rate) {
  if (!(rate > 0.0)) return 0;  // negative or not a number
  // This bound is 2 to the power of 64, the first value too large for the result type, and
  // converting it would be undefined. Smaller rates lose their fraction: 1536.9 gives 1536.
  if (rate >= 18446744073709551616.0) return kDetailU64Max;
  return static_cast<std::uint64_t>(rate);
}

TransferDetailTracker::TransferDetailTracker(std::string transfer_id, DetailHeader header,
                                             const std::vector<DetailEntry>& entries,
                                             TransferDetailsRegistry& registry)
    : transfer_id_(std::move(transfer_id)), header_(std::move(header)), registry_(&registry) {
  // Finds the item for a top-level name. "photos/a.jpg" with 100 bytes and "photos/sub/b.jpg" with
  // 50 become one item, "photos", with 2 files and 150 bytes. Items keep the order in which their
  // names first appear.
  std::unordered_map<std::string, std::size_t> by_name;
  for (const DetailEntry& entry : entries) {
    const std::string_view path = trim_slashes(entry.path);
    if (path.empty()) continue;
    const auto slash = path.find('/');
    const std::string_view top = path.substr(0, slash);
    const bool has_rest = slash != std::string_view::npos;
    const std::string_view rest = has_rest ? path.substr(slash + 1) : std::string_view{};
    const bool folder_member = has_rest || entry.is_directory;

    std::size_t position = 0;
    if (auto found = by_name.find(std::string(top)); found != by_name.end()) {
      position = found->second;
      // A name first seen without children becomes a folder once a later entry lies below it.
      if (folder_member) items_[position].is_directory = true;
    } else {
      // Files refer to their item by position, not by pointer, because growing the vector may move
      // its elements.
      position = items_.size();
      DetailItemProgress item;
      item.name = std::string(top);
      item.is_directory = folder_member;
      items_.push_back(std::move(item));
      by_name.emplace(std::string(top), position);
    }
    // A directory entry adds no file, so a folder with nothing in it ends up as an item with zero
    // files.
    if (entry.is_directory) continue;

    DetailFileProgress file;
    file.name = std::string(has_rest ? last_component(rest) : top);
    file.item = position;
    file.size = entry.size;
    // A finished file counts in full whatever its done value says; an unfinished one is capped at
    // its size.
    file.transferred = entry.finished ? entry.size : std::min(entry.size, entry.done);
    file.finished = entry.finished;
    const std::size_t file_position = files_.size();
    // Progress events find their file through this index, so an entry without an id is not reached
    // by them; complete_all_detail_items still covers it.
    if (entry.file_id) file_index_[*entry.file_id] = file_position;

    DetailItemProgress& item = items_[position];
    item.files.push_back(file_position);
    item.file_count = detail_add(item.file_count, 1);
    if (file.finished) item.completed_file_count = detail_add(item.completed_file_count, 1);
    if (!file.finished) ++item.unfinished_files;
    item.total_bytes = detail_add(item.total_bytes, file.size);
    item.transferred_bytes = detail_add(item.transferred_bytes, file.transferred);
    // One such entry is enough to leave the whole item without an average rate and duration.
    if (entry.unmeasured) item.unmeasured = true;
    total_file_count_ = detail_add(total_file_count_, 1);
    files_.push_back(std::move(file));
  }
  for (DetailItemProgress& item : items_) {
    // Bytes that were already there at the start become the baseline, so they do not show up as
    // speed.
    item.rate_sample_bytes = item.transferred_bytes;
    // A folder without files has nothing to wait for and counts as completed from the start.
    if ((item.is_directory || !item.files.empty()) && item.unfinished_files == 0) {
      item.status = TransferDetailItemStatus::completed;
      item.unmeasured = true;
    } else if (item.transferred_bytes > 0 || item.completed_file_count > 0) {
      // Part of this item was moved before the tracker existed, so its time is unknown and no
      // average can be given.
      item.status = TransferDetailItemStatus::transferring;
      item.unmeasured = true;
    }
  }
}

std::unique_ptr<TransferDetailTracker> build_transfer_detail_items(std::string transfer_id, DetailHeader header,
                                                                   const std::vector<DetailEntry>& entries,
                                                                   TransferDetailsRegistry& registry) {
  return std::make_unique<TransferDetailTracker>(std::move(transfer_id), std::move(header), entries, registry);
}

// Builds entries from the file list and passes them to the common constructor. The unmeasured flag
// goes to each entry and so reaches each item made from them.
std::unique_ptr<TransferDetailTracker> transfer_details_from_files(std::string transfer_id, DetailHeader header,
                                                                   const std::vector<DetailManifestFile>& files,
                                                                   bool unmeasured,
                                                                   TransferDetailsRegistry& registry) {
  std::vector<DetailEntry> entries;
  entries.reserve(files.size());
  for (const DetailManifestFile& file : files) {
    DetailEntry entry;
    entry.path = file.relative_path;
    entry.size = file.size;
    entry.is_directory = file.is_directory;
    // Directories get no id, as progress is reported for files.
    if (!file.is_directory) entry.file_id = file.file_id;
    entry.unmeasured = unmeasured;
    entries.push_back(std::move(entry));
  }
  return build_transfer_detail_items(std::move(transfer_id), std::move(header), entries, registry);
}

// The new header appears in the next snapshot; this call does not publish one.
void TransferDetailTracker::set_transfer_details_header(DetailHeader header) { header_ = std::move(header); }

// Takes an increase, not a total, and credits the item with what really fitted: a file of 100
// bytes at 90 that receives 20 goes to 100, and the item gains 10. Unknown ids and finished files
// are ignored.
void TransferDetailTracker::add_detail_file_progress(const FileId& file_id, std::uint64_t bytes, Time now) {
  const auto found = file_index_.find(file_id);
  if (found == file_index_.end()) return;
  DetailFileProgress& file = files_[found->second];
  if (file.finished) return;
  const std::uint64_t old = file.transferred;
  file.transferred = std::min(file.size, detail_add(file.transferred, bytes));
  DetailItemProgress& item = items_[file.item];
  if (item.status == TransferDetailItemStatus::completed) return;
  const std::uint64_t growth = file.transferred > old ? file.transferred - old : 0;
  // An event without growth does not count as movement, so it cannot hide a stall from
  // lapse_if_stalled.
  if (growth > 0) last_moved_ = now;
  const std::uint64_t before = item.transferred_bytes;
  item.transferred_bytes = std::min(item.total_bytes, detail_add(item.transferred_bytes, growth));
  // The item's average rate is later measured from this first progress.
  if (!item.start_time) item.start_time = now;
  if (!item.rate_sample_time) {
    item.rate_sample_time = now;
    // The sample starts from the bytes before this event, so the first piece is counted in the
    // first rate.
    item.rate_sample_bytes = before;
  }
  item.status = TransferDetailItemStatus::transferring;
  item.active_child = found->second;
}

// The caller must already have brought the item's bytes and file counts up to date. Rate and
// duration stay 0 unless the item was timed from start to end.
void TransferDetailTracker::finish_item(DetailItemProgress& item, Time now) {
  item.status = TransferDetailItemStatus::completed;
  item.live_rate.reset();
  item.active_child.reset();
  item.average_rate = 0;
  item.duration_ms = 0;
  if (item.total_bytes == 0 || item.unmeasured || !item.start_time) return;
  const auto elapsed = now - *item.start_time;
  if (elapsed <= Time::duration::zero()) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds).count();
  const auto whole = static_cast<std::uint64_t>(seconds.count());
  // Seconds and the remaining nanoseconds are converted separately so that the product cannot
  // overflow: 2.5 seconds gives 2 * 1000 + 500 = 2500.
  const std::uint64_t millis =
      whole > kDetailU64Max / 1000 ? kDetailU64Max : detail_add(whole * 1000, static_cast<std::uint64_t>(nanos) / 1'000'000);
  // Below one millisecond the rate would mean little, so both figures stay 0.
  if (millis == 0) return;
  const double elapsed_seconds = std::chrono::duration<double>(elapsed).count();
  // For example, 10,000,000 bytes in 2.5 seconds give 4,000,000 bytes per second.
  item.average_rate = detail_rate_to_integer(static_cast<double>(item.total_bytes) / elapsed_seconds);
  item.duration_ms = millis;
}

// Credits the item with the bytes not yet counted: a file of 100 bytes at 60 adds 40. The finished
// flag makes a repeated call do nothing, so no file is counted twice.
void TransferDetailTracker::complete_detail_file(const FileId& file_id, bool skip, Time now) {
  const auto found = file_index_.find(file_id);
  if (found == file_index_.end()) return;
  DetailFileProgress& file = files_[found->second];
  if (file.finished) return;
  const std::uint64_t old = file.transferred;
  file.finished = true;
  file.transferred = file.size;
  last_moved_ = now;
  DetailItemProgress& item = items_[file.item];
  item.transferred_bytes = std::min(item.total_bytes, detail_add(item.transferred_bytes, file.size - old));
  item.completed_file_count = std::min(item.file_count, detail_add(item.completed_file_count, 1));
  if (item.active_child == found->second) item.active_child.reset();
  // Skipped bytes were not sent, so they would falsify the average. The flag must be set before
  // finish_item, which reads it.
  if (skip) item.unmeasured = true;
  if (item.unfinished_files > 0) --item.unfinished_files;
  if (item.unfinished_files == 0) {
    finish_item(item, now);
  } else if (item.status == TransferDetailItemStatus::waiting) {
    // A skipped or empty file can finish without a progress event, so the item may still be
    // waiting here.
    item.status = TransferDetailItemStatus::transferring;
  }
}

void TransferDetailTracker::skip_detail_files(const std::vector<FileId>& file_ids, Time now) {
  for (const FileId& id : file_ids) complete_detail_file(id, true, now);
}

// Brings whatever is left to completed at the end of the transfer. Items that were already
// completed keep their measured rate and duration.
void TransferDetailTracker::complete_all_detail_items(Time now) {
  for (DetailFileProgress& file : files_) {
    file.finished = true;
    file.transferred = file.size;
  }
  for (DetailItemProgress& item : items_) {
    item.unfinished_files = 0;
    if (item.status == TransferDetailItemStatus::completed) continue;
    // Something was missing from the item's record, so its timing does not cover the whole of it
    // and no average is given.
    if (item.transferred_bytes < item.total_bytes || item.completed_file_count < item.file_count) {
      item.unmeasured = true;
    }
    item.transferred_bytes = item.total_bytes;
    item.completed_file_count = item.file_count;
    finish_item(item, now);
  }
}

// Applies the restored state to the files first, then rebuilds the item totals from them. Files
// not named in the list keep their state, and an item's progress may go down as well as up.
void TransferDetailTracker::restore_detail_progress(const std::vector<DetailRestore>& restored) {
  for (const DetailRestore& entry : restored) {
    const auto found = file_index_.find(entry.file_id);
    if (found == file_index_.end()) continue;
    DetailFileProgress& file = files_[found->second];
    file.finished = entry.finished;
    file.transferred = entry.finished ? file.size : std::min(file.size, entry.done);
  }
  for (DetailItemProgress& item : items_) {
    // An empty folder is already completed and has no files to recount.
    if (item.is_directory && item.files.empty()) continue;
    std::uint64_t finished = 0;
    std::uint64_t transferred = 0;
    for (std::size_t f : item.files) {
      if (files_[f].finished) ++finished;
      transferred = detail_add(transferred, files_[f].transferred);
    }
    item.completed_file_count = std::min(finished, item.file_count);
    item.unfinished_files = item.files.size() - static_cast<std::size_t>(finished);
    item.transferred_bytes = std::min(transferred, item.total_bytes);
    item.active_child.reset();
    item.live_rate.reset();
    item.rate_sample_time.reset();
    // Sampling starts again from the restored amount; otherwise the jump in bytes would appear as
    // a burst of speed.
    item.rate_sample_bytes = item.transferred_bytes;
    if (finished == item.files.size()) {
      item.status = TransferDetailItemStatus::completed;
      item.unmeasured = true;
      item.average_rate = 0;
      item.duration_ms = 0;
    } else if (finished > 0 || item.transferred_bytes > 0) {
      item.status = TransferDetailItemStatus::transferring;
      item.unmeasured = true;
    } else {
      item.status = TransferDetailItemStatus::waiting;
      // Nothing of this item has moved, so the next progress starts its timing afresh.
      item.start_time.reset();
    }
  }
}

// Renames a file without moving it to another item. The item's own name follows just for a
// top-level file whose new path has no folder; within a folder, the new last part becomes the
// file's name and the item keeps its own.
void TransferDetailTracker::rename_detail_file(const FileId& file_id, std::string_view new_path) {
  const std::string_view path = trim_slashes(new_path);
  const auto found = file_index_.find(file_id);
  if (path.empty() || found == file_index_.end()) return;
  DetailFileProgress& file = files_[found->second];
  DetailItemProgress& item = items_[file.item];
  if (!item.is_directory && path.find('/') == std::string_view::npos) {
    item.name = std::string(path);
    file.name = std::string(path);
  } else {
    file.name = std::string(last_component(path));
  }
}

// Without watchers it returns before the interval check and leaves the last publication time
// alone, so a new watcher need not wait for an interval started by a snapshot nobody saw.
void TransferDetailTracker::publish_if_due(Time now) {
  if (registry_->total_detail_watchers() == 0) return;
  if (last_publication_ && now - *last_publication_ < transport::kDetailProgressInterval) return;
  update_transfer_details_progress(now);
}

void TransferDetailTracker::lapse_if_stalled(Time now) {
  // Before the first movement there is no rate to drop, so nothing lapses.
  if (!last_moved_ || now - *last_moved_ < state::kTransferStallBound) return;
  // Without a rate to smooth from, the next snapshot reads what moved since
  // the last sample: nothing, while the stall lasts.
  for (DetailItemProgress& item : items_) {
    if (item.status == TransferDetailItemStatus::transferring) item.live_rate.reset();
  }
}

void TransferDetailTracker::apply_detail_progress_event(const transport::SendProgressEvent& event, Time now) {
  switch (event.kind) {
    case transport::kTick:
      // Done before publishing, so a snapshot sent on this tick no longer carries the old rate.
      lapse_if_stalled(now);
      publish_if_due(now);
      return;
    case transport::kBytesSent:
      add_detail_file_progress(event.file_id, event.bytes, now);
      publish_if_due(now);
      return;
    case transport::kFileFinished:
      complete_detail_file(event.file_id, false, now);
      publish_if_due(now);
      return;
    case transport::kResetUnfinished:
      // Completed items are left as they are. The others keep their bytes, but once they have
      // started, their timing would include the interruption, so they lose the average.
      for (DetailItemProgress& item : items_) {
        if (item.status == TransferDetailItemStatus::completed) continue;
        if (item.start_time || item.transferred_bytes > 0 || item.completed_file_count > 0) item.unmeasured = true;
        item.live_rate.reset();
        item.rate_sample_time.reset();
        item.rate_sample_bytes = item.transferred_bytes;
      }
      // Published at once, without regard to the interval or to whether there are watchers, so the
      // stored snapshot reflects the reset.
      update_transfer_details_progress(now);
      return;
    default:  // committed bytes and anything newer: a chance to publish
      publish_if_due(now);
      return;
  }
}

// Computes the live rates and builds the snapshot. It is not a plain read: it moves each
// transferring item's sample forward, so the next call measures from here. The counts cover all
// items, even when the list is cut to a window.
state::TransferDetailSnapshot TransferDetailTracker::estimate_transfer_speed(Time now, std::uint64_t peak_rate) {
  std::uint64_t waiting = 0;
  std::uint64_t transferring = 0;
  std::uint64_t completed = 0;
  std::optional<std::size_t> first_waiting;
  std::optional<std::size_t> first_transferring;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    DetailItemProgress& item = items_[i];
    switch (item.status) {
      case TransferDetailItemStatus::waiting:
        ++waiting;
        if (!first_waiting) first_waiting = i;
        break;
      case TransferDetailItemStatus::transferring: {
        ++transferring;
        if (!first_transferring) first_transferring = i;
        // With no earlier sample there is nothing to measure yet; this call sets the baseline and
        // the next one gives a rate.
        if (!item.rate_sample_time) {
          item.rate_sample_time = now;
          item.rate_sample_bytes = item.transferred_bytes;
          break;
        }
        const double d = std::chrono::duration<double>(now - *item.rate_sample_time).count();
        // No time has passed, or the bytes are below the sample, so the previous rate stands.
        if (d <= 0.0 || item.transferred_bytes < item.rate_sample_bytes) break;
        const double momentary = static_cast<double>(item.transferred_bytes - item.rate_sample_bytes) / d;
        // Smooths the rate with a weight that grows with the time since the last sample, so it
        // depends little on how often snapshots are made. After 1 second the weight is about 0.63:
        // a rate of 100 with a momentary 200 becomes about 163.
        item.live_rate = item.live_rate ? *item.live_rate + (momentary - *item.live_rate) * (1.0 - std::exp(-d))
                                        : momentary;
        item.rate_sample_time = now;
        item.rate_sample_bytes = item.transferred_bytes;
        break;
      }
      case TransferDetailItemStatus::completed:
        ++completed;
        break;
    }
  }

  const std::size_t n = items_.size();
  std::size_t start = 0;
  if (n > state::kMaxDetailItems) {
    const std::optional<std::size_t> anchor = first_transferring ? first_transferring : first_waiting;
    // Shows up to 10 items before the active one but does not run past the end. With 50 items over
    // the limit, an anchor at 30 starts the window at 20, and an anchor at 100 starts it at 50,
    // not 90.
    if (anchor) start = std::min(n - state::kMaxDetailItems, *anchor > 10 ? *anchor - 10 : 0);
  }
  const std::size_t end = std::min(n, start + state::kMaxDetailItems);

  state::TransferDetailSnapshot snapshot;
  snapshot.transfer_id = transfer_id_;
  snapshot.peer_code = header_.peer_code;
  snapshot.peer_address = header_.peer_address;
  snapshot.peer_platform = header_.peer_platform;
  snapshot.peak_bytes_per_second = peak_rate;
  snapshot.item_count = n;
  snapshot.file_count = total_file_count_;
  snapshot.completed_item_count = completed;
  snapshot.transferring_item_count = transferring;
  snapshot.waiting_item_count = waiting;
  snapshot.items.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) {
    const DetailItemProgress& item = items_[i];
    state::TransferDetailItem out;
    out.name = item.name;
    out.is_directory = item.is_directory;
    out.file_count = item.file_count;
    out.completed_file_count = item.completed_file_count;
    out.total_bytes = item.total_bytes;
    out.transferred_bytes = item.transferred_bytes;
    out.status = item.status;
    if (item.status == TransferDetailItemStatus::transferring) {
      out.bytes_per_second = item.live_rate ? detail_rate_to_integer(*item.live_rate) : 0;
      if (item.is_directory) {
        std::optional<std::size_t> child;
        // The file that last reported progress is preferred. If it has finished or is not set, the
        // first partly transferred file is shown, and if there is none the field stays unset.
        if (item.active_child && !files_[*item.active_child].finished) {
          child = item.active_child;
        } else {
          for (std::size_t f : item.files) {
            if (!files_[f].finished && files_[f].transferred > 0) {
              child = f;
              break;
            }
          }
        }
        if (child) {
          const DetailFileProgress& file = files_[*child];
          out.active_child = state::TransferActiveChild{file.name, file.size, file.transferred};
        }
      }
    } else if (item.status == TransferDetailItemStatus::completed) {
      // For a completed item this field carries the average over its whole duration instead of a
      // live rate.
      out.bytes_per_second = item.average_rate;
      out.duration_ms = item.duration_ms;
    }
    snapshot.items.push_back(std::move(out));
  }
  const std::size_t omitted = n - snapshot.items.size();
  // The field has 32 bits, so a larger number is capped instead of wrapping round.
  snapshot.omitted_item_count = omitted > std::numeric_limits<std::uint32_t>::max()
                                    ? std::numeric_limits<std::uint32_t>::max()
                                    : static_cast<std::uint32_t>(omitted);
  return snapshot;
}

void TransferDetailTracker::update_transfer_details_progress(Time now) {
  // The peak is read before the registry lock is taken.
  const std::uint64_t peak = registry_->peak_rate(transfer_id_);
  const state::TransferDetailSnapshot snapshot = estimate_transfer_speed(now, peak);
  // Set for publications outside the interval check too, so the next one made through
  // publish_if_due waits a full interval after them.
  last_publication_ = now;
  registry_->store_live_details(transfer_id_, snapshot);
}

// Completes the tracker and takes the last snapshot now; the returned hook runs later with the
// final status. It holds a copy of the snapshot and a pointer to the registry, so the registry
// must outlive it, but the tracker need not.
state::CompletionHook final_detail_publication(TransferDetailTracker& tracker, DetailTime now) {
  tracker.complete_all_detail_items(now);
  TransferDetailsRegistry* registry = &tracker.registry();
  auto snapshot = tracker.estimate_transfer_speed(now, registry->peak_rate(tracker.transfer_id()));
  return [registry, snapshot = std::move(snapshot)](state::TransferTaskStatus status, std::uint64_t peak_rate) {
    // For another outcome the completed snapshot would be wrong, so the registry's last stored one
    // ends the streams instead.
    if (status != state::TransferTaskStatus::completed) {
      registry->publish_transfer_details(snapshot.transfer_id, std::nullopt);
      return;
    }
    // Works on a copy because the captured snapshot is constant inside the hook. The peak becomes
    // the larger of the one captured and the one known at completion.
    auto final_snapshot = snapshot;
    final_snapshot.peak_bytes_per_second = std::max(final_snapshot.peak_bytes_per_second, peak_rate);
    registry->publish_transfer_details(snapshot.transfer_id, std::move(final_snapshot));
  };
}

}  // namespace tarnuvo::commands
