#pragma once
// Results and errors shared by every module.
//
// Operations return `Result<T, E>`; `E` is a typed error value that carries a
// stable code text (a dotted lower-case "area.reason"). No exception crosses a
// module boundary.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarnuvo/common/io_kind.hpp"

namespace tarnuvo {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
constexpr std::unexpected<std::decay_t<E>> fail(E&& error) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

// The one operating-system error value: the step that failed (a lower snake
// case word such as "tcp_connect" or "open_identity"), the operating system's
// error number (0 when there is none) and its category. Modules keep their own
// error types and carry this value as the cause of an I/O failure, so the
// operation and the errno reach the line where the failure is logged.
struct IoError {
  std::string operation;
  int os_error = 0;
  // Only for a failure without an error number (an early end of input, data
  // that is not what it claims to be); otherwise the errno table decides.
  std::optional<IoErrorKind> category;

  static IoError from_errno(std::string operation, int os_error) {
    return {std::move(operation), os_error, std::nullopt};
  }
  static IoError of_kind(std::string operation, IoErrorKind kind) {
    return {std::move(operation), 0, kind};
  }
  // The same failure as a step of `step` (a helper's failure named by the
  // operation that called it).
  IoError during(std::string step) const { return {std::move(step), os_error, category}; }

  // The category: `category` when set, else the errno's (Other without one).
  IoErrorKind kind() const;
  // Stable code text from the category, such as "io.no_space" or "io.failed".
  std::string_view code() const;
  // "operation: strerror" for diagnostics; never shown to users.
  std::string describe() const;
  // "operation=<op> kind=<Kind> errno=<n>": the fields of a diagnostics line.
  std::string log_fields() const;

  bool operator==(const IoError&) const = default;
};

// Builds an IoError from the current errno.
IoError last_io_error(std::string operation);

}  // namespace tarnuvo
