/*
 * Turns a `CommandError` into its code word, its step and its I/O cause, and converts it to a
 * `StageError`. The kind picks the code, and a stored detail error can supply a more exact one.
 */
#include "tarnuvo/commands/error.hpp"

namespace tarnuvo::commands {

std::string_view CommandError::code() const {
  switch (kind) {
    case CommandErrorKind::preview_unavailable: return "text.preview_unavailable";
    case CommandErrorKind::reveal_unavailable: return "record.reveal_unavailable";
    case CommandErrorKind::cache_unavailable: return "cache.clear_unavailable";
    case CommandErrorKind::invalid_device_name: return "dashboard.invalid_device_name";
    case CommandErrorKind::device_name_storage: return "dashboard.device_name_storage";
    case CommandErrorKind::not_initialized: return "dashboard.not_initialized";
    case CommandErrorKind::clock_invalid: return "connection.clock_invalid";
    case CommandErrorKind::local_addresses:
      // The detail's own code wins; the general word serves an error that was made without a
      // detail.
      if (const auto* e = get<connections::SessionError>()) return e->code();
      return "connection.interfaces_unavailable";
    case CommandErrorKind::connect_link:
      if (const auto* e = get<identity::LinkError>()) return identity::link_error_code(*e);
      return "connection.invalid_address";
  }
  // Reached only by a kind that none of the cases above names.
  return "text.preview_unavailable";
}

std::string_view CommandError::step() const {
  if (const auto* reason = get<RefusalReason>()) return reason->step;
  return {};
}

std::optional<IoError> CommandError::cause() const {
  if (const auto* e = get<IoError>()) return *e;
  // A session error has its cause extracted through its own stage conversion. Other details, such
  // as a link error, give no cause.
  if (const auto* e = get<connections::SessionError>()) return connections::to_stage_error("local_addresses", *e).cause();
  return std::nullopt;
}

StageError to_stage_error(StageWord stage, const CommandError& error) {
  return StageError(stage, std::string(error.code()), error.cause());
}

}  // namespace tarnuvo::commands
