/*
 * Parses JSON text through jsondoc with a depth limit, refusing repeated member names, and returns
 * the value or a located syntax error.
 */
#include "tarnuvo/l10n_gen/json.hpp"

namespace tarnuvo::l10n::gen {

std::expected<JsonValue, JsonSyntaxError> parse_json(std::string_view input) {
  auto value = jsondoc::read(input, {.max_depth = 32, .repeated_names = jsondoc::RepeatedNames::refuse, .byte_order_mark = true});
  if (!value) return std::unexpected(JsonSyntaxError{value.error().line, value.error().column, value.error().reason});
  return std::move(*value);
}

}  // namespace tarnuvo::l10n::gen
