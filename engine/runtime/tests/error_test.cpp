/*
 * Pins the code strings, description text and stage errors that engine errors turn into. The first
 * test takes errors made directly from a kind, the second takes failures lifted from the storage,
 * identity, transport and subsystem layers, and the third follows two errors through describe and
 * to_stage_error. The tests share no state, so their order does not matter.
 */
#include "tarnuvo/runtime/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarnuvo::runtime {
namespace {

TEST(EngineErrorCodes, EachKindReadsItsStableCode) {
  // The strings are written out by hand, so a changed code fails here even though everything still
  // compiles. A new kind is checked only once it gets its own row.
  const std::pair<EngineErrorKind, const char*> table[] = {
      {EngineErrorKind::invalid_configuration, "dashboard.invalid_configuration"},
      {EngineErrorKind::support_directory_in_use, "dashboard.support_directory_in_use"},
      {EngineErrorKind::already_initialized, "dashboard.already_initialized"},
      {EngineErrorKind::listener_unavailable, "dashboard.listener_unavailable"},
      {EngineErrorKind::receive_directory, "dashboard.receive_directory"},
      {EngineErrorKind::listener_bind, "dashboard.listener_bind"},
      {EngineErrorKind::listener_configure, "dashboard.listener_configure"},
      {EngineErrorKind::listener_address, "dashboard.listener_address"},
      {EngineErrorKind::session_thread_start, "session.thread_start"},
      {EngineErrorKind::session_runtime_start, "session.runtime_start"},
      {EngineErrorKind::session_runtime_timeout, "session.runtime_timeout"},
      {EngineErrorKind::session_not_running, "session.not_running"},
      {EngineErrorKind::recovery_failed, "storage.recovery_failed"},
      {EngineErrorKind::source_permission, "recovery.source_permission"},
  };
  for (auto [kind, code] : table) {
    EXPECT_EQ(engine_error_code(kind), code);
    EXPECT_EQ(EngineError::of(kind).code(), code);
    // A cause never changes the code.
    EXPECT_EQ(EngineError::io(kind, IoError::from_errno("bind", EADDRINUSE)).code(), code);
  }
}

// Failures of other layers keep their own code, and their system cause
// where they have one.
TEST(EngineErrorCodes, CarriedFailuresKeepTheirCodeAndCause) {
  // Same operation and errno as the identity storage row below passes to storage_errno, so
  // equality shows that both came through unchanged.
  const IoError denied = IoError::from_errno("open_identity", EACCES);
  const struct {
    const char* name;
    EngineError error;
    const char* code;
    // Empty means io_cause() must return null for this row.
    std::optional<IoError> cause;
  } cases[] = {
      {"storage", EngineError::from_storage(storage::storage_error(storage::StorageErrorKind::open_failed)),
       "storage.open_failed", std::nullopt},
      {"identity storage", EngineError::from_identity(identity::IdentityError::storage_errno("open_identity", EACCES)),
       "identity.storage", denied},
      {"identity tls", EngineError::from_identity(identity::IdentityError::of(identity::IdentityErrorKind::tls)),
       "identity.tls", std::nullopt},
      // Start-up reads any unusable identity or trust file as one code.
      {"identity file",
       EngineError::from_identity(identity::IdentityError::with_reason(identity::IdentityErrorKind::invalid_file, "x")),
       "identity.invalid_file", std::nullopt},
      {"identity key", EngineError::from_identity(identity::IdentityError::of(identity::IdentityErrorKind::crypto)),
       "identity.invalid_file", std::nullopt},
      {"transport", EngineError::from_transport(transport::TransportError::io_errno("adopt_listener", EBADF)),
       "transport.io", IoError::from_errno("adopt_listener", EBADF)},
      {"subsystem", EngineError::from_subsystem(stage_error("discovery", "discovery.thread_start")),
       "discovery.thread_start", std::nullopt},
      {"subsystem with a cause",
       EngineError::from_subsystem(StageError("discovery", "discovery.thread_start", IoError::from_errno("spawn", EAGAIN))),
       "discovery.thread_start", IoError::from_errno("spawn", EAGAIN)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.code(), c.code);
    const IoError* cause = c.error.io_cause();
    // This has to be an ASSERT: the comparison below dereferences c.cause whenever the error has a
    // cause, which would be undefined for a row that expects none. A mismatch ends the whole test,
    // so later rows are not run.
    ASSERT_EQ(cause != nullptr, c.cause.has_value());
    if (cause != nullptr) {
      EXPECT_EQ(*cause, *c.cause);
    }
  }
}

TEST(EngineErrorCodes, DescribeAndStageErrorCarryTheCause) {
  const EngineError bind = EngineError::io(EngineErrorKind::listener_bind, IoError::from_errno("bind", EADDRINUSE));
  // The errno appears as a number, and 98 is the usual Linux value of EADDRINUSE, so this text is
  // tied to that numbering.
  EXPECT_EQ(bind.describe(), "code=dashboard.listener_bind operation=bind kind=AddrInUse errno=98");
  const StageError staged = to_stage_error("startup", bind);
  // The stage name "startup" does not show up in the code; the engine error's own code is kept.
  EXPECT_EQ(staged.code(), "dashboard.listener_bind");
  EXPECT_EQ(staged.cause(), IoError::from_errno("bind", EADDRINUSE));

  // Without a system cause the description stops after the code, and the stage error's cause stays
  // empty instead of holding a zero errno.
  const EngineError stored = EngineError::from_storage(storage::storage_error(storage::StorageErrorKind::query_failed));
  EXPECT_EQ(stored.describe(), "code=storage.query_failed");
  EXPECT_FALSE(to_stage_error("startup", stored).cause().has_value());
}

}  // namespace
}  // namespace tarnuvo::runtime
