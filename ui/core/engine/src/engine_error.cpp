/*
 * Builds engine call errors and turns them into text. The static factories pair a kind with
 * fitting data, describe() renders the pair in full, and safeDiagnosticCode() reduces it to a
 * short code. That last step tries the startup code, then the platform fault, then searches the
 * describe() text, so rewording describe() can change the reported code too.
 */
#include "tarnuvo/ui/engine/engine_error.hpp"

#include <regex>

namespace tarnuvo::ui {

std::string_view engine_call_error_code(EngineCallErrorKind kind) {
  switch (kind) {
    case EngineCallErrorKind::engine_error: return "engine.error";
    case EngineCallErrorKind::failure_report: return "engine.failure_report";
    case EngineCallErrorKind::protocol_fault: return "engine.protocol_fault";
    case EngineCallErrorKind::not_initialized: return "engine.not_initialized";
    case EngineCallErrorKind::library: return "engine.library";
    case EngineCallErrorKind::platform: return "engine.platform";
    case EngineCallErrorKind::folders: return "engine.folders";
    case EngineCallErrorKind::startup: return "engine.startup";
    // The discovery prefix matters: this text fits the area pattern in safeDiagnosticCode(), which
    // lists no engine prefix.
    case EngineCallErrorKind::queue_full: return "discovery.event_queue_full";
  }
  return "engine.protocol_fault";
}

std::string EngineCallError::describe() const {
  // The engine's own text stands alone, without a code in front. Other data under this kind falls
  // through to the general form.
  if (kind == EngineCallErrorKind::engine_error) {
    if (const auto* text = std::get_if<EngineText>(&data)) return text->text;
  }
  std::string out(code());
  if (const auto* text = std::get_if<EngineText>(&data)) {
    out += ": " + text->text;
  } else if (const auto* fault = std::get_if<ProtocolFault>(&data)) {
    // The test is for presence, so byte 0 is reported too. Byte 7 with detail "short" adds ":
    // frame byte 7: short".
    if (fault->frameByte) out += ": frame byte " + std::to_string(*fault->frameByte);
    if (!fault->detail.empty()) out += ": " + fault->detail;
  } else if (const auto* platform = std::get_if<PlatformFault>(&data)) {
    out += platform->missingHandler ? ": no handler" : ": " + platform->code.value_or("");
  } else if (const auto* startup = std::get_if<StartupFailure>(&data)) {
    out += ": " + startup->code;
    if (!startup->cause.empty()) out += " (" + startup->cause + ")";
  }
  return out;
}

// The pointer leads into data, so it holds only while this error lives unchanged. Null means the
// kind or the data is not a startup failure.
const std::string* EngineCallError::startupCode() const {
  if (kind != EngineCallErrorKind::startup) return nullptr;
  const auto* startup = std::get_if<StartupFailure>(&data);
  return startup ? &startup->code : nullptr;
}

EngineCallError EngineCallError::engineText(std::string text) {
  return {EngineCallErrorKind::engine_error, EngineText{std::move(text)}};
}
EngineCallError EngineCallError::failureReport(std::string text) {
  return {EngineCallErrorKind::failure_report, EngineText{std::move(text)}};
}
EngineCallError EngineCallError::protocol(std::optional<std::uint8_t> frameByte, std::string detail) {
  return {EngineCallErrorKind::protocol_fault, ProtocolFault{frameByte, std::move(detail)}};
}
EngineCallError EngineCallError::notInitialized() { return {EngineCallErrorKind::not_initialized, {}}; }
EngineCallError EngineCallError::library(std::string detail) {
  return {EngineCallErrorKind::library, EngineText{std::move(detail)}};
}
EngineCallError EngineCallError::startup(std::string code, std::string cause) {
  return {EngineCallErrorKind::startup, StartupFailure{std::move(code), std::move(cause)}};
}

std::string safeDiagnosticCode(const EngineCallError& error) {
  if (const std::string* code = error.startupCode()) return *code;
  if (const auto* platform = std::get_if<PlatformFault>(&error.data)) {
    if (platform->missingHandler) return "native.missing_plugin";
    if (platform->code) {
      // One "_" per character: a UTF-8 sequence's continuation bytes add none.
      std::string safe = "native.";
      // For example, "a b/c" becomes "native.a_b_c", and a two-byte letter adds one "_" from its
      // lead byte.
      for (const char c : *platform->code) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '.' || c == '-';
        if (kept) {
          safe += c;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
          safe += '_';
        }
      }
      return safe;
    }
  }
  // The closing \b needs a word character beside it, so "failed: storage.disk_full." yields
  // "storage.disk_full" without the full stop. The first match in the text wins.
  static const std::regex areaCode(R"(\b(?:dashboard|session|identity|storage|transport|discovery)\.[a-zA-Z0-9_.-]+\b)");
  const std::string text = error.describe();
  std::smatch match;
  if (std::regex_search(text, match, areaCode)) return match.str(0);
  return "startup.unexpected";
}

}  // namespace tarnuvo::ui
