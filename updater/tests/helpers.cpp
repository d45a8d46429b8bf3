/*
 * Implements the tests' clock, their signed releases and their control of processes. Release
 * helpers hash a package, fill in a manifest and sign it with a key that is loaded once and
 * shared. Process helpers either run a program to its end and collect its output, or hand back a
 * Child that owns its pipes and its process. The remaining helpers watch processes that may not be
 * children, through a FIFO, a pidfd or `/proc`.
 */
#include "helpers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/updater/apply.hpp"
#include "tarnuvo/updater/digest.hpp"

// Children started here inherit the test's own environment.
extern char** environ;

namespace tarnuvo::updater::testing {

SteppingClock::SteppingClock(WallTime wall_start)
    : start_(SteadyTime(std::chrono::hours(1))), now_(start_), wall_start_(wall_start) {}

Clock::SteadyTime SteppingClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

// Wall time is derived from the steady time that has passed, so the two clocks can't drift apart.
Clock::WallTime SteppingClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(now_ - start_);
}

// The callback runs with the mutex released, because it may ask this clock for its time or its
// sleep count and the mutex isn't recursive. A deadline already passed counts as a sleep but never
// moves time back.
void SteppingClock::sleep_until(SteadyTime deadline) const {
  int count;
  {
    std::lock_guard lock(mutex_);
    count = ++sleeps_;
  }
  if (on_sleep) on_sleep(count);
  std::lock_guard lock(mutex_);
  if (deadline > now_) now_ = deadline;
}

int SteppingClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

std::chrono::nanoseconds SteppingClock::elapsed() const {
  std::lock_guard lock(mutex_);
  return now_ - start_;
}

const TestKey& test_key() {
  static const TestKey key = [] {
    TestKey k;
    const fs::path dir = TARNUVO_TEST_KEY_DIR;
    k.pem = dir / "key.pem";
    k.v2_der = dir / "key-v2.der";
    k.public_key = *parse_hex32(TARNUVO_TEST_PUBLIC_KEY);
    return k;
  }();
  return key;
}

