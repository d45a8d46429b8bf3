#pragma once
// The one error value of the UI's services and stores (ui/core): a kind with
// a stable code ("ui.not_found") and the data that kind carries. Stores turn
// these into their documented fallbacks (an empty store, the system
// language); the codes serve diagnostics and tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "tarnuvo/common/result.hpp"

namespace tarnuvo::ui {

enum class CoreErrorKind {
  not_found,         // "ui.not_found": the file does not exist
  io,                // "ui.io": a system call failed
  not_regular_file,  // "ui.not_regular_file": a link, folder, pipe or device
  too_large,         // "ui.too_large": over the read limit
  malformed_json,    // "ui.malformed_json": not one strict JSON document
  request_failed,    // "ui.request_failed": no answer, or one of an unexpected status
};

std::string_view core_error_code(CoreErrorKind kind);

struct SizeLimit {
  std::uint64_t limit = 0;
  bool operator==(const SizeLimit&) const = default;
};

struct JsonFault {
  std::size_t offset = 0;  // byte offset of the fault in the text
  std::string reason;      // the reader's: its line, column and why
  bool operator==(const JsonFault&) const = default;
};

// The status of an answer the request did not expect; 0 when none came (no
// connection, a refused certificate, a time-out, a broken transfer).
struct HttpStatus {
  int status = 0;
  bool operator==(const HttpStatus&) const = default;
};

using CoreErrorData = std::variant<std::monostate, IoError, SizeLimit, JsonFault, HttpStatus>;

struct CoreError {
  CoreErrorKind kind = CoreErrorKind::io;
  CoreErrorData data;

  std::string_view code() const { return core_error_code(kind); }
  // For diagnostics only, never shown to users.
  std::string describe() const;
  bool operator==(const CoreError&) const = default;
};

}  // namespace tarnuvo::ui
