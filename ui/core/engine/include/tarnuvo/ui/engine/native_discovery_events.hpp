#pragma once
// The coalescing queue of platform discovery events on their way to the
// engine: at most one pending event per key ("instance:<name>" for resolved
// and removed services, the type itself for "status" and
// "networkChanged"), at most 512 pending, delivered one at a time in order
// by a drain that starts by a queued call and never blocks the caller.
// Events are channel maps:
//   "type"          "resolved", "removed", "status" or "networkChanged"
//   "instance"      text of at most 1024 UTF-16 code units (resolved, removed)
//   "id", "name"    texts (resolved)
//   "addresses", "capabilities"   lists; their text members count (resolved)
//   "status"        "ready", "denied" or "wirelessDataDenied" (status)
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarnuvo/ui/channel/value.hpp"
#include "tarnuvo/ui/engine/engine_error.hpp"

namespace tarnuvo::ui {

class NativeDiscoveryEvents {
 public:
  static constexpr std::size_t kMaxPending = 512;
  static constexpr std::size_t kMaxInstanceUnits = 1024;

  // Processes one event and calls its argument when finished (an error on
  // failure); never throws.
  using Handler = std::function<void(const ValueMap& event, std::function<void(std::optional<EngineCallError>)>)>;
  using ErrorReporter = std::function<void(const EngineCallError&)>;

  NativeDiscoveryEvents(Handler handler, ErrorReporter reporter);
  ~NativeDiscoveryEvents();
  NativeDiscoveryEvents(const NativeDiscoveryEvents&) = delete;
  NativeDiscoveryEvents& operator=(const NativeDiscoveryEvents&) = delete;

  // Queues the event; `delivered` runs once the drain that delivers it (or
  // the running one) has finished, or later at once for an event that is
  // not queued. A full queue drops the new event and reports
  // "discovery.event_queue_full".
  void add(const Value& event, std::function<void()> delivered = nullptr);

  std::size_t pending() const;
  bool draining() const;

  // The key an event is queued under; empty for an event that is dropped.
  static std::string keyOf(const Value& event);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarnuvo::ui
