#pragma once
// The one JSON reader of the program and of its build tools, over the
// nlohmann parser: strict RFC 8259 (UTF-8 checked, no comments, one value
// and nothing after it), object members kept in document order, each value
// knowing the line it starts on, nesting bounded, and a refusal that says
// where (byte offset, line, column) and why.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/result.hpp"

namespace tarnuvo::jsondoc {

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
  std::vector<Member> object;  // in document order
  std::uint32_t line = 1;      // where the value starts in the text read

  bool is_string() const { return type == Type::string; }
  bool is_object() const { return type == Type::object; }
  bool is_array() const { return type == Type::array; }
  // The last member of that name (a repeated name counts as its last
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

enum class RepeatedNames {
  keep,    // every member stays; `find` gives the last
  refuse,  // a name repeated within one object refuses the document
};

struct ReadOptions {
  // Arrays and objects inside one another, the outermost counting one.
  int max_depth = 64;
  RepeatedNames repeated_names = RepeatedNames::keep;
  // A UTF-8 byte-order mark before the value is skipped (else refused).
  bool byte_order_mark = false;
};

enum class JsonErrorKind {
  syntax,           // "json.syntax": not one strict JSON document
  too_deep,         // "json.too_deep": nested deeper than max_depth
  repeated_name,    // "json.repeated_name"
  byte_order_mark,  // "json.byte_order_mark": a mark that was not allowed
};

struct JsonError {
  JsonErrorKind kind = JsonErrorKind::syntax;
  std::size_t offset = 0;  // bytes of the text before the fault
  std::uint32_t line = 1;
  std::uint32_t column = 1;  // in bytes, from 1
  std::string reason;

  std::string_view code() const;
  // "line L, column C: reason", for diagnostics.
  std::string describe() const;
};

Result<Value, JsonError> read(std::string_view text, const ReadOptions& options = {});

}  // namespace tarnuvo::jsondoc
