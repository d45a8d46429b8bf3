#pragma once
// How the screenshot bridge opens the overlay of one capture: it hands the
// captured monitors and an outcome callback to an `OverlayOpener`, keeps the
// `OverlayHandle` it returns, and closes it once the outcome has arrived,
// when a new capture replaces it, or at shut-down.
//
// The contract is the overlay group's (overlay_group.hpp): the callback runs
// at most once, on the UI thread, possibly inside `open`; closing delivers
// nothing and releases the callback. `open` never returns null.
#include <functional>
#include <memory>
#include <vector>

#include "tarnuvo/screenshot/monitor_capture.hpp"
#include "tarnuvo/screenshot/overlay_outcome.hpp"

namespace tarnuvo::screenshot {

class OverlayHandle {
 public:
  virtual ~OverlayHandle() = default;
  // Destroys the windows; delivers nothing. Safe to call more than once.
  virtual void close() = 0;
};

class OverlayOpener {
 public:
  virtual ~OverlayOpener() = default;
  virtual std::unique_ptr<OverlayHandle> open(std::vector<MonitorCapture> captures,
                                              std::function<void(OverlayOutcome)> onOutcome) = 0;
};

}  // namespace tarnuvo::screenshot
