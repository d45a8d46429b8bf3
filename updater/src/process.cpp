/*
 * Starts a child with fork and exec, and later polls it or kills and reaps it. A close-on-exec
 * pipe tells the parent how the exec went: success closes the write end, so the parent reads end
 * of file, while failure sends the child's errno. After a successful start the child still has to
 * be reaped, through poll_child or kill_and_reap.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tarnuvo/common/unique_fd.hpp"

extern char** environ;

namespace tarnuvo::updater::detail {

UpdateResult<pid_t> spawn_process(const SpawnRequest& request) {
  // Everything the child needs is prepared before the fork.
  std::vector<std::string> texts;
  texts.push_back(request.path.empty() ? std::string("installer") : request.path.string());
  texts.insert(texts.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  // exec needs the closing null. The pointers lead into texts, which must not change from here on.
  argv.push_back(nullptr);

  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return fail(UpdateError::io_errno("open_null_device"));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(UpdateError::io_errno("create_pipe"));
  UniqueFd report_read(pipe_fds[0]);
  UniqueFd report_write(pipe_fds[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return fail(UpdateError::io_errno("fork"));
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    if (request.new_session) ::setsid();
    if (request.own_process_group) ::setpgid(0, 0);
    ::dup2(null_fd.get(), STDIN_FILENO);
    if (request.null_output) {
      ::dup2(null_fd.get(), STDOUT_FILENO);
      ::dup2(null_fd.get(), STDERR_FILENO);
    }
    if (request.descriptor >= 0) {
      ::fcntl(request.descriptor, F_SETFD, 0);
      ::fexecve(request.descriptor, argv.data(), environ);
    } else {
      ::execve(request.path.c_str(), argv.data(), environ);
    }
    const int error = errno;
    ssize_t ignored = ::write(report_write.get(), &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  }
  // Parent and child both set the group, so it exists whichever of them runs first.
  if (request.own_process_group) ::setpgid(pid, pid);
  // While the parent held its own write end, the read below could not reach end of file.
  report_write.reset();
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  // Bytes arrive just when the exec failed; that child is reaped here, so no zombie stays behind.
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(UpdateError::io(IoError{"exec", child_error}));
  }
  return pid;
}

ChildPoll poll_child(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return {ChildState::running, 0};
  if (r == pid) return {ChildState::ended, status};
  return {ChildState::unknown, 0};
}

void kill_and_reap(pid_t pid, bool group) {
  ::kill(group ? -pid : pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tarnuvo::updater::detail
