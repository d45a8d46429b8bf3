#pragma once
// Starts the updater the UI prepared in the update folder, once per process.
#include <filesystem>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/host/host_error.hpp"

namespace tarnuvo::host {

class UpdateStarter {
 public:
  // `updateFolder` is where "handoff" and "tarnuvo-update" wait.
  explicit UpdateStarter(std::filesystem::path updateFolder);

  // Success when the updater runs (started now or earlier by this object).
  // A waiting update is "handoff" in the update folder (a folder of that
  // name counts); the updater must be a regular executable file, not a link.
  // It starts in a session of its own with only its path as argv[0], the
  // update folder as its working folder, /dev/null as its standard streams,
  // no other descriptor, default signal handling and this environment.
  Result<void, HostError> startPendingUpdate();
  bool started() const { return started_; }

 private:
  std::filesystem::path folder_;
  bool started_ = false;
};

}  // namespace tarnuvo::host
