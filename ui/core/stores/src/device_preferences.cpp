/*
 * Keeps remarks and pins in memory as an ordered list and mirrors it to a JSON file. The store
 * goes from idle through loading to loaded; a change made earlier is parked in deferred_ and
 * replayed when the load ends. A change derives the key, compares with the stored entry, lets
 * upsert edit the list, emits changed and saves everything. Loading and upsert both keep the
 * list's rules: one entry per key, a remark or a pin in each, and a bounded number of entries.
 */
#include "tarnuvo/ui/core/device_preferences.hpp"

#include <algorithm>
#include <numeric>
#include <system_error>

#include "tarnuvo/common/atomic_write.hpp"
#include "tarnuvo/common/grapheme.hpp"
#include "tarnuvo/ui/core/ordered_json.hpp"
#include "tarnuvo/ui/core/small_file.hpp"
#include "tarnuvo/ui/core/support_paths.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"

namespace tarnuvo::ui {
namespace {

constexpr std::size_t kMaxRemarkCharacters = 32;
constexpr std::size_t kMaxRemarkBytes = 128;

// The first two ranges are the control characters, so tabs and line breaks are refused. The rest
// are invisible marks that steer text direction and could make a name display differently from
// what it holds.
bool isRefusedCodePoint(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Calls `visit` with each code point; a lone surrogate is its own value.
template <class Visit>
void forEachCodePoint(QStringView text, Visit visit) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    char32_t c = text[i].unicode();
    // The bounds test comes before text[i + 1] is read, so a high surrogate at the very end is
    // visited alone. For a pair, the extra ++i steps over the second half.
    if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      c = QChar::surrogateToUcs4(text[i], text[i + 1]);
      ++i;
    }
    visit(c);
  }
}

// UTF-8 length; a lone surrogate is written as U+FFFD (3 bytes).
std::size_t utf8Length(QStringView text) {
  std::size_t bytes = 0;
  forEachCodePoint(text, [&](char32_t c) { bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; });
  return bytes;
}

std::u16string_view utf16(const QString& text) {
  return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

std::optional<QString> optionalRemark(const QString& trimmed) {
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

}  // namespace

DevicePreferences::DevicePreferences(std::filesystem::path directory, QObject* parent)
    : QObject(parent), directory_(std::move(directory)) {}

DevicePreferences& DevicePreferences::instance() {
  static auto* store = new DevicePreferences(support_directory());
  return *store;
}

std::optional<QString> DevicePreferences::canonicalKeyFromId(QStringView id) {
  const QString text = id.trimmed().toString().toLower();
  if (text.isEmpty() || text.startsWith(QLatin1String("fallback-")) || text.size() < 32) return std::nullopt;
  // The whole text must be hexadecimal although only 32 characters are kept: a 64-character id
  // ending in "g" has no key. A valid 64-character identity and its own first 32 characters share
  // one key, and a key maps to itself, so names written to the file load back unchanged.
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f'))) return std::nullopt;
  }
  return text.left(32);
}

std::optional<QString> DevicePreferences::canonicalKeyForDevice(QStringView identity, QStringView id) {
  if (auto key = canonicalKeyFromId(identity)) return key;
  return canonicalKeyFromId(id);
}

bool DevicePreferences::isValidRemarkInput(const QString& text) {
  bool refused = false;
  // Checks the text before trimming, so "Home\n" is refused although trimming would remove the
  // line break.
  forEachCodePoint(text, [&](char32_t c) { refused = refused || isRefusedCodePoint(c); });
  if (refused) return false;
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return true;
  // The two limits catch different texts: 32 emoji of 4 bytes make exactly 128 bytes and pass,
  // while 17 flags of 8 bytes are only 17 characters but 136 bytes and fail.
  return grapheme::count(utf16(trimmed)) <= kMaxRemarkCharacters && utf8Length(trimmed) <= kMaxRemarkBytes;
}

void DevicePreferences::initialize() {
  if (state_ != State::idle) return;
  state_ = State::loading;
  QMetaObject::invokeMethod(this, [this] { loadFromDisk(); }, Qt::QueuedConnection);
}

void DevicePreferences::whenLoaded(std::function<void()> change) {
  deferred_.push_back(std::move(change));
  initialize();
}

