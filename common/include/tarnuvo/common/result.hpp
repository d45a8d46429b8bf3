#pragma once
// Results and errors shared by every module.
//
// Operations return `Result<T, E>`; `E` is a typed error value that carries a
// stable code text (a dotted lower-case "area.reason"). No exception crosses a
// module boundary.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tarnuvo {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
constexpr std::unexpected<std::decay_t<E>> fail(E&& error) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

// A failed system call of the shared primitives: the step that failed (lower
// snake case) and the operating system's error number (0 when there is none).
struct IoError {
  std::string operation;
  int os_error = 0;

  // Stable code text, such as "io.no_space" or "io.failed".
  std::string_view code() const;
  // "operation: strerror" for diagnostics; never shown to users.
  std::string describe() const;

  bool operator==(const IoError&) const = default;
};

// Builds an IoError from the current errno.
IoError last_io_error(std::string operation);

}  // namespace tarnuvo
