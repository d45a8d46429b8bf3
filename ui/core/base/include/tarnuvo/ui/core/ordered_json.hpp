#pragma once
// A small JSON reader and writer that keep object members in their order
// (Qt's QJsonObject sorts them). The reader is strict (RFC 8259, UTF-8,
// nesting at most 64 deep); the writer is compact: no spaces, non-ASCII text
// as UTF-8, the escapes Python's json.dumps writes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/ui/core/core_error.hpp"

namespace tarnuvo::ui::json {

struct Member;

struct Value {
  enum class Type { null, boolean, number, string, array, object };

  Type type = Type::null;
  bool boolean = false;
  // A number written without fraction or exponent that fits 64 bits.
  std::optional<std::int64_t> integer;
  double number = 0;
  std::string string;
  std::vector<Value> array;
  std::vector<Member> object;  // in document order, repeated names kept

  // The last member of that name (a repeated name counts once, as its last
  // value), or nullptr; nullptr for a value that is not an object.
  const Value* find(std::string_view name) const;

  static Value makeNull();
  static Value makeInteger(std::int64_t value);
  static Value makeString(std::string value);
  static Value makeObject(std::vector<Member> members);
};

struct Member {
  std::string name;
  Value value;
};

// Defined once Member is complete: a Value's members are destroyed here.
inline Value Value::makeNull() { return {}; }

Result<Value, CoreError> parse(std::string_view text);
std::string write(const Value& value);

}  // namespace tarnuvo::ui::json
