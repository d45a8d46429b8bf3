/*
 * Turns text into a value tree through the shared reader, and a tree back into compact text.
 * Parsing only sets the reader's limits and wraps its failure, with offset and reason, in a
 * CoreError. Writing appends to one string while recursing through the tree, and member names take
 * the same escaping as text values. Members are written in stored order, repeats included, which
 * is what lets a document survive a round trip.
 */
#include "tarnuvo/ui/core/ordered_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tarnuvo::ui::json {
namespace {

constexpr int kMaxDepth = 64;

void writeString(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    // Plain char may be signed: the UTF-8 byte 0xC3 would then be negative and pass the `< 0x20`
    // test below as a control character.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void writeValue(std::string& out, const Value& value) {
  switch (value.type) {
    case Value::Type::null: out += "null"; return;
    case Value::Type::boolean: out += value.boolean ? "true" : "false"; return;
    case Value::Type::number:
      // The integer is preferred because a double cannot hold each int64 exactly,
      // 9223372036854775807 for one.
      if (value.integer) {
        out += std::to_string(*value.integer);
      } else if (!std::isfinite(value.number)) {
        // JSON has no infinity or NaN (a read "1e999" is infinite): such a
        // number is written as null, so every document written reads back.
        out += "null";
      } else {
        char buffer[32];
        // Gives the shortest text that reads back as the same double, whatever the locale. A whole
        // number loses its fraction: 5.0 is written as "5".
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value.number);
        out.append(buffer, ec == std::errc() ? end : buffer);
      }
      return;
    case Value::Type::string: writeString(out, value.string); return;
    case Value::Type::array:
      out += '[';
      for (std::size_t i = 0; i < value.array.size(); ++i) {
        if (i) out += ',';
        writeValue(out, value.array[i]);
      }
      out += ']';
      return;
    case Value::Type::object:
      out += '{';
      for (std::size_t i = 0; i < value.object.size(); ++i) {
        if (i) out += ',';
        writeString(out, value.object[i].name);
        out += ':';
        writeValue(out, value.object[i].value);
      }
      out += '}';
      return;
  }
}

}  // namespace

Result<Value, CoreError> parse(std::string_view text) {
  auto value = tarnuvo::jsondoc::read(text, {.max_depth = kMaxDepth, .repeated_names = tarnuvo::jsondoc::RepeatedNames::keep});
  if (!value) return fail(CoreError{CoreErrorKind::malformed_json, JsonFault{value.error().offset, value.error().describe()}});
  return std::move(*value);
}

std::string write(const Value& value) {
  std::string out;
  writeValue(out, value);
  return out;
}

}  // namespace tarnuvo::ui::json
