#pragma once
// Child processes of the apply flow: started from a path or from an open
// descriptor, polled without waiting, killed, reaped. Internal.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/updater/error.hpp"

namespace tarnuvo::updater::detail {

struct SpawnRequest {
  // Exactly one: an executable's path, or a descriptor of an open executable
  // (started with fexecve; kept open across the exec so "#!" scripts run).
  std::filesystem::path path;
  int descriptor = -1;
  std::vector<std::string> arguments;  // after argv[0]
  bool null_output = true;             // else standard output and error are ours
  bool own_process_group = false;      // so that the whole group can be killed
  bool new_session = false;            // detached from our session
};

// Starts the process; fails with `update.io` when it cannot be started
// (the exec's own failure included).
UpdateResult<pid_t> spawn_process(const SpawnRequest& request);

enum class ChildState { running, ended, unknown };

struct ChildPoll {
  ChildState state = ChildState::unknown;
  int status = 0;  // wait status when ended
};

// Asks without waiting whether a child has ended (and reaps it when it has).
ChildPoll poll_child(pid_t pid);
// Kills (a process group when `group`) and reaps; failures are ignored.
void kill_and_reap(pid_t pid, bool group);

}  // namespace tarnuvo::updater::detail
