#pragma once
// The one error value of the engine commands: a kind and the data it carries
// (the step that refused, the system call that failed underneath, the
// session layer's or the link codec's failure). `code()` is the stable code
// the interface shows; the data serves diagnosis and is never shown.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/common/stage_error.hpp"
#include "tarnuvo/connections/error.hpp"
#include "tarnuvo/identity/links.hpp"

namespace tarnuvo::commands {

enum class CommandErrorKind : std::uint8_t {
  preview_unavailable,   // "text.preview_unavailable"
  reveal_unavailable,    // "record.reveal_unavailable"
  cache_unavailable,     // "cache.clear_unavailable"
  invalid_device_name,   // "dashboard.invalid_device_name"
  device_name_storage,   // "dashboard.device_name_storage" (IoError when a call failed)
  not_initialized,       // "dashboard.not_initialized"
  clock_invalid,         // "connection.clock_invalid"
  local_addresses,       // SessionError: its "connection." code
  connect_link,          // LinkError: its link code
};

// Why the check refused; kept for tests and never shown.
struct RefusalReason {
  std::string step;
  bool operator==(const RefusalReason&) const = default;
};

using CommandErrorData =
    std::variant<std::monostate, RefusalReason, IoError, connections::SessionError, identity::LinkError>;

struct CommandError {
  CommandErrorKind kind = CommandErrorKind::preview_unavailable;
  CommandErrorData data;

  static CommandError of(CommandErrorKind kind) { return {kind, std::monostate{}}; }
  static CommandError refused(CommandErrorKind kind, std::string step) {
    return {kind, RefusalReason{std::move(step)}};
  }
  static CommandError io(CommandErrorKind kind, IoError cause) { return {kind, std::move(cause)}; }
  static CommandError local_addresses(connections::SessionError error) {
    return {CommandErrorKind::local_addresses, std::move(error)};
  }
  static CommandError connect_link(identity::LinkError error) {
    return {CommandErrorKind::connect_link, std::move(error)};
  }

  // The stable code text.
  std::string_view code() const;
  // The step that refused, empty when not recorded.
  std::string_view step() const;
  // The system call that failed underneath, when there was one.
  std::optional<IoError> cause() const;

  template <class T>
  const T* get() const { return std::get_if<T>(&data); }
  bool operator==(const CommandError&) const = default;
};

// The failure under `stage` with the command's code and its cause.
StageError to_stage_error(StageWord stage, const CommandError& error);

}  // namespace tarnuvo::commands
