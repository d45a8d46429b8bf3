#pragma once
// The one error value of the engine client: why a call, a stream or the
// engine's start-up failed. `code()` is stable; `describe()` is for the
// debug log and the start-up code extraction, never shown to users as is.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnuvo::ui {

enum class EngineCallErrorKind {
  engine_error,       // "engine.error": the engine answered its error text
  failure_report,     // "engine.failure_report": the engine could not run the call
  protocol_fault,     // "engine.protocol_fault": an answer this side cannot read
  not_initialized,    // "engine.not_initialized": no engine library is loaded
  library,            // "engine.library": the library is missing, incomplete or of another interface
  platform,           // "engine.platform": a platform channel call of the start-up failed
  folders,            // "engine.folders": the support or receive folder could not be settled
  startup,            // "engine.startup": start-up failed with a diagnostic code
  queue_full,         // "discovery.event_queue_full": a discovery event was dropped
};

std::string_view engine_call_error_code(EngineCallErrorKind kind);

// The engine's own text (its error value or its failure report).
struct EngineText {
  std::string text;
  bool operator==(const EngineText&) const = default;
};

// What was wrong with an answer: the first byte of a frame that has no
// meaning for the call, or a payload that did not decode.
struct ProtocolFault {
  std::optional<std::uint8_t> frameByte;  // set when the byte itself was wrong
  std::string detail;                     // the decoder's words
  bool operator==(const ProtocolFault&) const = default;
};

// A platform channel failure: no handler for the call, or its error code.
struct PlatformFault {
  bool missingHandler = false;
  std::optional<std::string> code;
  bool operator==(const PlatformFault&) const = default;
};

// A start-up failure: the diagnostic code the shell shows after
// "engine_startup:", and the cause's own words for the log.
struct StartupFailure {
  std::string code;
  std::string cause;
  bool operator==(const StartupFailure&) const = default;
};

using EngineCallErrorData = std::variant<std::monostate, EngineText, ProtocolFault, PlatformFault, StartupFailure>;

struct EngineCallError {
  EngineCallErrorKind kind = EngineCallErrorKind::protocol_fault;
  EngineCallErrorData data;

  std::string_view code() const { return engine_call_error_code(kind); }
  // For an engine error: the engine's text itself; otherwise the code and
  // what the kind carries.
  std::string describe() const;
  // The start-up diagnostic code (startup kind only).
  const std::string* startupCode() const;
  bool operator==(const EngineCallError&) const = default;

  static EngineCallError engineText(std::string text);
  static EngineCallError failureReport(std::string text);
  static EngineCallError protocol(std::optional<std::uint8_t> frameByte, std::string detail);
  static EngineCallError notInitialized();
  static EngineCallError library(std::string detail);
  static EngineCallError startup(std::string code, std::string cause);
};

// The short diagnostic code of a start-up step's failure; the first rule
// that applies wins:
//  1. a start-up failure: its own code;
//  2. a platform call without a handler: "native.missing_plugin";
//  3. a platform error with a code: "native." and the code with every
//     character outside A-Z a-z 0-9 _ . - replaced by "_";
//  4. the first engine code of the dashboard, session, identity, storage,
//     transport or discovery area in the error's text;
//  5. "startup.unexpected".
std::string safeDiagnosticCode(const EngineCallError& error);

}  // namespace tarnuvo::ui
