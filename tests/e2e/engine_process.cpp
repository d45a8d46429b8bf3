/*
 * Runs an engine host as a child process and turns its standard output into a growing list of
 * lines that a test can wait on. The start overloads differ only in the wrapper they give launch,
 * which decides where the fork happens; launch connects the pipes and hands the output end to a
 * reader thread. That thread appends lines under mutex_ and signals changed_, and the waiting
 * methods recheck their condition when woken. Commands travel the other way through input_, and
 * stop ends the child before the destructor joins the reader.
 */
#include "engine_process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tarnuvo::e2e {

fs::path engine_host_program() { return TARNUVO_E2E_ENGINE_HOST; }

std::string json_field(const std::string& line, std::string_view key) {
  std::string marker = "\"";
  marker.append(key).append("\":");
  // The marker holds both quotes and the colon, so a key quoted inside a string value does not
  // match: there the closing quote has a backslash before it.
  const auto at = line.find(marker);
  if (at == std::string::npos) return {};
  std::size_t i = at + marker.size();
  std::string value;
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char next = line[++i];
        // An escaped character other than n, t or r stands for itself, so \" adds a quote without
        // ending the value.
        value += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
      } else {
        value += line[i];
      }
    }
    return value;
  }
  while (i < line.size() && line[i] != ',' && line[i] != '}') value += line[i++];
  // An unquoted value runs to the next comma or brace: "port":4242} gives 4242.
  return value;
}

std::unique_ptr<EngineProcess> EngineProcess::start(const VethNamespaces& links, VethNamespaces::End end,
                                                    EngineSetup setup, std::string& error) {
  return launch(std::move(setup), error, [&links, end](const ForkStep& step) {
    // `inside` must live until step returns, since the fork happens in that call. Capturing by
    // reference is fine because launch joins the forking thread before it returns.
    auto inside = links.enter(end);
    step();
  });
}

std::unique_ptr<EngineProcess> EngineProcess::start(const tarnuvo::testing::ChainNamespaces& chain,
                                                    tarnuvo::testing::ChainNamespaces::Node node, EngineSetup setup,
                                                    std::string& error) {
  return launch(std::move(setup), error, [&chain, node](const ForkStep& step) {
    auto inside = chain.enter(node);
    step();
  });
}

std::unique_ptr<EngineProcess> EngineProcess::start(EngineSetup setup, std::string& error) {
  return launch(std::move(setup), error, [](const ForkStep& step) { step(); });
}

