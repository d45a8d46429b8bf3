#pragma once
// Values that travel on the method channels: null, bool, 32- and 64-bit
// integers, doubles, UTF-8 texts, lists and maps whose entries keep the order
// they were added in.
//
// Values are typed and never coerced: a reader asks for exactly the kind it
// expects and gets nothing for any other kind (a number where a bool is due
// counts as missing). The one widening is `integer()`, which accepts either
// integer width, since the sender chooses the width by the value's size.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnuvo::ui {

class Value;
struct MapEntry;

using ValueList = std::vector<Value>;

// A map that keeps insertion order; keys are texts and unique. (Its special
// members are defined where `MapEntry` is complete.)
class ValueMap {
 public:
  ValueMap();
  ValueMap(std::initializer_list<MapEntry> entries);
  ValueMap(const ValueMap&);
  ValueMap(ValueMap&&) noexcept;
  ValueMap& operator=(const ValueMap&);
  ValueMap& operator=(ValueMap&&) noexcept;
  ~ValueMap();

  // The value under `key`, or nullptr.
  const Value* find(std::string_view key) const;
  // Sets `key`; an existing key keeps its position and takes the new value.
  void set(std::string key, Value value);
  // Appends an entry whose key the caller knows to be new (the decoder, which
  // checks keys against a set of its own).
  void append_new_key(std::string key, Value value);

  const std::vector<MapEntry>& entries() const { return entries_; }
  std::size_t size() const;
  bool empty() const;
  bool operator==(const ValueMap& other) const;

 private:
  std::vector<MapEntry> entries_;
};

enum class ValueKind : std::uint8_t { null, boolean, int32, int64, float64, text, list, map };

// Kind name for diagnostics ("null", "bool", "int32", "int64", "double",
// "text", "list", "map").
std::string_view value_kind_name(ValueKind kind);

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double,
                               std::string, ValueList, ValueMap>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(std::int32_t v) : v_(v) {}
  Value(std::int64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(ValueList v) : v_(std::move(v)) {}
  Value(ValueMap v) : v_(std::move(v)) {}
  // Other integer types pick a width explicitly through these.
  static Value int32(std::int32_t v) { return Value(v); }
  static Value int64(std::int64_t v) { return Value(v); }
  // The narrowest width that holds `v`, as a sender of integers chooses.
  static Value integer(std::int64_t v);

  ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
  bool is_null() const { return kind() == ValueKind::null; }

  std::optional<bool> as_bool() const;
  // An int32 or int64; nothing for any other kind, doubles included.
  std::optional<std::int64_t> integer() const;
  // Any number (int32, int64 or double) as a double.
  std::optional<double> number() const;
  const std::string* as_text() const { return std::get_if<std::string>(&v_); }
  const ValueList* as_list() const { return std::get_if<ValueList>(&v_); }
  const ValueMap* as_map() const { return std::get_if<ValueMap>(&v_); }

  const Storage& storage() const { return v_; }
  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  Storage v_;
};

struct MapEntry {
  std::string key;
  Value value;
  bool operator==(const MapEntry&) const = default;
};

// A call on a channel: a method name and its arguments (null when none).
struct MethodCall {
  std::string method;
  Value arguments;
  bool operator==(const MethodCall&) const = default;
};

// The three answers to a call.
struct ReplySuccess {
  Value value;
  bool operator==(const ReplySuccess&) const = default;
};
struct ReplyError {
  std::string code;
  std::optional<std::string> message;
  Value details;
  bool operator==(const ReplyError&) const = default;
};
// The other side has no handler for the channel, or does not know the method.
struct ReplyNotImplemented {
  bool operator==(const ReplyNotImplemented&) const = default;
};

using MethodReply = std::variant<ReplySuccess, ReplyError, ReplyNotImplemented>;

}  // namespace tarnuvo::ui
