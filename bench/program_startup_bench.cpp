// The main program's start-up as a person sees it, next to Qt's `qml` tool
// showing one rectangle, in one run on an Xvfb of the benchmark's own with
// openbox and a session bus, every start with its own HOME and XDG folders:
//
//   - from the exec of host/Tarnuvo (of this build tree) to its first frame
//     on the screen, and to its "the engine is ready" line;
//   - cold: a fresh support folder and, as root, the page cache dropped
//     (`sync; echo 3 > /proc/sys/vm/drop_caches`) just before the exec; not
//     root, the cache stays and the output says so. Warm: the second start
//     on the same folders, once the first has ended;
//   - with no stored transfers (no database yet) and with 1,000 (the database
//     of stored_transfers.hpp, its 1 GiB receive interrupted);
//   - the same for `qml` on a file whose window (960 x 600, as the program's)
//     holds one rectangle; cold and warm differ there only by the cache;
//   - the resident memory of each after it has been left alone on a warm
//     start: VmRSS, RssAnon, PSS (smaps_rollup) and threads, and for the
//     program the resident part of libtarnuvo_ffi.so's mappings, the
//     engine's code and static data. The engine runs in-process and its
//     threads allocate from the same malloc as Qt's, so its heap is in the
//     process's RssAnon and not told apart.
//
// The first frame: the window is found by its name (`xdotool search`), and
// `xwd` of it is taken again and again until it is not all one colour (the
// root is black, so a mapped window nothing has drawn yet reads all one
// colour). The frame's time is the start of the capture that showed it: the
// frame came after the previous capture's image was taken and before this
// one's, so the figure is late by at most one capture period (the mean
// capture time is printed) and early by no more than the capture's own
// connection set-up.
// Both programs draw with Qt Quick's default (OpenGL, on Xvfb Mesa's
// software rasteriser), in the same environment.
//
//   TARNUVO_BENCH_STARTS        samples of each case (default 5)
//   TARNUVO_BENCH_IDLE_SECONDS  how long each is left alone before its
//                               memory is read (default 60)
//
// Not a Google Benchmark: each sample is a whole process. Every wait is
// bounded (two minutes to the first frame and to the ready line, 30 s for
// a program to end). Run it from the Release tree; needs Xvfb, openbox,
// xdotool, xprop, xwd, dbus-daemon and /usr/lib/qt6/bin/qml (qml-qt6).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_processes.hpp"
#include "stored_transfers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStartLimit = 120s;  // exec to the first frame, and to the ready line
constexpr auto kToolLimit = 10s;    // one xdotool, xprop or xwd
constexpr auto kEndLimit = 30s;     // SIGTERM to the exit
constexpr auto kPollPause = 10ms;   // between two captures
constexpr const char* kQml = "/usr/lib/qt6/bin/qml";
constexpr int kWidth = 960;
constexpr int kHeight = 600;

