#pragma once
// A broadcast source of events for the UI thread.
//
// `add` hands the event to the listeners subscribed at that moment, later
// and in order (never inside `add`); an event added while nobody listens is
// lost, and a listener that subscribes later does not see earlier events.
// `close` ends the stream: each listener's end callback runs once, later.
// Delivery goes through the messenger's queue, so a source that is gone
// before its events are due simply drops them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "tarnuvo/ui/channel/messenger.hpp"

namespace tarnuvo::ui {

template <class T>
class Broadcast {
  struct Listener {
    std::function<void(const T&)> on_event;
    std::function<void()> on_done;
  };
  struct State {
    std::map<std::uint64_t, Listener> listeners;
    std::uint64_t next_id = 1;
    bool closed = false;
  };

 public:
  // Cancels its listener when it goes away.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    Subscription(Subscription&& other) noexcept
        : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
      }
      return *this;
    }
    ~Subscription() { cancel(); }
    void cancel() {
      if (auto state = state_.lock()) state->listeners.erase(id_);
      state_.reset();
      id_ = 0;
    }

   private:
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  explicit Broadcast(BinaryMessenger& messenger) : messenger_(&messenger) {}

  [[nodiscard]] Subscription listen(std::function<void(const T&)> on_event,
                                    std::function<void()> on_done = nullptr) {
    const std::uint64_t id = state_->next_id++;
    if (state_->closed) {
      post([on_done = std::move(on_done)] {
        if (on_done) on_done();
      });
      return Subscription();
    }
    state_->listeners.emplace(id, Listener{std::move(on_event), std::move(on_done)});
    return Subscription(state_, id);
  }

  void add(T event) {
    if (state_->closed || state_->listeners.empty()) return;
    const std::uint64_t last = state_->next_id - 1;
    std::weak_ptr<State> weak = state_;
    post([weak, last, event = std::move(event)] {
      auto state = weak.lock();
      if (!state) return;
      // Listeners may cancel themselves or others while the event goes round.
      std::vector<std::uint64_t> ids;
      for (const auto& [id, listener] : state->listeners) {
        if (id <= last) ids.push_back(id);
      }
      for (std::uint64_t id : ids) {
        auto it = state->listeners.find(id);
        if (it == state->listeners.end()) continue;
        auto on_event = it->second.on_event;
        if (on_event) on_event(event);
      }
    });
  }

  void close() {
    if (state_->closed) return;
    state_->closed = true;
    // Queued behind the events already added, which still reach everyone.
    std::weak_ptr<State> weak = state_;
    post([weak] {
      auto state = weak.lock();
      if (!state) return;
      auto listeners = std::move(state->listeners);
      state->listeners.clear();
      for (const auto& [id, listener] : listeners) {
        if (listener.on_done) listener.on_done();
      }
    });
  }

  bool isClosed() const { return state_->closed; }
  bool hasListener() const { return !state_->listeners.empty(); }

 private:
  void post(std::function<void()> task) { messenger_->post(std::move(task)); }

  BinaryMessenger* messenger_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tarnuvo::ui