void DevicePreferences::loadFromDisk() {
  std::vector<std::pair<QString, DevicePreferenceEntry>> found;
  auto text = read_small_file(filePath());
  auto document = text ? json::parse(*text) : Result<json::Value, CoreError>(fail(text.error()));
  // A file that cannot be read or parsed, or whose top level is no object, yields no entries; the
  // store still becomes loaded below.
  const json::Value* entries = document && document->type == json::Value::Type::object
                                   ? document->find("entries")
                                   : nullptr;
  if (entries && entries->type == json::Value::Type::object) {
    for (const auto& member : entries->object) {
      auto key = canonicalKeyFromId(QString::fromStdString(member.name));
      const json::Value& value = member.value;
      if (!key || value.type != json::Value::Type::object) continue;

      std::optional<QString> remark;
      if (const auto* r = value.find("remark"); r && r->type != json::Value::Type::null) {
        // A wrong type or value in the remark or the pin time drops the whole entry, not just that
        // field; a null counts as absent.
        if (r->type != json::Value::Type::string) continue;
        const QString raw = QString::fromStdString(r->string);
        if (!isValidRemarkInput(raw)) continue;
        remark = optionalRemark(raw.trimmed());
      }
      std::optional<std::int64_t> pinned;
      if (const auto* p = value.find("pinnedAtMs"); p && p->type != json::Value::Type::null) {
        if (!p->integer || *p->integer < 0) continue;
        pinned = *p->integer;
      }
      if (!remark && !pinned) continue;
      // A missing or invalid update time does not drop the entry. It falls back to the pin time,
      // or to 0 for a remark alone, which puts that entry among the first to go when the list is
      // full.
      std::int64_t updated = pinned.value_or(0);
      if (const auto* u = value.find("updatedAtMs"); u && u->integer && *u->integer >= 0) updated = *u->integer;

      DevicePreferenceEntry entry{std::move(remark), pinned, updated};
      // Two names can shorten to the same key. The later one in the file wins but takes the
      // earlier one's place in the order.
      auto same = std::find_if(found.begin(), found.end(), [&](const auto& e) { return e.first == *key; });
      if (same != found.end()) {
        same->second = std::move(entry);
      } else {
        found.emplace_back(*key, std::move(entry));
      }
    }
  }
  if (found.size() > kMaxDevicePreferences) {
    // Keep the newest by update time, in their order in the file.
    std::vector<std::size_t> byAge(found.size());
    std::iota(byAge.begin(), byAge.end(), 0);
    // Puts the newest first; the sort is stable, so equal times favour the entry earlier in the
    // file. Marking the first 200 positions and then walking `found` from the start keeps the
    // file's order: of 203 entries the three last in byAge vanish and the others stay in sequence.
    std::stable_sort(byAge.begin(), byAge.end(), [&](std::size_t a, std::size_t b) {
      return found[a].second.updatedAtMs > found[b].second.updatedAtMs;
    });
    std::vector<bool> keep(found.size(), false);
    for (std::size_t i = 0; i < kMaxDevicePreferences; ++i) keep[byAge[i]] = true;
    std::vector<std::pair<QString, DevicePreferenceEntry>> kept;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (keep[i]) kept.push_back(std::move(found[i]));
    }
    found = std::move(kept);
  }
  // Must be set before the parked changes run: setPinned and setRemark would otherwise park
  // themselves again, and with the one load already over nothing would replay them.
  state_ = State::loaded;
  if (!found.empty()) {
    entries_ = std::move(found);
    emit changed();
  }
  auto waiting = std::exchange(deferred_, {});
  for (auto& change : waiting) change();
  emit loaded();
}

const DevicePreferenceEntry* DevicePreferences::find(const QString& key) const {
  for (const auto& [k, entry] : entries_) {
    if (k == key) return &entry;
  }
  return nullptr;
}

std::optional<QString> DevicePreferences::remarkForId(QStringView id) const {
  auto key = canonicalKeyFromId(id);
  const auto* entry = key ? find(*key) : nullptr;
  return entry ? entry->remark : std::nullopt;
}

QString DevicePreferences::resolveName(const QString& id, const QString& fallback) const {
  return remarkForId(id).value_or(fallback);
}

std::optional<QString> DevicePreferences::remarkForDevice(QStringView identity, QStringView id) const {
  auto key = canonicalKeyForDevice(identity, id);
  const auto* entry = key ? find(*key) : nullptr;
  return entry ? entry->remark : std::nullopt;
}

bool DevicePreferences::isPinned(QStringView identity, QStringView id) const {
  auto key = canonicalKeyForDevice(identity, id);
  const auto* entry = key ? find(*key) : nullptr;
  return entry && entry->pinnedAtMs.has_value();
}

void DevicePreferences::upsert(const QString& key, std::optional<std::int64_t> pinnedAtMs,
                               std::optional<QString> remark, std::int64_t updatedAtMs) {
  auto existing = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  // An entry with neither field is deleted, so clearing the last of the two also frees its slot.
  if (!remark && !pinnedAtMs) {
    if (existing != entries_.end()) entries_.erase(existing);
    return;
  }
  DevicePreferenceEntry entry{std::move(remark), pinnedAtMs, updatedAtMs};
  if (existing != entries_.end()) {
    existing->second = std::move(entry);
    return;
  }
  // Only a new key gets here, so updating an existing entry never evicts another. A pin does not
  // protect an entry from eviction.
  if (entries_.size() >= kMaxDevicePreferences) {
    // The oldest by update time; of equal times the first inserted.
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.updatedAtMs < b.second.updatedAtMs;
    });
    entries_.erase(oldest);
  }
  entries_.emplace_back(key, std::move(entry));
}

