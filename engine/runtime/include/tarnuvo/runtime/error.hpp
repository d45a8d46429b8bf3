#pragma once
// The one error value of the engine's run: start-up, the database opening,
// the listener bind and the session thread.
//
// A `EngineError` is a kind plus the data that kind carries. The stable code
// (`code()`) is what callers act on and what the program's edge answers; the
// data keeps the cause (the system call, the storage or identity failure)
// until the line where the failure is logged.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "tarnuvo/common/stage_error.hpp"
#include "tarnuvo/identity/errors.hpp"
#include "tarnuvo/storage/error.hpp"
#include "tarnuvo/transport/errors.hpp"

namespace tarnuvo::runtime {

enum class EngineErrorKind : std::uint8_t {
  invalid_configuration,     // "dashboard.invalid_configuration"
  support_directory_in_use,  // "dashboard.support_directory_in_use"
  already_initialized,       // "dashboard.already_initialized"
  listener_unavailable,      // "dashboard.listener_unavailable"
  receive_directory,         // "dashboard.receive_directory" (IoError)
  listener_bind,             // "dashboard.listener_bind" (IoError)
  listener_configure,        // "dashboard.listener_configure" (IoError)
  listener_address,          // "dashboard.listener_address" (IoError)
  session_thread_start,      // "session.thread_start"
  session_runtime_start,     // "session.runtime_start"
  session_runtime_timeout,   // "session.runtime_timeout"
  session_not_running,       // "session.not_running"
  recovery_failed,           // "storage.recovery_failed" (IoError when a move failed)
  source_permission,         // "recovery.source_permission"
  storage,                   // the storage code (StorageError)
  identity,                  // the identity code (IdentityError)
  transport,                 // the transport code (TransportError)
  subsystem,                 // the failure another subsystem answered with (StageError)
};

// Another subsystem's failure (naming, discovery) is carried as the
// `StageError` it answered: its code and its cause unchanged.
using EngineErrorData =
    std::variant<std::monostate, IoError, storage::StorageError, identity::IdentityError, transport::TransportError,
                 StageError>;

struct EngineError {
  EngineErrorKind kind = EngineErrorKind::session_not_running;
  EngineErrorData data;

  static EngineError of(EngineErrorKind kind) { return {kind, std::monostate{}}; }
  static EngineError io(EngineErrorKind kind, IoError cause) { return {kind, std::move(cause)}; }
  static EngineError from_storage(storage::StorageError error) {
    return {EngineErrorKind::storage, std::move(error)};
  }
  static EngineError from_identity(identity::IdentityError error) {
    return {EngineErrorKind::identity, std::move(error)};
  }
  static EngineError from_transport(transport::TransportError error) {
    return {EngineErrorKind::transport, std::move(error)};
  }
  static EngineError from_subsystem(StageError error) { return {EngineErrorKind::subsystem, std::move(error)}; }

  // Typed access to the data (nullptr when the kind carries other data).
  template <class T>
  const T* get() const { return std::get_if<T>(&data); }

  // The stable code text. Identity failures read as start-up reports them:
  // storage, permission and TLS failures under their own code, every other
  // one as "identity.invalid_file".
  std::string_view code() const;
  // The system call that failed underneath, when there was one (also inside
  // an identity or transport failure).
  const IoError* io_cause() const;
  // "code=<code>", followed by " <operation fields>" of the cause when there
  // is one: the fields of a diagnostics line.
  std::string describe() const;

  bool operator==(const EngineError&) const = default;
};

// The stable code of a kind that carries no code of its own; empty for
// storage, identity, transport and subsystem.
std::string_view engine_error_code(EngineErrorKind kind);

// The failure under `stage` with the runtime code and its system cause.
StageError to_stage_error(StageWord stage, const EngineError& error);

}  // namespace tarnuvo::runtime
