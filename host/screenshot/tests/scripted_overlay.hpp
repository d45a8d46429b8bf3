#pragma once
// A scripted stand-in for the overlay windows: the test decides when a group
// delivers and what. It keeps to the overlay group's contract
// (one outcome at most, none after close) and records what the bridge did.
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tarnuvo/screenshot/screenshot_bridge.hpp"

namespace tarnuvo::screenshot::testing {

struct ScriptedGroupState {
  std::vector<MonitorCapture> captures;  // what the group was opened with
  std::function<void(OverlayOutcome)> onOutcome;
  bool delivered = false;
  int closes = 0;  // calls of close(), the destructor's included
  bool closed() const { return closes > 0; }
};

class ScriptedOverlayGroup final {
 public:
  explicit ScriptedOverlayGroup(std::shared_ptr<ScriptedGroupState> state) : state_(std::move(state)) {}
  ~ScriptedOverlayGroup() { close(); }
  ScriptedOverlayGroup(const ScriptedOverlayGroup&) = delete;
  ScriptedOverlayGroup& operator=(const ScriptedOverlayGroup&) = delete;
  void close() {
    ++state_->closes;
    state_->onOutcome = nullptr;  // releases what the callback holds
  }

 private:
  std::shared_ptr<ScriptedGroupState> state_;
};

class ScriptedOverlayOpener final {
 public:
  // When set, the next open() delivers this outcome before it returns (as a
  // real group does when its windows cannot be made).
  std::optional<OverlayOutcome> failOnOpen;

  // The bridge's way in.
  OpenOverlay opener() {
    return [this](std::vector<MonitorCapture> captures, std::function<void(OverlayOutcome)> onOutcome) {
      std::shared_ptr<ScriptedOverlayGroup> group = open(std::move(captures), std::move(onOutcome));
      return OverlayCloser([group] { group->close(); });
    };
  }

  std::unique_ptr<ScriptedOverlayGroup> open(std::vector<MonitorCapture> captures,
                                             std::function<void(OverlayOutcome)> onOutcome) {
    auto state = std::make_shared<ScriptedGroupState>();
    state->captures = std::move(captures);
    state->onOutcome = std::move(onOutcome);
    groups_.push_back(state);
    auto group = std::make_unique<ScriptedOverlayGroup>(state);
    if (failOnOpen) {
      OverlayOutcome outcome = std::move(*failOnOpen);
      failOnOpen.reset();
      Deliver(*state, std::move(outcome));
    }
    return group;
  }

  std::size_t opened() const { return groups_.size(); }
  ScriptedGroupState& group(std::size_t index) { return *groups_.at(index); }
  ScriptedGroupState& last() { return *groups_.back(); }

  // Delivers through the latest group; false when that group has already
  // delivered or was closed (the outcome is dropped, as a real group does).
  bool deliver(OverlayOutcome outcome) { return Deliver(last(), std::move(outcome)); }

 private:
  static bool Deliver(ScriptedGroupState& state, OverlayOutcome outcome) {
    if (state.delivered || state.closed() || !state.onOutcome) return false;
    state.delivered = true;
    auto callback = std::move(state.onOutcome);
    state.onOutcome = nullptr;
    callback(std::move(outcome));
    return true;
  }

  std::vector<std::shared_ptr<ScriptedGroupState>> groups_;
};

}  // namespace tarnuvo::screenshot::testing
