// The start-up diagnostic code of each kind of failure.
#include <gtest/gtest.h>

#include "tarnuvo/ui/engine/engine_error.hpp"

namespace tarnuvo::ui {
namespace {

// A platform fault with its flag off, so that its code is used. The missing handler row sets the
// flag, and its code is then ignored.
EngineCallError platformCode(std::string code) {
  return {EngineCallErrorKind::platform, PlatformFault{false, std::move(code)}};
}

// The rules have an order. A start-up code is taken as it is, a platform fault gets the prefix
// native, and other errors are searched for the first code of a known area, with
// startup.unexpected when there is none.
TEST(SafeDiagnosticCode, TakesTheFirstRuleThatApplies) {
  struct Case {
    const char* name;
    EngineCallError error;
    const char* code;
  };
  // Replacement goes by character and not by byte: in the caf row the two bytes c3 a9 are one
  // character and give one mark, the exclamation mark gives another, so the result is
  // native.caf__. An area has to begin a word and be in lower case, so predashboard.x and
  // Dashboard.invalid are not taken.
  const Case cases[] = {
      {"start-up code kept", EngineCallError::startup("dashboard.invalid_configuration", "x"),
       "dashboard.invalid_configuration"},
      {"start-up code wins over its cause", EngineCallError::startup("startup.unexpected", "session.runtime_timeout"),
       "startup.unexpected"},
      {"missing handler", {EngineCallErrorKind::platform, PlatformFault{true, "ignored"}}, "native.missing_plugin"},
      {"platform code kept", platformCode("permission-denied.v2"), "native.permission-denied.v2"},
      {"blank and slash replaced", platformCode("bad code/x"), "native.bad_code_x"},
      {"one mark per character", platformCode("caf\xc3\xa9!"), "native.caf__"},
      {"engine code between words",
       EngineCallError::engineText("could not use dashboard.receive_directory as asked"),
       "dashboard.receive_directory"},
      {"first code of several", EngineCallError::engineText("session.runtime_timeout then storage.open_failed"),
       "session.runtime_timeout"},
      {"a failure report's code", EngineCallError::failureReport("engine.job_failed: identity.unreadable_key"),
       "identity.unreadable_key"},
      {"each area", EngineCallError::engineText("transport.bind discovery.x"), "transport.bind"},
      {"trailing dot not taken", EngineCallError::engineText("failed: storage.locked."), "storage.locked"},
      {"no area code", EngineCallError::engineText("relay.unavailable or engine.job_failed"),
       "startup.unexpected"},
      {"a word that only contains an area", EngineCallError::engineText("predashboard.x"), "startup.unexpected"},
      {"capitalised area", EngineCallError::engineText("Dashboard.invalid"), "startup.unexpected"},
      {"library refused", EngineCallError::library("content hash 1 differs"), "startup.unexpected"},
      {"protocol fault", EngineCallError::protocol(std::uint8_t{9}, ""), "startup.unexpected"},
      {"not initialised", EngineCallError::notInitialized(), "startup.unexpected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safeDiagnosticCode(c.error), c.code);
  }
}

TEST(EngineCallError, AnEngineErrorDescribesItselfByTheEngineTextAlone) {
  // Only the engine's own error text stands without a prefix. Failure reports and protocol faults
  // name their kind first.
  EXPECT_EQ(EngineCallError::engineText("text.preview_unavailable").describe(), "text.preview_unavailable");
  EXPECT_EQ(EngineCallError::failureReport("wire.short_read").describe(), "engine.failure_report: wire.short_read");
  EXPECT_EQ(EngineCallError::protocol(std::uint8_t{1}, "").describe(), "engine.protocol_fault: frame byte 1");
}

}  // namespace
}  // namespace tarnuvo::ui
