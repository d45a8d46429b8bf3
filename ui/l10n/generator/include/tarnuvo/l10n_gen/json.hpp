#pragma once
// The catalogue files as JSON, read by the program's one JSON reader
// (tarnuvo/common/json.hpp): object members keep their order, a repeated
// member name is an error, nesting is at most 32 deep, a leading
// byte-order mark is skipped, and every value knows the line it starts on
// so refusals can point at it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tarnuvo/common/json.hpp"

namespace tarnuvo::l10n::gen {

using JsonValue = jsondoc::Value;

struct JsonSyntaxError {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  std::string reason;
};

std::expected<JsonValue, JsonSyntaxError> parse_json(std::string_view input);

}  // namespace tarnuvo::l10n::gen
