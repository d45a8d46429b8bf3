/*
 * Starts a waiting updater as a process of its own. startPendingUpdate() looks for the handoff
 * entry, checks the updater beside it and spawns it with clean streams, descriptors and signal
 * state. Success is kept in started_, so later calls succeed without a second spawn, while a
 * failed call may be repeated.
 */
#include "tarnuvo/host/update_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace tarnuvo::host {

namespace {

constexpr const char* kHandoffName = "handoff";
constexpr const char* kUpdaterName = "tarnuvo-update";

HostError invalid(std::string operation, int error) {
  return HostError{HostErrorKind::updater_invalid, IoError::from_errno(std::move(operation), error)};
}

}  // namespace

UpdateStarter::UpdateStarter(std::filesystem::path updateFolder) : folder_(std::move(updateFolder)) {}

Result<void, HostError> UpdateStarter::startPendingUpdate() {
  if (started_) return {};
  if (folder_.empty()) return fail(HostError{HostErrorKind::no_update_waiting, {}});
  struct stat info{};
  const std::string handoff = (folder_ / kHandoffName).string();
  // Any lstat failure counts as no update waiting, not just a missing entry; the error keeps the
  // errno.
  if (::lstat(handoff.c_str(), &info) != 0) {
    return fail(HostError{HostErrorKind::no_update_waiting, IoError::from_errno("stat_handoff", errno)});
  }
  const std::string updater = (folder_ / kUpdaterName).string();
  // lstat never opens the file, so a FIFO cannot hold us up and a link is
  // seen as the link itself.
  if (::lstat(updater.c_str(), &info) != 0) return fail(invalid("stat_updater", errno));
  if (!S_ISREG(info.st_mode)) return fail(invalid("updater_not_regular", EINVAL));
  // The owner's execute bit is required even where access() would pass on the group's or others'
  // bit.
  if ((info.st_mode & S_IXUSR) == 0 || ::access(updater.c_str(), X_OK) != 0) {
    return fail(invalid("updater_not_executable", EACCES));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // File actions run in the order added, so this spares the three streams opened above and closes
  // whatever else was inherited.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const std::string folder = folder_.string();
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // Blocked and ignored signals survive exec; without both resets the updater could start deaf to
  // SIGTERM.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // The mask and defaults set above count only with their flags. The new session detaches the
  // updater from the host's terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string argv0 = updater;
  char* argv[] = {argv0.data(), nullptr};
  pid_t child = 0;
  // posix_spawn returns the error number instead of setting errno.
  const int error = ::posix_spawn(&child, updater.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    return fail(HostError{HostErrorKind::updater_failed, IoError::from_errno("spawn_updater", error)});
  }
  started_ = true;
  return {};
}

}  // namespace tarnuvo::host
