#pragma once
// A single-listener stream of values on the UI thread, ending normally or
// with an `EngineCallError`. Values added before anybody listens are kept
// and handed to the listener, in order, once it listens; nothing is ever
// delivered inside `listen`. The producer learns of a cancelled listener
// through its cancel action and stops.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "tarnuvo/ui/engine/engine_error.hpp"

namespace tarnuvo::ui {

// Runs `task` later on the UI thread (after the current call).
void postToUiThread(std::function<void()> task);

template <class T>
class EngineStream {
 public:
  using OnItem = std::function<void(const T&)>;
  // none: the stream ended normally.
  using OnEnd = std::function<void(std::optional<EngineCallError>)>;

 private:
  struct Core {
    std::deque<T> buffered;
    std::optional<std::optional<EngineCallError>> end;
    OnItem onItem;
    OnEnd onEnd;
    bool listened = false;
    bool ready = false;  // the buffer has been handed to the listener
    bool cancelled = false;
    bool finished = false;  // the end was delivered
    std::function<void(std::shared_ptr<Core>)> onListen;
    std::function<void()> onCancel;

    void flush() {
      if (!ready || cancelled || finished) return;
      while (!buffered.empty()) {
        T next = std::move(buffered.front());
        buffered.pop_front();
        if (onItem) onItem(next);
        if (cancelled) return;
      }
      if (end) {
        finished = true;
        auto done = std::move(onEnd);
        onItem = nullptr;
        onCancel = nullptr;
        if (done) done(std::move(*end));
      }
    }
  };

 public:
  // The producer's end.
  class Controller {
   public:
    Controller() = default;
    explicit Controller(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    void add(T value) const {
      if (!core_ || core_->end || core_->cancelled) return;
      core_->buffered.push_back(std::move(value));
      core_->flush();
    }
    // Ends the stream (none: normally); later adds and ends do nothing.
    void end(std::optional<EngineCallError> error = std::nullopt) const {
      if (!core_ || core_->end || core_->cancelled) return;
      core_->end = std::move(error);
      core_->flush();
    }
    bool cancelled() const { return !core_ || core_->cancelled; }
    bool ended() const { return !core_ || core_->end.has_value(); }
    // Runs once when the listener attaches (later, never inside `listen`),
    // with this stream's controller (so the action need not hold one).
    void onListen(std::function<void(const Controller&)> action) const {
      core_->onListen = [action = std::move(action)](std::shared_ptr<Core> core) { action(Controller(std::move(core))); };
    }
    // Runs once when the listener cancels before the end.
    void onCancel(std::function<void()> action) const { core_->onCancel = std::move(action); }

   private:
    std::shared_ptr<Core> core_;
  };

  // Cancels the listener when it goes away.
  class Subscription {
   public:
    Subscription() = default;
    explicit Subscription(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        cancel();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    ~Subscription() { cancel(); }
    void cancel() {
      auto core = std::exchange(core_, nullptr);
      if (!core || core->cancelled || core->finished) return;
      core->cancelled = true;
      core->onItem = nullptr;
      core->onEnd = nullptr;
      core->buffered.clear();
      if (auto action = std::move(core->onCancel)) action();
    }

   private:
    std::shared_ptr<Core> core_;
  };

  EngineStream() : core_(std::make_shared<Core>()) {}

  Controller controller() const { return Controller(core_); }

  // The one listener; a second `listen` is ended at once with a protocol
  // fault.
  [[nodiscard]] Subscription listen(OnItem onItem, OnEnd onEnd = nullptr) {
    if (core_->listened) {
      postToUiThread([onEnd = std::move(onEnd)] {
        if (onEnd) onEnd(EngineCallError::protocol(std::nullopt, "stream already has a listener"));
      });
      return Subscription();
    }
    core_->listened = true;
    core_->onItem = std::move(onItem);
    core_->onEnd = std::move(onEnd);
    std::weak_ptr<Core> weak = core_;
    postToUiThread([weak] {
      auto core = weak.lock();
      if (!core || core->cancelled) return;
      core->ready = true;
      if (auto action = std::move(core->onListen)) action(core);
      core->flush();
    });
    return Subscription(core_);
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tarnuvo::ui
