#pragma once
// JSON documents of the stores, with object members in their order (Qt's
// QJsonObject sorts them). Reading is the program's one JSON reader
// (tarnuvo/common/json.hpp): strict RFC 8259 and UTF-8, nesting at most 64
// deep, a repeated member name kept (`find` gives its last value), no
// byte-order mark. The writer is compact: no spaces, non-ASCII text as
// UTF-8, the escapes Python's json.dumps writes.
#include <string>
#include <string_view>

#include "tarnuvo/common/json.hpp"
#include "tarnuvo/ui/core/core_error.hpp"

namespace tarnuvo::ui::json {

using Value = tarnuvo::jsondoc::Value;
using Member = tarnuvo::jsondoc::Member;

Result<Value, CoreError> parse(std::string_view text);
std::string write(const Value& value);

}  // namespace tarnuvo::ui::json
