/*
 * Writes receive events to the diagnostics through a throttle, and answers whether received items
 * can go to an album. The throttle works on the formatted line, so two events that format alike
 * count as the same one.
 */
#include "tarnuvo/state/receive_events.hpp"

#include <string>

#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/files/receive_facts.hpp"

namespace tarnuvo::state {

bool record_receive_diagnostic(EngineState& state, LogThrottle& throttle, std::string_view event) {
  const std::string line = files::receive_diagnostic_line(event);
  const ThrottleDecision decision = throttle.decide(line);
  if (!decision.log) return false;
  if (decision.suppressed == 0) {
    append_diagnostic_line(state, line);
  } else {
    // The count is added only after the throttle has decided, so it never becomes part of the
    // throttled text.
    append_diagnostic_line(state, line + " suppressed=" + std::to_string(decision.suppressed));
  }
  return true;
}

void record_receive_diagnostic_impl(std::string_view event) {
  std::string line = files::receive_diagnostic_line(event);
  // The key is a separate copy because the line itself is moved away in the same call.
  const std::string key = line;
  log_engine_event_throttled_owned(key, std::move(line));
}

asio::awaitable<bool> album_adapter_available(async::RuntimeHandle runtime, std::filesystem::path support_folder) {
  if (!files::current_album_adapter()) co_return false;
  // The job is a named local: g++ 12 destroys temporaries of a co_await
  // expression twice.
  std::filesystem::path file = support_folder / "receive-album";
  auto read = [file = std::move(file)] { return files::read_album_setting(file); };
  auto reading = runtime.run_blocking(std::move(read), "read_album_setting");
  auto setting = co_await std::move(reading);
  // A setting that could not be read counts as off.
  co_return setting.has_value() && *setting;
}

}  // namespace tarnuvo::state
