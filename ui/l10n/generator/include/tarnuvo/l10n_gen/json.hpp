#pragma once
// A small strict JSON reader for the catalogue files: object members keep
// their order, a repeated member name is an error, and every value knows
// the line it starts on so refusals can point at it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnuvo::l10n::gen {

struct JsonValue {
  enum class Type { null, boolean, number, string, array, object };
  Type type = Type::null;
  bool boolean = false;
  std::string text;  // a string's value, or a number's lexeme
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;
  std::uint32_t line = 1;

  bool is_string() const { return type == Type::string; }
  bool is_object() const { return type == Type::object; }
  bool is_array() const { return type == Type::array; }
  // The member of that name, or nullptr.
  const JsonValue* find(std::string_view name) const;
};

struct JsonSyntaxError {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  std::string reason;
};

std::expected<JsonValue, JsonSyntaxError> parse_json(std::string_view input);

}  // namespace tarnuvo::l10n::gen
