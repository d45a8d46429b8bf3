/*
 * Turns an engine error into the stable code, the system cause and the log text that callers
 * report. An EngineError may carry an error from another layer; code() and io_cause() ask that one
 * first, and describe() and to_stage_error() are built on those two.
 */
#include "tarnuvo/runtime/error.hpp"

#include <utility>

namespace tarnuvo::runtime {
namespace {

// Start-up reports storage, permission and TLS failures of the identity and
// trust files under their own code, and an unusable file under one code.
std::string_view identity_startup_code(const identity::IdentityError& error) {
  // Kinds not named here fall together under one code, so a new identity error kind is reported as
  // an invalid file until it gets a case.
  switch (error.kind) {
    case identity::IdentityErrorKind::storage:
    case identity::IdentityErrorKind::insecure_permissions:
    case identity::IdentityErrorKind::tls: return identity::identity_error_code(error);
    default: return "identity.invalid_file";
  }
}

}  // namespace

std::string_view engine_error_code(EngineErrorKind kind) {
  switch (kind) {
    case EngineErrorKind::invalid_configuration: return "dashboard.invalid_configuration";
    case EngineErrorKind::support_directory_in_use: return "dashboard.support_directory_in_use";
    case EngineErrorKind::already_initialized: return "dashboard.already_initialized";
    case EngineErrorKind::listener_unavailable: return "dashboard.listener_unavailable";
    case EngineErrorKind::receive_directory: return "dashboard.receive_directory";
    case EngineErrorKind::listener_bind: return "dashboard.listener_bind";
    case EngineErrorKind::listener_configure: return "dashboard.listener_configure";
    case EngineErrorKind::listener_address: return "dashboard.listener_address";
    case EngineErrorKind::session_thread_start: return "session.thread_start";
    case EngineErrorKind::session_runtime_start: return "session.runtime_start";
    case EngineErrorKind::session_runtime_timeout: return "session.runtime_timeout";
    case EngineErrorKind::session_not_running: return "session.not_running";
    case EngineErrorKind::recovery_failed: return "storage.recovery_failed";
    case EngineErrorKind::source_permission: return "recovery.source_permission";
    // These kinds get their code from the error they carry, which code() looks at before it asks
    // this table.
    case EngineErrorKind::storage:
    case EngineErrorKind::identity:
    case EngineErrorKind::transport:
    case EngineErrorKind::subsystem: return "";
  }
  return "";
}

std::string_view EngineError::code() const {
  if (const auto* storage_error = get<storage::StorageError>()) return storage_error->code();
  if (const auto* identity_error = get<identity::IdentityError>()) return identity_startup_code(*identity_error);
  if (const auto* transport_error = get<transport::TransportError>()) return transport_error->code();
  if (const auto* answered = get<StageError>()) return answered->code();
  return engine_error_code(kind);
}

// The pointer refers into this error and is valid only as long as the error is; null means that no
// system call is known to have failed.
const IoError* EngineError::io_cause() const {
  if (const auto* io = get<IoError>()) return io;
  if (const auto* identity_error = get<identity::IdentityError>()) {
    return identity_error->io ? &*identity_error->io : nullptr;
  }
  if (const auto* transport_error = get<transport::TransportError>()) return transport_error->io();
  if (const auto* answered = get<StageError>()) return answered->cause() ? &*answered->cause() : nullptr;
  return nullptr;
}

// Without a cause the text is the code alone, as in "code=dashboard.listener_bind"; with one, a
// space and the cause's fields follow.
std::string EngineError::describe() const {
  std::string out = "code=";
  out += code();
  if (const IoError* cause = io_cause()) {
    out += ' ';
    out += cause->log_fields();
  }
  return out;
}

StageError to_stage_error(StageWord stage, const EngineError& error) {
  std::optional<IoError> cause;
  // Copied, so that the stage error does not depend on the lifetime of the engine error.
  if (const IoError* io = error.io_cause()) cause = *io;
  return StageError(stage, std::string(error.code()), std::move(cause));
}

}  // namespace tarnuvo::runtime
