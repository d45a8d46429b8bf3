/*
 * Sends screenshot and hotkey requests to the host over one method channel and turns its loosely
 * typed replies into fixed result types. The parse functions take any value: one they do not
 * recognise becomes an error or failed status, or no event at all. Calls from the host reach the
 * handler set in the constructor, which answers them at once and passes those that parse on to the
 * listeners of events_. Requests report through a done callback, which may be empty and runs after
 * the request has returned.
 */
#include "tarnuvo/ui/gateways/screenshot_gateway.hpp"

#include <cmath>

#include "tarnuvo/common/utf8.hpp"
#include "unicode_text.hpp"

namespace tarnuvo::ui {
namespace {

// Counts UTF-16 units of the lower-cased text. Each unit yields one ASCII character, so a
// sanitized code is at most 40 bytes long.
constexpr std::size_t kMaxCodeUnits = 40;

// A missing key, a value that is not text and an empty text all give nothing, so callers need not
// tell them apart.
std::optional<std::string> nonEmptyText(const ValueMap& map, std::string_view key) {
  const Value* v = map.find(key);
  const std::string* text = v != nullptr ? v->as_text() : nullptr;
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

// A number greater than 0, its fraction cut off; nothing for anything else
// (and for doubles too large for any real size).
std::optional<std::int64_t> positiveWhole(const ValueMap& map, std::string_view key) {
  const Value* v = map.find(key);
  if (v == nullptr) return std::nullopt;
  // Integers are tried first so that large ones do not pass through a double, which holds every
  // whole number exactly only up to 2^53.
  if (auto i = v->integer()) {
    if (*i > 0) return *i;
    return std::nullopt;
  }
  auto d = v->number();
  // !(*d > 0) also catches NaN, for which each comparison is false. The upper bound lies just
  // under 2^63, about 9.22e18, because casting a double beyond the int64 range is undefined.
  // 1920.7 passes and becomes 1920.
  if (!d || !(*d > 0) || !std::isfinite(*d) || *d >= 9.2e18) return std::nullopt;
  const auto whole = static_cast<std::int64_t>(std::trunc(*d));
  if (whole <= 0) return std::nullopt;  // 0.5 > 0 but cuts to 0
  return whole;
}

ScreenshotCaptureResult withCode(ScreenshotCaptureStatus status, std::string code) {
  ScreenshotCaptureResult r;
  r.status = status;
  r.code = std::move(code);
  return r;
}

}  // namespace

// Units outside a-z, 0-9, "_", "." and "-" become underscores: "No Display!" gives "no_display_",
// and an emoji stored as a surrogate pair gives two underscores. Missing, non-text or empty input
// returns the fallback as it stands, neither cut nor cleaned.
std::string sanitizeCode(const Value* value, std::string_view fallback) {
  const std::string* text = value != nullptr ? value->as_text() : nullptr;
  if (text == nullptr || text->empty()) return std::string(fallback);
  std::u16string lower = toLowerUtf16(*text);
  std::string out;
  for (std::size_t i = 0; i < lower.size() && out.size() < kMaxCodeUnits; ++i) {
    const char16_t c = lower[i];
    const bool kept = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'.' || c == u'-';
    out.push_back(kept ? static_cast<char>(c) : '_');
  }
  return out;
}

// The "status" word selects the result. A missing or non-text status becomes an empty word,
// matches no branch and ends at the last line as an error, with the host's code if it sent one.
// Absent or unusable fields do not change the status; they just stay empty in the result.
ScreenshotCaptureResult parseScreenshotCaptureResult(const Value& reply) {
  const ValueMap* map = reply.as_map();
  if (map == nullptr) return withCode(ScreenshotCaptureStatus::error, "failed");
  const Value* status_value = map->find("status");
  const std::string* status = status_value != nullptr ? status_value->as_text() : nullptr;
  const std::string word = status != nullptr ? *status : std::string();
  if (word == "captured") {
    ScreenshotCaptureResult r;
    r.status = ScreenshotCaptureStatus::captured;
    r.path = nonEmptyText(*map, "path");
    r.displayName = nonEmptyText(*map, "displayName");
    r.size = positiveWhole(*map, "size");
    r.width = positiveWhole(*map, "width");
    r.height = positiveWhole(*map, "height");
    return r;
  }
  // A saved result takes over no display name or size, so screenshotResultToSelection cannot use
  // it.
  if (word == "saved") {
    ScreenshotCaptureResult r;
    r.status = ScreenshotCaptureStatus::saved;
    r.path = nonEmptyText(*map, "path");
    r.width = positiveWhole(*map, "width");
    r.height = positiveWhole(*map, "height");
    return r;
  }
  if (word == "cancelled") return ScreenshotCaptureResult{ScreenshotCaptureStatus::cancelled};
  if (word == "permission_denied") return withCode(ScreenshotCaptureStatus::permissionDenied, "permission_denied");
  if (word == "busy") return withCode(ScreenshotCaptureStatus::busy, "busy");
  if (word == "unsupported") {
    return withCode(ScreenshotCaptureStatus::unsupported, sanitizeCode(map->find("code"), "unsupported"));
  }
  if (word == "too_large") {
    return withCode(ScreenshotCaptureStatus::tooLarge, sanitizeCode(map->find("code"), "too_large"));
  }
  return withCode(ScreenshotCaptureStatus::error, sanitizeCode(map->find("code"), "failed"));
}

// Words are matched exactly, so "OK" counts as failed, like a reply that is not text.
HotkeyRegistrationStatus parseHotkeyRegistrationStatus(const Value& reply) {
  const std::string* word = reply.as_text();
  if (word == nullptr) return HotkeyRegistrationStatus::failed;
  if (*word == "ok") return HotkeyRegistrationStatus::registered;
  if (*word == "conflict") return HotkeyRegistrationStatus::conflict;
  if (*word == "invalid") return HotkeyRegistrationStatus::invalid;
  if (*word == "unsupported") return HotkeyRegistrationStatus::unsupported;
  return HotkeyRegistrationStatus::failed;
}

std::optional<ScreenshotEvent> parseScreenshotEvent(const Value& arguments) {
  const ValueMap* map = arguments.as_map();
  if (map == nullptr) return std::nullopt;
  const Value* type = map->find("type");
  if (type != nullptr && type->as_text() != nullptr && *type->as_text() == "permissionDenied") {
    return ScreenshotEvent{ScreenshotEventType::permissionDenied};
  }
  return std::nullopt;
}

// Only a captured result with a path, a name and a positive size becomes a selection; width and
// height are not needed. The tests for empty text and size repeat what the parser ensures, because
// a result built elsewhere can be passed in too.
std::optional<SelectedFileMetadata> screenshotResultToSelection(const ScreenshotCaptureResult& result) {
  if (result.status != ScreenshotCaptureStatus::captured || !result.path || result.path->empty() ||
      !result.displayName || result.displayName->empty() || !result.size || *result.size <= 0) {
    return std::nullopt;
  }
  return SelectedFileMetadata{*result.path, *result.displayName, *result.size, false, false, true, std::nullopt};
}

// The object is created on first use and not deleted, so its destructor does not run during
// program exit, when other static objects are being torn down.
NativeScreenshotGateway& NativeScreenshotGateway::instance() {
  static NativeScreenshotGateway* instance = new NativeScreenshotGateway(BinaryMessenger::process());
  return *instance;
}

NativeScreenshotGateway::NativeScreenshotGateway(BinaryMessenger& messenger)
    : channel_(messenger, Side::ui, kScreenshotChannel), events_(messenger) {
  channel_.set_method_call_handler(
      [this](MethodCall call, MethodResponder responder) { _handleMethodCall(std::move(call), std::move(responder)); });
}

// The handler holds this, so it has to be removed before the object goes away; a later host call
// would otherwise reach a destroyed gateway.
NativeScreenshotGateway::~NativeScreenshotGateway() { channel_.set_method_call_handler(nullptr); }

void NativeScreenshotGateway::_handleMethodCall(MethodCall call, MethodResponder responder) {
  // Answered before anything is examined, so the host gets success even for an unknown method or a
  // malformed event and does not wait for the listeners.
  responder.success();
  if (call.method != "event") return;
  if (auto event = parseScreenshotEvent(call.arguments)) events_.add(*event);
}

// Each kind of answer leads to one result: a channel failure gives "failed", a not-implemented
// reply gives unsupported, an error reply passes on its sanitized code, and a success value goes
// to the parser.
void NativeScreenshotGateway::startCapture(bool hideMainWindow, bool stageForSend, std::string stagingDir,
                                           std::function<void(ScreenshotCaptureResult)> done) {
  ValueMap arguments{{"hideMainWindow", Value(hideMainWindow)},
                     {"stageForSend", Value(stageForSend)},
                     {"stagingDir", Value(std::move(stagingDir))}};
  channel_.invoke("startCapture", std::move(arguments), [done = std::move(done)](MethodResult result) {
    if (!done) return;
    if (!result) {
      done(withCode(ScreenshotCaptureStatus::error, "failed"));
      return;
    }
    if (std::holds_alternative<ReplyNotImplemented>(*result)) {
      done(withCode(ScreenshotCaptureStatus::unsupported, "unsupported"));
      return;
    }
    if (const auto* error = std::get_if<ReplyError>(&*result)) {
      const Value code(error->code);
      done(withCode(ScreenshotCaptureStatus::error, sanitizeCode(&code, "failed")));
      return;
    }
    const Value& reply = std::get<ReplySuccess>(*result).value;
    // Tested before parsing so that a null reply keeps its own code, "invalid_response", apart
    // from the "failed" used for other replies that are not maps.
    if (reply.is_null()) {
      done(withCode(ScreenshotCaptureStatus::error, "invalid_response"));
      return;
    }
    done(parseScreenshotCaptureResult(reply));
  });
}

void NativeScreenshotGateway::registerHotkey(const HotkeyBinding& binding,
                                             std::function<void(HotkeyRegistrationStatus)> done) {
  if (!binding.isValid()) {
    // Nothing is sent; the answer still comes later, as every channel answer does.
    channel_.messenger().post([done = std::move(done)] {
      if (done) done(HotkeyRegistrationStatus::invalid);
    });
    return;
  }
  channel_.invoke("registerHotkey", binding.toMap(), [done = std::move(done)](MethodResult result) {
    if (!done) return;
    // A channel failure and an error reply both count as failed, and the error's code is dropped.
    // Not implemented stays separate as unsupported, as in startCapture.
    if (!result || std::holds_alternative<ReplyError>(*result)) {
      done(HotkeyRegistrationStatus::failed);
      return;
    }
    if (std::holds_alternative<ReplyNotImplemented>(*result)) {
      done(HotkeyRegistrationStatus::unsupported);
      return;
    }
    done(parseHotkeyRegistrationStatus(std::get<ReplySuccess>(*result).value));
  });
}

// The outcome is ignored: done tells that the call has ended, not that the host released the
// hotkey.
void NativeScreenshotGateway::unregisterHotkey(std::function<void()> done) {
  channel_.invoke("unregisterHotkey", Value(), [done = std::move(done)](MethodResult) {
    if (done) done();
  });
}

// Here too done runs whatever the outcome, so it does not show that the settings were opened.
void NativeScreenshotGateway::openPermissionSettings(std::function<void()> done) {
  channel_.invoke("openPermissionSettings", Value(), [done = std::move(done)](MethodResult) {
    if (done) done();
  });
}

}  // namespace tarnuvo::ui
