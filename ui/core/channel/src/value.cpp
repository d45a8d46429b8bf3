/*
 * Implements the channel's typed values and its ordered map. The map is a flat vector searched
 * from the front, so lookups and `set` take time in proportion to its size. The Value readers test
 * which alternative is stored and return nothing on a mismatch.
 */
#include "tarnuvo/ui/channel/value.hpp"

#include <limits>

namespace tarnuvo::ui {

ValueMap::ValueMap() = default;
ValueMap::ValueMap(const ValueMap&) = default;
ValueMap::ValueMap(ValueMap&&) noexcept = default;
ValueMap& ValueMap::operator=(const ValueMap&) = default;
ValueMap& ValueMap::operator=(ValueMap&&) noexcept = default;
ValueMap::~ValueMap() = default;
std::size_t ValueMap::size() const { return entries_.size(); }
bool ValueMap::empty() const { return entries_.empty(); }

ValueMap::ValueMap(std::initializer_list<MapEntry> entries) {
  // Goes through `set`, so of a repeated key the first position and the last value remain: a=1,
  // b=2, a=3 gives a=3, b=2.
  for (const auto& entry : entries) set(entry.key, entry.value);
}

// The pointer leads into `entries_`; adding an entry may move them and leave it dangling.
const Value* ValueMap::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.key == key) return &entry.value;
  }
  return nullptr;
}

void ValueMap::set(std::string key, Value value) {
  for (auto& entry : entries_) {
    if (entry.key == key) {
      entry.value = std::move(value);
      return;
    }
  }
  entries_.push_back(MapEntry{std::move(key), std::move(value)});
}

void ValueMap::append_new_key(std::string key, Value value) {
  // A duplicate slipped in here would be hidden from `find` by the earlier entry, yet still be
  // counted and encoded.
  entries_.push_back(MapEntry{std::move(key), std::move(value)});
}

// Order counts: the same entries added in another order compare unequal.
bool ValueMap::operator==(const ValueMap& other) const { return entries_ == other.entries_; }

std::string_view value_kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::null: return "null";
    case ValueKind::boolean: return "bool";
    case ValueKind::int32: return "int32";
    case ValueKind::int64: return "int64";
    case ValueKind::float64: return "double";
    case ValueKind::text: return "text";
    case ValueKind::list: return "list";
    case ValueKind::map: return "map";
  }
  return "null";
}

Value Value::integer(std::int64_t v) {
  // 2147483647 still becomes an int32, 2147483648 an int64.
  if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
    return Value(static_cast<std::int32_t>(v));
  }
  return Value(v);
}

std::optional<bool> Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::integer() const {
  if (const auto* i = std::get_if<std::int32_t>(&v_)) return *i;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

std::optional<double> Value::number() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  // Integers beyond 2^53 may be rounded, as a double cannot hold each of them exactly.
  if (auto i = integer()) return static_cast<double>(*i);
  return std::nullopt;
}

}  // namespace tarnuvo::ui