std::unique_ptr<EngineProcess> EngineProcess::launch(EngineSetup setup, std::string& error,
                                                     const std::function<void(const ForkStep&)>& around) {
  std::unique_ptr<EngineProcess> process(new EngineProcess());
  process->stderr_path_ = setup.error_output;
  std::vector<std::string> args = {engine_host_program().string(), "--support", setup.support.string(),
                                   "--receive", setup.receive.string(), "--limit",
                                   std::to_string(setup.limit_seconds)};
  if (!setup.offers.empty()) {
    args.push_back("--offers");
    args.push_back(setup.offers);
  }
  if (setup.bridge_decisions) {
    args.push_back("--decisions");
    args.push_back("bridge");
  }
  if (setup.io_limit_seconds > 0) {
    args.push_back("--io-limit");
    args.push_back(std::to_string(setup.io_limit_seconds));
  }
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the exec.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int to_child[2] = {-1, -1};
  int from_child[2] = {-1, -1};
  // With close-on-exec the host keeps only the copies made by dup2. Otherwise it would hold the
  // write end of its own input and could not see that input end.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  const int err = process->stderr_path_.empty()
                      ? -1
                      : ::open(process->stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The child is forked by a thread inside the namespace and so runs there.
  pid_t pid = -1;
  // errno belongs to the thread that forked, so its value is carried out in a variable.
  int fork_errno = 0;
  std::thread forker([&] {
    around([&] {
      pid = ::fork();
      if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        // The copy made by dup2 does not inherit close-on-exec, so it survives the exec while err
        // itself is closed.
        if (err >= 0) ::dup2(err, 2);
        if (setup.open_files_soft != 0) {
          rlimit limit{};
          (void)::getrlimit(RLIMIT_NOFILE, &limit);
          // With a soft limit of 256 and a hard limit of 0, only the soft one changes and the hard
          // one stays as getrlimit read it. A refused limit ends the child with 126, a failed exec
          // with 127.
          limit.rlim_cur = setup.open_files_soft;
          if (setup.open_files_hard != 0) limit.rlim_max = setup.open_files_hard;
          if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      if (pid < 0) fork_errno = errno;
    });
  });
  // After the join, pid and fork_errno can be read without a lock. The parent then closes the
  // child's pipe ends; if it kept the output's write end, the reader would never see the end of
  // the stream.
  forker.join();
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (err >= 0) ::close(err);
  if (pid < 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    error = std::string("fork: ") + std::strerror(fork_errno);
    return nullptr;
  }
  process->pid_ = pid;
  process->input_ = to_child[1];
  const int output = from_child[0];
  // The thread uses a plain pointer to the object, which stays valid because the destructor joins
  // the thread. The reader also closes `output`.
  process->reader_ = std::thread([p = process.get(), output] { p->read_lines(output); });
  return process;
}

void EngineProcess::read_lines(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    // One read may bring several lines or part of one: "ab\ncd" stores "ab" and keeps "cd" until
    // its newline arrives.
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::move(line));
      changed_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  // Set after the last line is stored, so waiters give up early instead of sitting out their
  // limit.
  closed_ = true;
  changed_.notify_all();
}

// The order matters: the reader leaves its loop when the output pipe closes, so the host is ended
// before the join.
EngineProcess::~EngineProcess() {
  stop();
  if (reader_.joinable()) reader_.join();
}

void EngineProcess::stop() {
  if (pid_ <= 0) return;
  if (input_ >= 0) {
    const char quit[] = "quit\n";
    (void)!::write(input_, quit, sizeof quit - 1);
    ::close(input_);
    input_ = -1;
  }
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // waitpid returns 0 only while the child is still running; reaping it, or an error, leaves the
  // loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Makes a second stop return at once and keeps a process id that may be reused from being
  // signalled.
  pid_ = -1;
}

bool EngineProcess::wait_ready(std::chrono::seconds limit) {
  auto line = wait_for(
      [](const std::string& l) {
        const auto event = json_field(l, "event");
        // Accepting start_failed too ends the wait as soon as the host reports it, not at the
        // limit.
        return event == "ready" || event == "start_failed";
      },
      limit);
  if (!line || json_field(*line, "event") != "ready") return false;
  device_id_ = json_field(*line, "device_id");
  port_ = static_cast<std::uint16_t>(std::stoi(json_field(*line, "port")));
  return true;
}

std::vector<std::string> EngineProcess::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::optional<std::string> EngineProcess::wait_for(const std::function<bool(const std::string&)>& match,
                                                   std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<std::string> found;
  // The condition is tested before the first sleep, so a line that came earlier is found at once.
  // `match` runs with mutex_ held and must not call methods that lock it.
  changed_.wait_for(lock, limit, [&] {
    for (const auto& line : lines_) {
      if (match(line)) {
        found = line;
        return true;
      }
    }
    return closed_;
  });
  return found;
}

std::optional<std::string> EngineProcess::wait_for_log(std::string_view text, std::chrono::milliseconds limit) const {
  return wait_for(
      [&](const std::string& l) {
        return json_field(l, "event") == "log" && json_field(l, "line").find(text) != std::string::npos;
      },
      limit);
}

std::optional<std::string> EngineProcess::wait_for_task(std::string_view status, std::chrono::milliseconds limit) const {
  return wait_for(
      [&](const std::string& l) { return json_field(l, "event") == "task" && json_field(l, "status") == status; },
      limit);
}

namespace {
// Works on a given list and takes no lock, so wait_for_logs can use it inside wait_until, where
// count_logs would lock mutex_ a second time.
std::size_t count_in(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t count = 0;
  for (const auto& line : lines) {
    if (json_field(line, "event") == "log" && json_field(line, "line").find(text) != std::string::npos) ++count;
  }
  return count;
}
}  // namespace

std::size_t EngineProcess::count_logs(std::string_view text) const { return count_in(lines(), text); }

bool EngineProcess::wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                               std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  bool met = false;
  changed_.wait_for(lock, limit, [&] {
    // `done` is evaluated before closed_, so lines stored just before the host's output ended
    // still count, and the result tells success from a closed stream or a timeout.
    met = done(lines_);
    return met || closed_;
  });
  return met;
}

bool EngineProcess::wait_for_logs(std::string_view text, std::size_t count, std::chrono::milliseconds limit) const {
  return wait_until([&](const std::vector<std::string>& lines) { return count_in(lines, text) >= count; }, limit);
}

std::optional<std::string> EngineProcess::next_event(std::size_t from, std::string_view event,
                                                     std::chrono::milliseconds limit) const {
  std::optional<std::string> found;
  wait_until(
      [&](const std::vector<std::string>& lines) {
        // Lines are only ever appended, so an index taken earlier stays valid; with `from` at 7,
        // the first seven lines are skipped.
        for (std::size_t i = from; i < lines.size(); ++i) {
          if (json_field(lines[i], "event") == event) {
            found = lines[i];
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

std::optional<std::string> EngineProcess::wait_for_task_end(std::string_view id,
                                                            std::chrono::milliseconds limit) const {
  return wait_for(
      [&](const std::string& l) {
        if (json_field(l, "event") != "task" || json_field(l, "transfer_id") != id) return false;
        const std::string status = json_field(l, "status");
        return status == "completed" || status == "failed" || status == "cancelled";
      },
      limit);
}

std::string EngineProcess::command(const std::string& line, std::string_view event, std::string* text,
                                   std::chrono::milliseconds limit) {
  // Counted before the write, so a fast answer is not missed and an older line of the same event
  // is not taken for it.
  const std::size_t from = lines().size();
  if (!send_line(line)) return "not sent";
  const auto answer = next_event(from, event, limit);
  if (!answer) return "no answer";
  if (text) *text = json_field(*answer, "text");
  return json_field(*answer, "error");
}

bool EngineProcess::send_line(const std::string& line) {
  if (input_ < 0) return false;
  const std::string text = line + "\n";
  // A partial write counts as failure. Once the host is gone, false comes back only if SIGPIPE is
  // ignored, as the test fixture arranges; by default the signal ends the caller.
  return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string EngineProcess::error_output() const {
  std::ifstream in(stderr_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tarnuvo::e2e