// Loaded on first use and then shared. A refused key throws, which fails the test at its cause
// instead of at a later signature.
const SigningKey& test_signing_key() {
  static const SigningKey key = [] {
    const auto der = read_text(test_key().v2_der);
    auto loaded = SigningKey::from_pkcs8(std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
    if (!loaded) throw std::runtime_error("test key refused");
    return *loaded;
  }();
  return key;
}

// The size and digest are taken from the file as it is now, so the package must be complete before
// this call. Build 42 gives version `1.2.42`. Callers can alter the returned fields before
// signing.
UpdateManifest release_manifest(const fs::path& package, std::uint64_t build) {
  UpdateManifest m;
  m.format = 1;
  m.app = "tarnuvo";
  m.environment = "production";
  m.key_id = "test-2026";
  m.target = std::string(kThisTarget);
  m.channel = "stable";
  m.sequence = 7;
  m.build = build;
  m.version = "1.2." + std::to_string(build);
  m.minimum_build = 1;
  m.url = "https://updates.example.com/tarnuvo/setup";
  auto fd = open_package(package);
  if (!fd) throw std::runtime_error("package missing");
  auto digest = digest_file(std::move(*fd));
  m.package_size = digest->size;
  m.package_blake3.assign(digest->blake3.begin(), digest->blake3.end());
  m.rollout = 10'000;
  return m;
}

void write_signed_manifest(const fs::path& package, const UpdateManifest& manifest) {
  auto envelope = sign_manifest(manifest, test_signing_key());
  if (!envelope) throw std::runtime_error("manifest refused: " + std::string(envelope.error().code()));
  write_text(package.parent_path() / "package.manifest", std::string(envelope->begin(), envelope->end()));
}

namespace {

// Reads to the end of the data, retrying after a signal. The caller still owns the descriptor.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Follows the shell's convention: a child killed by SIGKILL (9) gives 137.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Run run_program(const std::vector<std::string>& argv, const fs::path& cwd) {
  // Standard error goes to a file so neither pipe can fill while the other
  // is read.
  char err_template[] = "/tmp/tarnuvo-updater-stderr-XXXXXX";
  // The name is removed straight away; the file itself lives on until its last descriptor is
  // closed.
  int err_fd = ::mkstemp(err_template);
  ::unlink(err_template);
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // execve wants writable `char*` strings, so the pointers refer to this copy, which must stay
  // alive until the fork.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Exit code 126 means that the folder couldn't be entered, and 127 that the program couldn't
    // be started.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_fd, 2);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  Run run;
  // Output is drained before waiting. The other way round, a child that fills the pipe would block
  // while the parent waits for it to end. The parent's own write end had to be closed first, or
  // the end of the data would never come.
  run.out = drain(out_pipe[0]);
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = exit_code_of(status);
  ::lseek(err_fd, 0, SEEK_SET);
  // The child shared this file's offset and left it at the end of its output, hence the seek to
  // the start.
  run.err = drain(err_fd);
  ::close(err_fd);
  return run;
}

// Reads single bytes so that nothing after the line feed is taken from the next call. If the
// output ends early, the partial line is returned.
std::string Child::read_line() {
  std::string line;
  char c;
  while (::read(output, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

// The source is left with -1 everywhere, so its destructor neither closes the descriptors nor
// kills the process.
Child::Child(Child&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      input(std::exchange(other.input, -1)),
      output(std::exchange(other.output, -1)) {}

void Child::close_input() {
  if (input >= 0) ::close(input);
  input = -1;
}

// Clearing `pid` after reaping keeps the destructor from signalling a number that the system may
// have given to another process. A second call returns -1.
int Child::wait() {
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return exit_code_of(status);
}

// A child still running is killed and then reaped, so a test that stops early leaves no process or
// zombie behind.
Child::~Child() {
  close_input();
  if (output >= 0) ::close(output);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    wait();
  }
}

// Standard error isn't redirected, so the child's messages appear among the test's own. Without
// `pipe_input` the child reads `/dev/null` and `input` stays -1.
Child start_child(const std::vector<std::string>& argv, bool pipe_input) {
  int out_pipe[2];
  int in_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe_input && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(pipe_input ? in_pipe[0] : null_fd, 0);
    ::dup2(out_pipe[1], 1);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  if (pipe_input) ::close(in_pipe[0]);
  Child child;
  child.pid = pid;
  child.output = out_pipe[0];
  child.input = in_pipe[1];
  return child;
}

std::optional<std::string> read_fifo_line(const fs::path& fifo, std::chrono::seconds timeout) {
  // A non-blocking open for reading succeeds without a writer. It must come before the writer
  // below, whose non-blocking open fails while nobody reads.
  tarnuvo::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!reader) return std::nullopt;
  // Our own writer keeps the FIFO from reading as hung up until the other
  // side has opened it.
  tarnuvo::UniqueFd keep(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The remaining time is worked out again for each byte, so a slow writer can't stretch the
    // timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{reader.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char c;
    ssize_t n = ::read(reader.get(), &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
}

// A pidfd becomes readable when its process ends. If the process is already gone, opening fails
// with ESRCH, which also counts as success.
bool wait_gone(pid_t pid, std::chrono::seconds timeout) {
  tarnuvo::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return errno == ESRCH;
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(timeout).count())) == 1;
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The program name stands in parentheses and may itself contain `)`, so the last one is sought.
  // In `42 (a) b) S 1` the state `S` is two characters after it. Zombies (`Z`) and dead processes
  // (`X`) count as ended.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

void kill_pid_file(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  // Zero and negative numbers would signal whole process groups, and 1 is init, so only larger ids
  // are used.
  if (in >> pid && pid > 1) ::kill(pid, SIGKILL);
}

std::string read_text(const fs::path& path) { return tarnuvo::testing::read_file(path); }

// Permissions are set explicitly after writing, so the umask has no say in them.
void write_text(const fs::path& path, const std::string& text, fs::perms perms) {
  tarnuvo::testing::write_file(path, text);
  fs::permissions(path, perms);
}

std::vector<std::string> log_messages(const fs::path& log) {
  std::vector<std::string> out;
  std::istringstream in(read_text(log));
  std::string line;
  while (std::getline(in, line)) {
    // Cuts through the first space, so `T1 a b` becomes `a b`; a line without a space is kept
    // whole.
    auto space = line.find(' ');
    out.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return out;
}

}  // namespace tarnuvo::updater::testing
