/*
 * Queues native discovery events and hands them to a handler one at a time, each on its own turn
 * of the UI loop. A newer event replaces a waiting one with the same key, so the handler gets the
 * latest state and not every step. One drain lasts until the queue is empty, and then the callers
 * waiting on it are told. The handler must call its completion, or the queue stops there.
 */
#include "tarnuvo/ui/engine/native_discovery_events.hpp"

#include <QString>

#include <list>

#include "tarnuvo/ui/engine/engine_stream.hpp"

namespace tarnuvo::ui {

struct NativeDiscoveryEvents::State : std::enable_shared_from_this<State> {
  Handler handler;
  ErrorReporter reporter;
  // Insertion order; keys unique.
  std::list<std::pair<std::string, ValueMap>> pending;
  // Callers waiting for the scheduled drain; none when no drain is scheduled.
  std::shared_ptr<std::vector<std::function<void()>>> drain;

  void next() {
    // The drain is cleared before the waiters run, so a waiter that adds an event schedules a new
    // drain.
    if (pending.empty()) {
      auto waiters = std::move(drain);
      drain.reset();
      if (waiters) {
        for (auto& waiter : *waiters) {
          if (waiter) waiter();
        }
      }
      return;
    }
    // Taken off the queue before delivery, so an event with the same key that arrives meanwhile is
    // queued separately. The handler's reference to the event ends with this call.
    auto event = std::move(pending.front().second);
    pending.pop_front();
    std::weak_ptr<State> weak = shared_from_this();
    auto once = std::make_shared<bool>(false);
    handler(event, [weak, once](std::optional<EngineCallError> error) {
      if (*once) return;
      *once = true;
      auto self = weak.lock();
      if (!self) return;
      if (error && self->reporter) self->reporter(*error);
      // The next event on a fresh turn of the loop.
      postToUiThread([weak] {
        if (auto state = weak.lock()) state->next();
      });
    });
  }
};

NativeDiscoveryEvents::NativeDiscoveryEvents(Handler handler, ErrorReporter reporter)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->reporter = std::move(reporter);
}

NativeDiscoveryEvents::~NativeDiscoveryEvents() = default;

// An empty key means the event is dropped. Resolved and removed share a key per instance, so the
// later of the two wins. The length limit counts UTF-16 units, not bytes.
std::string NativeDiscoveryEvents::keyOf(const Value& event) {
  const ValueMap* map = event.as_map();
  if (map == nullptr) return {};
  const Value* typeValue = map->find("type");
  const std::string* type = typeValue ? typeValue->as_text() : nullptr;
  if (type == nullptr) return {};
  if (*type == "resolved" || *type == "removed") {
    const Value* instanceValue = map->find("instance");
    const std::string* instance = instanceValue ? instanceValue->as_text() : nullptr;
    if (instance == nullptr) return {};
    if (static_cast<std::size_t>(QString::fromStdString(*instance).size()) > kMaxInstanceUnits) return {};
    return "instance:" + *instance;
  }
  if (*type == "status" || *type == "networkChanged") return *type;
  return {};
}

void NativeDiscoveryEvents::add(const Value& event, std::function<void()> delivered) {
  const std::string key = keyOf(event);
  if (key.empty()) {
    if (delivered) postToUiThread(std::move(delivered));
    return;
  }
  State& state = *state_;
  if (key == "networkChanged") {
    state.pending.remove_if([](const auto& entry) { return entry.first.starts_with("instance:"); });
  }
  // The replacement goes to the back and uses the freed slot, so it can't meet a full queue.
  state.pending.remove_if([&key](const auto& entry) { return entry.first == key; });
  if (state.pending.size() >= kMaxPending) {
    if (state.reporter) {
      state.reporter(EngineCallError{EngineCallErrorKind::queue_full, {}});
    }
  } else {
    state.pending.emplace_back(key, *event.as_map());
    if (!state.drain) {
      state.drain = std::make_shared<std::vector<std::function<void()>>>();
      std::weak_ptr<State> weak = state_;
      postToUiThread([weak] {
        if (auto s = weak.lock()) s->next();
      });
    }
  }
  // The wait is for the whole drain, including events added later. A caller whose event met a full
  // queue waits too.
  if (!delivered) return;
  if (state.drain) {
    state.drain->push_back(std::move(delivered));
  } else {
    postToUiThread(std::move(delivered));
  }
}

std::size_t NativeDiscoveryEvents::pending() const { return state_->pending.size(); }
bool NativeDiscoveryEvents::draining() const { return state_->drain != nullptr; }

}  // namespace tarnuvo::ui