void DevicePreferences::setPinned(QStringView identity, QStringView id, bool pinned) {
  auto key = canonicalKeyForDevice(identity, id);
  if (!key) return;
  if (state_ != State::loaded) {
    // The views may point into text that is gone once the caller returns, so the lambda owns
    // copies. The pin time is read when the lambda runs, after the load, not at this call.
    whenLoaded([this, identity = identity.toString(), id = id.toString(), pinned] { setPinned(identity, id, pinned); });
    return;
  }
  const DevicePreferenceEntry* entry = find(*key);
  const std::optional<std::int64_t> stored = entry ? entry->pinnedAtMs : std::nullopt;
  const std::optional<QString> remark = entry ? entry->remark : std::nullopt;
  const std::int64_t now = UiClock::current().wallMs();
  // A device pinned at 1000 and pinned again at 5000 gets 1000 from value_or, which equals the
  // stored value, so the call returns without a save or a new update time.
  const std::optional<std::int64_t> next = pinned ? std::optional(stored.value_or(now)) : std::nullopt;
  if (next == stored) return;
  upsert(*key, next, remark, now);
  emit changed();
  save();
}

bool DevicePreferences::setRemark(QStringView identity, QStringView id, const QString& text) {
  auto key = canonicalKeyForDevice(identity, id);
  if (!key || !isValidRemarkInput(text)) return false;
  if (state_ != State::loaded) {
    whenLoaded([this, identity = identity.toString(), id = id.toString(), text] { setRemark(identity, id, text); });
    // True here means accepted, not yet stored; key and text were already checked above.
    return true;
  }
  const std::optional<QString> remark = optionalRemark(text.trimmed());
  const DevicePreferenceEntry* entry = find(*key);
  const std::optional<QString> stored = entry ? entry->remark : std::nullopt;
  const std::optional<std::int64_t> pinned = entry ? entry->pinnedAtMs : std::nullopt;
  if (remark == stored) return true;
  upsert(*key, pinned, remark, UiClock::current().wallMs());
  // If a listener changes the store again, that inner call saves first, and the save below still
  // writes the newest state because encode reads the live list.
  emit changed();
  save();
  return true;
}

std::vector<std::size_t> DevicePreferences::displayOrder(
    const std::vector<std::pair<QString, QString>>& devices) const {
  std::vector<std::size_t> order(devices.size());
  std::iota(order.begin(), order.end(), 0);
  if (devices.size() <= 1 || entries_.empty()) return order;
  std::vector<std::optional<std::int64_t>> pins;
  pins.reserve(devices.size());
  for (const auto& [identity, id] : devices) {
    auto key = canonicalKeyForDevice(identity, id);
    const auto* entry = key ? find(*key) : nullptr;
    pins.push_back(entry ? entry->pinnedAtMs : std::nullopt);
  }
  if (std::none_of(pins.begin(), pins.end(), [](const auto& p) { return p.has_value(); })) return order;
  // The final comparison by position leaves no ties, so std::sort gives one definite order without
  // being stable. With pins none, 100, 300, none the result is 2, 1, 0, 3.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (pins[a].has_value() != pins[b].has_value()) return pins[a].has_value();
    if (pins[a] && *pins[a] != *pins[b]) return *pins[a] > *pins[b];
    return a < b;
  });
  return order;
}

std::string DevicePreferences::encode() const {
  std::vector<json::Member> members;
  members.reserve(entries_.size());
  // Entries are written in list order, because that order decides which of equally old entries is
  // evicted first and so has to survive a reload.
  for (const auto& [key, entry] : entries_) {
    std::vector<json::Member> fields;
    if (entry.remark) fields.push_back({"remark", json::Value::makeString(entry.remark->toStdString())});
    if (entry.pinnedAtMs) fields.push_back({"pinnedAtMs", json::Value::makeInteger(*entry.pinnedAtMs)});
    fields.push_back({"updatedAtMs", json::Value::makeInteger(entry.updatedAtMs)});
    members.push_back({key.toStdString(), json::Value::makeObject(std::move(fields))});
  }
  return json::write(json::Value::makeObject({
      {"version", json::Value::makeInteger(1)},
      {"entries", json::Value::makeObject(std::move(members))},
  }));
}

void DevicePreferences::save() {
  // The text of this moment; a failed write leaves the previous file and
  // the next change writes the whole state again.
  const std::string text = encode();
  std::error_code ignored;
  std::filesystem::create_directories(directory_, ignored);
  (void)atomic_write_file(filePath(), text);
}

}  // namespace tarnuvo::ui