using Environment = std::vector<std::pair<std::string, std::string>>;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (::access((fs::path(folder) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string load_average() {
  std::string text = tarnuvo::bench_support::read_text("/proc/loadavg");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// How a child starts: its arguments, what its environment adds (an empty
// value removes the variable), its folder, where its output goes, and a
// descriptor of ours it gets as 3.
struct Launch {
  std::vector<std::string> argv;
  Environment environment;
  fs::path folder;
  fs::path log;  // empty: /dev/null
  int descriptor3 = -1;
  int stdout_to = -1;  // a descriptor of ours for its standard output
};

// Starts `launch` in a process group of its own; -1 when fork fails.
pid_t spawn(const Launch& launch) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  // Above the descriptors that become 0 to 3.
  const int null = ::fcntl(::open("/dev/null", O_RDWR), F_DUPFD, 10);
  const int log =
      launch.log.empty() ? null : ::fcntl(::open(launch.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600), F_DUPFD, 10);
  ::dup2(null, 0);
  ::dup2(launch.stdout_to >= 0 ? launch.stdout_to : log, 1);
  ::dup2(log, 2);
  if (launch.descriptor3 >= 0) {
    ::dup2(launch.descriptor3, 3);
    ::fcntl(3, F_SETFD, 0);  // kept across the exec even when it already was 3
  }
  ::closefrom(launch.descriptor3 >= 0 ? 4 : 3);
  if (!launch.folder.empty() && ::chdir(launch.folder.c_str()) != 0) ::_exit(126);
  for (const auto& [name, value] : launch.environment) {
    if (value.empty()) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  std::vector<char*> args;
  for (const auto& arg : launch.argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// The exit code of `pid` once it ended within `limit` (128 + signal when a
// signal ended it), or none.
std::optional<int> wait_exit(pid_t pid, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -1;
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Asks `pid` to end with SIGTERM; its group is killed when it has not ended
// within `limit`. False then.
bool end_process(pid_t pid, Clock::duration limit = kEndLimit) {
  if (pid <= 0) return true;
  ::kill(pid, SIGTERM);
  if (wait_exit(pid, limit)) {
    ::kill(-pid, SIGKILL);  // whatever it left in its group
    return true;
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return false;
}

// Reads from `fd` until end of file, or until the first line ends when
// `line` is set, within `limit`; none when the time ran out.
std::optional<std::string> read_until(int fd, Clock::duration limit, bool line) {
  const auto until = Clock::now() + limit;
  std::string text;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (line && text.find('\n') != std::string::npos) return text.substr(0, text.find('\n'));
  }
}

// Runs a tool and returns its standard output when it exits 0 within
// kToolLimit.
std::optional<std::string> capture(std::vector<std::string> argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Launch launch;
  launch.argv = std::move(argv);
  launch.stdout_to = fds[1];
  const pid_t pid = spawn(launch);
  ::close(fds[1]);
  auto out = read_until(fds[0], kToolLimit, false);
  ::close(fds[0]);
  if (pid < 0) return std::nullopt;
  if (!out) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  const auto code = wait_exit(pid, kToolLimit);
  if (!code) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return *code == 0 ? out : std::nullopt;
}

// Whether an `xwd` dump shows more than one colour; none when it is not a
// dump this reads (an X dump of version 7 with 8 to 32 bits per pixel).
std::optional<bool> drawn(const std::string& dump) {
  auto field = [&](std::size_t index) -> std::uint32_t {
    const auto* p = reinterpret_cast<const unsigned char*>(dump.data()) + 4 * index;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  };
  if (dump.size() < 100 || field(1) != 7) return std::nullopt;
  const std::uint32_t header = field(0), width = field(4), height = field(5), byte_order = field(7);
  const std::uint32_t bits = field(11), line = field(12), ncolors = field(19);
  const std::uint32_t mask = (field(14) | field(15) | field(16)) ? (field(14) | field(15) | field(16)) : 0xFFFFFFFFu;
  if (bits % 8 != 0 || bits == 0 || bits > 32 || width == 0 || height == 0 || line < width * (bits / 8)) {
    return std::nullopt;
  }
  const std::uint64_t start = std::uint64_t{header} + std::uint64_t{ncolors} * 12;
  if (start + std::uint64_t{line} * height > dump.size()) return std::nullopt;
  const std::size_t bytes = bits / 8;
  auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = reinterpret_cast<const unsigned char*>(dump.data()) + start + std::uint64_t{y} * line + x * bytes;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      const std::size_t shift = byte_order == 0 ? 8 * i : 8 * (bytes - 1 - i);
      value |= std::uint32_t{p[i]} << shift;
    }
    return value & mask;
  };
  const std::uint32_t first = pixel(0, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      if (pixel(x, y) != first) return true;
    }
  }
  return false;
}

// The display, the window manager and the session bus every start runs on.
struct Session {
  fs::path root;
  std::string display;
  std::string bus;
  pid_t server = -1;
  pid_t window_manager = -1;
  pid_t bus_daemon = -1;
  std::string error;

  explicit Session(fs::path folder) : root(std::move(folder)) {
    fs::create_directories(root / "home");
    // The server writes its display number to descriptor 3; the bus its
    // address.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error = "no pipe";
      return;
    }
    server = spawn({{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset", "-br"},
                    {}, root, root / "xvfb.log", fds[1]});
    ::close(fds[1]);
    auto number = read_until(fds[0], 30s, true);
    ::close(fds[0]);
    if (!number || number->empty()) {
      error = "Xvfb did not start: " + tarnuvo::bench_support::read_text(root / "xvfb.log");
      return;
    }
    display = ":" + *number;
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error = "no pipe";
      return;
    }
    bus_daemon = spawn({{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
                        {}, root, root / "bus.log", fds[1]});
    ::close(fds[1]);
    auto address = read_until(fds[0], 30s, true);
    ::close(fds[0]);
    if (!address || address->empty()) {
      error = "dbus-daemon did not start: " + tarnuvo::bench_support::read_text(root / "bus.log");
      return;
    }
    bus = *address;
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    window_manager = spawn({{"openbox", "--sm-disable"}, folders(root / "home"), root, root / "openbox.log"});
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
      auto check = capture({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
      if (check && check->find("window id") != std::string::npos) return;
      std::this_thread::sleep_for(50ms);
    }
    error = "openbox did not start: " + tarnuvo::bench_support::read_text(root / "openbox.log");
  }

  ~Session() {
    end_process(window_manager, 10s);
    end_process(bus_daemon, 10s);
    end_process(server, 10s);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // HOME and the XDG folders under `home`, made when missing.
  static Environment folders(const fs::path& home) {
    const Environment out{{"HOME", home.string()},
                          {"XDG_CONFIG_HOME", (home / ".config").string()},
                          {"XDG_DATA_HOME", (home / ".local/share").string()},
                          {"XDG_CACHE_HOME", (home / ".cache").string()},
                          {"XDG_STATE_HOME", (home / ".local/state").string()},
                          {"XDG_RUNTIME_DIR", (home / "runtime").string()}};
    for (const auto& [name, value] : out) fs::create_directories(value);
    fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    return out;
  }
};

// One program as it is measured.
struct Subject {
  std::string label;
  std::vector<std::string> argv;
  std::string window_name;
  bool engine = false;       // prints the engine's ready line
  fs::path stored_database;  // copied into a fresh support folder; empty: none
};

struct Start {
  std::string error;  // empty when it was measured
  double first_frame_ms = 0;
  double ready_ms = 0;  // the engine's ready line; 0 for qml
  pid_t kept = -1;      // running still, when asked to keep it
};

struct Captures {
  double total_ms = 0;
  int count = 0;
};

// Drops the page cache; the reason when it cannot.
std::optional<std::string> drop_page_cache() {
  if (::geteuid() != 0) return "dropping the page cache needs root";
  ::sync();
  const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::string("/proc/sys/vm/drop_caches: ") + std::strerror(errno);
  const bool written = ::write(fd, "3", 1) == 1;
  const int error = errno;
  ::close(fd);
  if (!written) return std::string("/proc/sys/vm/drop_caches: ") + std::strerror(error);
  return std::nullopt;
}

// The last lines of a log, for an error.
std::string tail(const fs::path& log) {
  std::string text = tarnuvo::bench_support::read_text(log);
  if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
  return text;
}

// Starts `subject` with HOME under `home` and waits for its first drawn frame
// (and for the program, its ready line). The process is ended afterwards
// unless `keep`.
Start measure(const Subject& subject, const fs::path& home, bool drop_cache, bool keep, Captures& captures) {
  Start result;
  const Environment environment = Session::folders(home);
  static int starts = 0;
  const fs::path log = home / ("start-" + std::to_string(++starts) + ".log");
  if (drop_cache) (void)drop_page_cache();  // its reason was told once at the top

  const auto begin = Clock::now();
  const pid_t pid = spawn({subject.argv, environment, home, log});
  if (pid < 0) {
    result.error = "fork failed";
    return result;
  }
  std::string window;
  std::optional<double> frame;
  std::optional<double> ready;
  const auto until = begin + kStartLimit;
  while (!(frame && (ready || !subject.engine))) {
    if (Clock::now() >= until) {
      result.error = std::string("no ") + (frame ? "ready line" : "drawn frame") + " within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStartLimit).count()) + " s";
      break;
    }
    if (auto code = wait_exit(pid, 0s)) {
      result.error = "exited (" + std::to_string(*code) + ") while starting: " + tail(log);
      return result;
    }
    if (subject.engine && !ready) {
      const std::string text = tarnuvo::bench_support::read_text(log);
      if (text.find("Tarnuvo: the engine is ready\n") != std::string::npos) {
        ready = ms_since(begin);
      } else if (text.find("Tarnuvo: the engine did not start") != std::string::npos) {
        result.error = "the engine did not start: " + tail(log);
        break;
      }
    }
    if (!frame && window.empty()) {
      if (auto found = capture({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name",
                                "^" + subject.window_name + "$"})) {
        window = found->substr(0, found->find('\n'));
      }
    }
    if (!frame && !window.empty()) {
      const auto shot = Clock::now();
      auto dump = capture({"xwd", "-silent", "-id", window});
      captures.total_ms += ms_since(shot);
      ++captures.count;
      if (dump && drawn(*dump).value_or(false)) {
        frame = std::chrono::duration<double, std::milli>(shot - begin).count();
        continue;
      }
    }
    std::this_thread::sleep_for(kPollPause);
  }
  if (result.error.empty()) {
    result.first_frame_ms = *frame;
    result.ready_ms = ready.value_or(0);
  }
  if (keep && result.error.empty()) {
    result.kept = pid;
  } else if (!end_process(pid) && result.error.empty()) {
    result.error = "did not end within 30 s of SIGTERM (killed)";
  }
  return result;
}

struct Memory {
  std::uint64_t rss = 0, anon = 0, pss = 0, engine_rss = 0, engine_pss = 0, threads = 0;
};

// "Name:   123 kB" lines of a /proc file, summed over the lines that count.
Memory memory_of(pid_t pid) {
  Memory m;
  const fs::path proc = "/proc/" + std::to_string(pid);
  auto value = [](const std::string& line) { return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10); };
  std::istringstream status(tarnuvo::bench_support::read_text(proc / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) m.rss = value(line);
    if (line.starts_with("RssAnon:")) m.anon = value(line);
    if (line.starts_with("Threads:")) m.threads = value(line);
  }
  std::istringstream rollup(tarnuvo::bench_support::read_text(proc / "smaps_rollup"));
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Pss:")) m.pss = value(line);
  }
  // Every mapping of the engine library: a header line "start-end perms
  // offset device inode path", then its fields.
  std::istringstream maps(tarnuvo::bench_support::read_text(proc / "smaps"));
  bool engine = false;
  for (std::string line; std::getline(maps, line);) {
    const auto colon = line.find(':');
    const bool field = colon != std::string::npos && line.find(' ') > colon;
    if (!field) {
      engine = line.ends_with("/libtarnuvo_ffi.so");
    } else if (engine && line.starts_with("Rss:")) {
      m.engine_rss += value(line);
    } else if (engine && line.starts_with("Pss:")) {
      m.engine_pss += value(line);
    }
  }
  return m;
}

struct Figures {
  std::vector<double> values;
  std::string text() const {
    if (values.empty()) return "not measured";
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    char out[96];
    std::snprintf(out, sizeof out, "%7.0f  %7.0f  %7.0f  %2zu", median, sorted.front(), sorted.back(), n);
    return out;
  }
};

struct Case {
  Figures frame;
  Figures ready;
  std::vector<std::string> errors;
};

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path program = self.parent_path().parent_path() / "host" / "Tarnuvo";
  if (::access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s is not built (cmake --build <tree> --target Tarnuvo)\n", program.c_str());
    return 2;
  }
  if (::access(kQml, X_OK) != 0) {
    std::fprintf(stderr, "%s is missing (qml-qt6; scripts/setup installs it)\n", kQml);
    return 2;
  }
  for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop", "xwd", "dbus-daemon"}) {
    if (!on_path(tool)) {
      std::fprintf(stderr, "%s is missing (scripts/setup installs it)\n", tool);
      return 2;
    }
  }
  const std::uint64_t samples = std::max<std::uint64_t>(1, env_number("TARNUVO_BENCH_STARTS", 5));
  const std::uint64_t idle_seconds = env_number("TARNUVO_BENCH_IDLE_SECONDS", 60);

  char pattern[] = "/tmp/tarnuvo-program-startup-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 2;
  const fs::path root = pattern;
  int code = 0;
  {
    const fs::path stored =
        tarnuvo::bench_support::thousand_transfers_template(root / "stored", tarnuvo::bench_support::BigFile::interrupted);
    const fs::path qml_file = root / "one-rectangle.qml";
    std::ofstream(qml_file) << "import QtQuick\nimport QtQuick.Window\n\n"
                               "Window {\n  width: " << kWidth << "\n  height: " << kHeight << "\n  visible: true\n"
                               "  title: \"One rectangle\"\n  color: \"white\"\n\n"
                               "  Rectangle { x: 380; y: 200; width: 200; height: 200; color: \"#2060c0\" }\n}\n";
    const std::vector<Subject> subjects{
        {"Tarnuvo, no transfers", {program.string()}, "Tarnuvo", true, {}},
        {"Tarnuvo, 1,000 transfers", {program.string()}, "Tarnuvo", true, stored},
        {"qml, one rectangle", {kQml, qml_file.string()}, "One rectangle", false, {}},
    };

    Session session(root / "session");
    if (!session.error.empty()) {
      std::fprintf(stderr, "%s\n", session.error.c_str());
      fs::remove_all(root, ec);
      return 2;
    }
    const auto drop = drop_page_cache();
    std::printf("== exec to the first drawn frame, Xvfb %s 1280x800x24 with openbox (load average when it began: %s)\n",
                session.display.c_str(), load_average().c_str());
    std::printf("cold: a fresh support folder, %s\n",
                drop ? ("the page cache kept: " + *drop).c_str() : "and the page cache dropped before the exec");
    std::fflush(stdout);

    // Each sample: every subject cold, then warm, in turn, so a change of the
    // machine's load falls on all of them alike.
    std::vector<Case> cold(subjects.size()), warm(subjects.size());
    std::vector<Captures> captures(subjects.size());
    std::vector<fs::path> last_home(subjects.size());
    for (std::uint64_t sample = 0; sample < samples; ++sample) {
      for (std::size_t s = 0; s < subjects.size(); ++s) {
        const fs::path home = root / ("sample-" + std::to_string(sample) + "-" + std::to_string(s));
        Session::folders(home);
        if (!subjects[s].stored_database.empty()) {
          const fs::path support = home / ".local/share/Felsarin/Tarnuvo";
          fs::create_directories(support);
          fs::copy_file(subjects[s].stored_database, support / "tarnuvo.sqlite3");
        }
        for (bool is_cold : {true, false}) {
          Case& into = is_cold ? cold[s] : warm[s];
          const Start start = measure(subjects[s], home, is_cold && !drop, false, captures[s]);
          if (!start.error.empty()) {
            into.errors.push_back(start.error);
            std::fprintf(stderr, "%s, %s: %s\n", subjects[s].label.c_str(), is_cold ? "cold" : "warm",
                         start.error.c_str());
            continue;
          }
          into.frame.values.push_back(start.first_frame_ms);
          if (subjects[s].engine) into.ready.values.push_back(start.ready_ms);
        }
        if (!last_home[s].empty()) fs::remove_all(last_home[s], ec);
        last_home[s] = home;
      }
    }

    std::printf("%-34s %-6s %s\n", "", "", "first frame ms                   engine ready line ms");
    std::printf("%-34s %-6s %s\n", "", "", " median      min      max   n     median      min      max   n");
    for (std::size_t s = 0; s < subjects.size(); ++s) {
      for (bool is_cold : {true, false}) {
        const Case& c = is_cold ? cold[s] : warm[s];
        std::printf("%-34s %-6s %s   %s\n", subjects[s].label.c_str(), is_cold ? "cold" : "warm", c.frame.text().c_str(),
                    subjects[s].engine ? c.ready.text().c_str() : "");
        if (!c.errors.empty()) {
          std::printf("%-34s %-6s %zu start(s) failed: %s\n", "", "", c.errors.size(), c.errors.front().c_str());
          code = 1;
        }
      }
    }
    for (std::size_t s = 0; s < subjects.size(); ++s) {
      if (captures[s].count > 0) {
        std::printf("one xwd of the %s window took %.1f ms on average (%d captures): a frame is late by up to that\n",
                    subjects[s].label.c_str(),
                    captures[s].total_ms / captures[s].count, captures[s].count);
      }
    }
    std::fflush(stdout);

    // Resident memory after the idle time, each on a warm start of the last
    // sample's folders in turn (one at a time: two engines would find each
    // other).
    std::printf("== resident memory after %llu s idle, warm start (load average when it began: %s)\n",
                static_cast<unsigned long long>(idle_seconds), load_average().c_str());
    std::printf("%-34s %9s %9s %9s %9s %9s %8s\n", "", "VmRSS", "RssAnon", "PSS", "lib Rss", "lib PSS", "threads");
    for (std::size_t s = 0; s < subjects.size(); ++s) {
      Captures ignored;
      const Start start = measure(subjects[s], last_home[s], false, true, ignored);
      if (!start.error.empty()) {
        std::printf("%-34s not measured: %s\n", subjects[s].label.c_str(), start.error.c_str());
        code = 1;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
      const Memory m = memory_of(start.kept);
      const bool ended = end_process(start.kept);
      auto kib = [](std::uint64_t v) {
        char out[32];
        std::snprintf(out, sizeof out, "%.1f MiB", static_cast<double>(v) / 1024.0);
        return std::string(out);
      };
      std::printf("%-34s %9s %9s %9s %9s %9s %8llu%s\n", subjects[s].label.c_str(), kib(m.rss).c_str(),
                  kib(m.anon).c_str(), kib(m.pss).c_str(), subjects[s].engine ? kib(m.engine_rss).c_str() : "",
                  subjects[s].engine ? kib(m.engine_pss).c_str() : "", static_cast<unsigned long long>(m.threads),
                  ended ? "" : "  (did not end on SIGTERM: killed)");
      std::fflush(stdout);
    }
    std::printf("load average at the end: %s\n", load_average().c_str());
  }
  fs::remove_all(root, ec);
  return code;
}
