/*
 * Keeps per-day activity maps in memory and mirrors each to its own JSON file. An operation first
 * calls load, which takes over only the well-formed parts of the file, then works on the map and,
 * when something is to be written, replaces the file as a whole through saveMap. Pending gives out
 * a copy to send, and acknowledge later takes out of the live map what that copy held, so whatever
 * was recorded in between stays. Buckets and days that run empty are removed rather than kept as
 * empty containers.
 */
#include "tarnuvo/ui/updates/activity_stores.hpp"

#include <QDateTime>

#include <algorithm>
#include <numeric>
#include <system_error>

#include "tarnuvo/common/atomic_write.hpp"
#include "tarnuvo/ui/core/small_file.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"

namespace tarnuvo::ui {
namespace {

using Type = json::Value::Type;

constexpr std::int64_t kRetentionMs = 7LL * 24 * 3600 * 1000;
// The order matters: dropOldest tries the names of a day from left to right, so within one day
// entries sent go before entries received.
constexpr const char* kFailureBuckets[] = {"sendFail", "recvFail"};
constexpr const char* kSuccessBuckets[] = {"send", "recv"};

// Searches linearly and gives the first match, or null. The pointer leads into the object's member
// vector, so adding or erasing a member of that same object makes it invalid.
json::Value* member(json::Value& object, std::string_view name) {
  for (auto& m : object.object) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

// Sets a member, keeping its place when it exists.
json::Value& setMember(json::Value& object, std::string name, json::Value value) {
  if (json::Value* existing = member(object, name)) {
    *existing = std::move(value);
    return *existing;
  }
  object.object.push_back({std::move(name), std::move(value)});
  return object.object.back().value;
}

// Pointers from `member` into this object must not be used afterwards, as the members behind the
// erased one move up.
void eraseMember(json::Value& object, std::string_view name) {
  std::erase_if(object.object, [&](const json::Member& m) { return m.name == name; });
}

// Finds or creates the day's object. The reference holds only until a day is added to or removed
// from the map.
json::Value& dayOf(json::Value& map, const std::string& day) {
  if (json::Value* existing = member(map, day)) return *existing;
  return setMember(map, day, json::Value::makeObject({}));
}

// Removes days before the day of the moment a week ago; true when any went.
bool removeExpired(json::Value& map) {
  // Day names are YYYYMMDD texts, so comparing them as text compares dates. On 15 March 2024 the
  // cutoff is 20240308: that day stays whole and 20240307 goes, which keeps today and the seven
  // days before it.
  const std::string cutoff = dayKey(UiClock::current().wallMs() - kRetentionMs);
  return std::erase_if(map.object, [&](const json::Member& m) { return m.name < cutoff; }) > 0;
}

// An unreadable file, malformed JSON and a document that is no object all give none, and the
// callers then start with an empty map.
std::optional<json::Value> loadObject(const std::filesystem::path& path, std::size_t limit) {
  auto text = read_small_file(path, limit);
  if (!text) return std::nullopt;
  auto document = json::parse(*text);
  if (!document || document->type != Type::object) return std::nullopt;
  return std::move(*document);
}

void saveMap(const std::filesystem::path& path, const json::Value& map) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  // A failed write is ignored: the map in memory stays the truth and the
  // next change writes it again.
  (void)atomic_write_file(path, json::write(map), 0644);
}

bool isBucket(std::string_view name) {
  return name == "send" || name == "recv" || name == "sendFail" || name == "recvFail";
}

bool isFailureBucket(std::string_view name) { return name == "sendFail" || name == "recvFail"; }

// Accepts exactly four integers, the shape recordSuccess writes; anything else is dropped by the
// load.
std::optional<json::Value> validSuccess(const json::Value& entry) {
  if (entry.type != Type::array || entry.array.size() != 4) return std::nullopt;
  for (const auto& item : entry.array) {
    if (item.type != Type::number || !item.integer) return std::nullopt;
  }
  return entry;
}

// Builds the entry for both recordFailure and validFailure, so new and reloaded entries have the
// same members in the same order. ActionDetailStore::acknowledge compares entries by their written
// text and depends on that.
json::Value failureDetail(const std::optional<std::string>& code, const std::optional<std::string>& stage,
                          std::vector<json::Value> logs) {
  json::Value detail = json::Value::makeObject({});
  if (code && !code->empty()) detail.object.push_back({"code", json::Value::makeString(*code)});
  if (stage && !stage->empty()) detail.object.push_back({"stage", json::Value::makeString(*stage)});
  json::Value list;
  list.type = Type::array;
  list.array = std::move(logs);
  detail.object.push_back({"logs", std::move(list)});
  return detail;
}

// Rebuilds the entry instead of copying it: lines that are not strings, unknown members and an
// empty or non-text code or stage fall away. Only a missing or non-array "logs" rejects the whole
// entry.
std::optional<json::Value> validFailure(const json::Value& entry) {
  if (entry.type != Type::object) return std::nullopt;
  const json::Value* logs = entry.find("logs");
  if (!logs || logs->type != Type::array) return std::nullopt;
  std::vector<json::Value> lines;
  for (const auto& line : logs->array) {
    if (line.type == Type::string) lines.push_back(line);
  }
  auto text = [&](const char* name) -> std::optional<std::string> {
    const json::Value* value = entry.find(name);
    if (value && value->type == Type::string && !value->string.empty()) return value->string;
    return std::nullopt;
  };
  return failureDetail(text("code"), text("stage"), std::move(lines));
}

// Counts entries, not log lines. Every bucket that is not a failure bucket counts as success,
// which holds because load lets only the four known names in.
std::size_t countEntries(const json::Value& map, bool failures) {
  std::size_t count = 0;
  for (const auto& day : map.object) {
    for (const auto& bucket : day.value.object) {
      if (isFailureBucket(bucket.name) == failures) count += bucket.value.array.size();
    }
  }
  return count;
}

}  // namespace

std::string dayKey(std::int64_t wallMs) {
  return QDateTime::fromMSecsSinceEpoch(wallMs).date().toString(QStringLiteral("yyyyMMdd")).toStdString();
}

// ActionCounter

ActionCounter::ActionCounter(std::filesystem::path supportDirectory) : support_(std::move(supportDirectory)) {}

std::filesystem::path ActionCounter::filePath() const { return support_ / "updates" / "acts"; }

void ActionCounter::load() {
  if (loaded_) return;
  // Set before reading, so a missing or malformed file is not tried again and the store goes on
  // with an empty map.
  loaded_ = true;
  auto document = loadObject(filePath(), kActsFileLimit);
  if (!document) return;
  for (const auto& day : document->object) {
    if (day.value.type != Type::object) continue;
    json::Value counts = json::Value::makeObject({});
    for (const auto& word : day.value.object) {
      // Zero, negative and non-integer counts are left out, so each count taken from the file is
      // at least 1.
      if (word.value.type == Type::number && word.value.integer && *word.value.integer > 0) {
        setMember(counts, word.name, word.value);
      }
    }
    // If the file names a day twice, the later one with valid counts replaces the earlier one;
    // they are not added up.
    if (!counts.object.empty()) setMember(map_, day.name, std::move(counts));
  }
}

void ActionCounter::save() { saveMap(filePath(), map_); }

void ActionCounter::record(const std::string& word) {
  load();
  json::Value& day = dayOf(map_, dayKey(UiClock::current().wallMs()));
  json::Value* count = member(day, word);
  // A word not yet counted today starts from 0, so its first record stores 1.
  const std::int64_t old = count && count->integer ? *count->integer : 0;
  setMember(day, word, json::Value::makeInteger(old + 1));
  save();
}

json::Value ActionCounter::pending() {
  load();
  // Writes only when a day has expired; otherwise asking for the counts leaves the file alone.
  if (removeExpired(map_)) save();
  return map_;
}

void ActionCounter::acknowledge(const json::Value& sent) {
  if (sent.type != Type::object || sent.object.empty()) return;
  load();
  for (const auto& sentDay : sent.object) {
    json::Value* day = member(map_, sentDay.name);
    if (!day || sentDay.value.type != Type::object) continue;
    for (const auto& sentWord : sentDay.value.object) {
      json::Value* count = member(*day, sentWord.name);
      if (!count || !count->integer) continue;
      // Subtracting instead of erasing keeps what came in after the copy: with 3 sent and 2 more
      // recorded since, 5 - 3 leaves 2. A sent value without an integer subtracts nothing.
      const std::int64_t remainder = *count->integer - sentWord.value.integer.value_or(0);
      if (remainder < 1) {
        eraseMember(*day, sentWord.name);
      } else {
        *count = json::Value::makeInteger(remainder);
      }
    }
    // `day` is invalid after this erase; the next round looks its own day up again.
    if (day->object.empty()) eraseMember(map_, sentDay.name);
  }
  save();
}

// ActionDetailStore

ActionDetailStore::ActionDetailStore(std::filesystem::path supportDirectory) : support_(std::move(supportDirectory)) {}

std::filesystem::path ActionDetailStore::filePath() const { return support_ / "updates" / "act_details"; }

void ActionDetailStore::load() {
  if (loaded_) return;
  loaded_ = true;
  auto document = loadObject(filePath(), kActDetailsFileLimit);
  if (!document) return;
  for (const auto& day : document->object) {
    if (day.value.type != Type::object) continue;
    json::Value buckets = json::Value::makeObject({});
    for (const auto& bucket : day.value.object) {
      if (!isBucket(bucket.name) || bucket.value.type != Type::array) continue;
      json::Value entries;
      entries.type = Type::array;
      for (const auto& entry : bucket.value.array) {
        // Entries are checked one by one, so a malformed one is lost without taking its bucket
        // along. The count and size bounds are not applied here but by trimToBounds, in the next
        // record or pending.
        auto valid = isFailureBucket(bucket.name) ? validFailure(entry) : validSuccess(entry);
        if (valid) entries.array.push_back(std::move(*valid));
      }
      if (!entries.array.empty()) setMember(buckets, bucket.name, std::move(entries));
    }
    if (!buckets.object.empty()) setMember(map_, day.name, std::move(buckets));
  }
}

void ActionDetailStore::save() { saveMap(filePath(), map_); }

void ActionDetailStore::append(const char* bucketName, json::Value entry) {
  json::Value& day = dayOf(map_, dayKey(UiClock::current().wallMs()));
  json::Value* bucket = member(day, bucketName);
  if (!bucket) {
    json::Value list;
    list.type = Type::array;
    bucket = &setMember(day, bucketName, std::move(list));
  }
  bucket->array.push_back(std::move(entry));
}

void ActionDetailStore::recordSuccess(std::int64_t elapsedMs, std::int64_t itemCount, bool isSend,
                                      std::int64_t contentType, std::int64_t totalBytes) {
  // Has to come before append: load sets whole days in the map and would replace a day that
  // already held the new entry.
  load();
  json::Value detail;
  detail.type = Type::array;
  for (std::int64_t n : {contentType, itemCount, totalBytes, elapsedMs}) detail.array.push_back(json::Value::makeInteger(n));
  append(isSend ? "send" : "recv", std::move(detail));
  trimToBounds();
  save();
}

void ActionDetailStore::recordFailure(std::optional<std::string> code, std::optional<std::string> stage,
                                      const std::vector<std::string>& lines, bool isSend) {
  load();
  const std::size_t first = lines.size() > kMaxFailureLines ? lines.size() - kMaxFailureLines : 0;
  std::vector<json::Value> logs;
  logs.reserve(lines.size() - first);
  for (std::size_t i = first; i < lines.size(); ++i) logs.push_back(json::Value::makeString(redactAddresses(lines[i])));
  append(isSend ? "sendFail" : "recvFail", failureDetail(code, stage, std::move(logs)));
  trimToBounds();
  save();
}

// Removes one entry from the front of the earliest day that has one of the wanted kind, or a
// single log line when only one failure is left. False means there was nothing of that kind, which
// ends the caller's loop.
bool ActionDetailStore::dropOldest(bool failures) {
  const auto& names = failures ? kFailureBuckets : kSuccessBuckets;
  const bool lastFailure = failures && countEntries(map_, true) == 1;
  std::vector<std::size_t> days(map_.object.size());
  std::iota(days.begin(), days.end(), 0);
  // The map keeps days in the order they were inserted or read, which need not be by date, so
  // indices are sorted by name and the map itself stays as it is.
  std::stable_sort(days.begin(), days.end(),
                   [&](std::size_t a, std::size_t b) { return map_.object[a].name < map_.object[b].name; });
  for (std::size_t index : days) {
    json::Value& day = map_.object[index].value;
    for (const char* name : names) {
      json::Value* bucket = member(day, name);
      if (!bucket || bucket->array.empty()) continue;
      if (lastFailure) {
        // The last failure loses its oldest lines before it goes itself.
        json::Value* logs = member(bucket->array.front(), "logs");
        if (logs && logs->array.size() > 1) {
          logs->array.erase(logs->array.begin());
          return true;
        }
      }
      bucket->array.erase(bucket->array.begin());
      if (bucket->array.empty()) eraseMember(day, name);
      // Erasing shifts the later days and makes the sorted indices stale, so the method has to
      // return right after it.
      if (day.object.empty()) map_.object.erase(map_.object.begin() + static_cast<std::ptrdiff_t>(index));
      return true;
    }
  }
  return false;
}

// Expired days go first, then entries over the two count bounds, then whatever exceeds the size
// bound, so nothing recent is dropped for space that old days still take. In the count loops
// dropOldest stands left of the `||`, as it would otherwise be skipped once `changed` is true.
bool ActionDetailStore::trimToBounds() {
  bool changed = removeExpired(map_);
  while (countEntries(map_, true) > kMaxFailureDetails) changed = dropOldest(true) || changed;
  while (countEntries(map_, false) > kMaxSuccessDetails) changed = dropOldest(false) || changed;
  // Measures the same text that save writes. The bound of 65536 bytes is half of what load
  // accepts, so a map trimmed here can be read back.
  while (!map_.object.empty() && json::write(map_).size() > kActDetailsWrittenLimit) {
    // Successes are touched only when no failure is left: failures go one by one, the last one
    // line by line down to a single line and then entirely.
    if (!dropOldest(true) && !dropOldest(false)) break;
    changed = true;
  }
  return changed;
}

json::Value ActionDetailStore::pending(bool failures) {
  load();
  // Trimming covers both kinds whichever is asked for, and it comes before the copy so that the
  // copy holds only entries still stored.
  if (trimToBounds()) save();
  json::Value copy = json::Value::makeObject({});
  for (const auto& day : map_.object) {
    json::Value buckets = json::Value::makeObject({});
    for (const auto& bucket : day.value.object) {
      if (isFailureBucket(bucket.name) == failures) buckets.object.push_back(bucket);
    }
    if (!buckets.object.empty()) copy.object.push_back({day.name, std::move(buckets)});
  }
  return copy;
}

void ActionDetailStore::acknowledge(const json::Value& sent) {
  if (sent.type != Type::object || sent.object.empty()) return;
  load();
  for (const auto& sentDay : sent.object) {
    json::Value* day = member(map_, sentDay.name);
    if (!day || sentDay.value.type != Type::object) continue;
    for (const auto& sentBucket : sentDay.value.object) {
      json::Value* bucket = member(*day, sentBucket.name);
      if (!bucket || bucket->type != Type::array || sentBucket.value.type != Type::array) continue;
      auto& stored = bucket->array;
      const auto& given = sentBucket.value.array;
      // The largest k whose first k stored entries are the last k sent ones:
      // entries dropped by the bounds meanwhile are skipped, later ones kept.
      std::size_t k = std::min(stored.size(), given.size());
      // Tries the longest overlap first. With A, B, C sent and A since dropped by the bounds while
      // D was added, B, C, D are stored: k = 3 fails on B against A, k = 2 matches B, C, and D
      // remains. Without a match k ends at 0 and nothing is erased.
      for (; k > 0; --k) {
        bool same = true;
        for (std::size_t i = 0; i < k && same; ++i) {
          same = json::write(stored[i]) == json::write(given[given.size() - k + i]);
        }
        if (same) break;
      }
      stored.erase(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(k));
      if (stored.empty()) eraseMember(*day, sentBucket.name);
    }
    if (day->object.empty()) eraseMember(map_, sentDay.name);
  }
  save();
}

}  // namespace tarnuvo::ui
