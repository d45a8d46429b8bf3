// Engine to engine against the usual tools over ssh, on the same inputs in
// one run, over loopback and then between two network namespaces joined by
// veth: two engine host processes (tarnuvo_e2e_engine) send to each other,
// and a temporary sshd on a spare port (a throwaway host key, key login)
// serves sftp, tar over ssh and rsync. On each route:
//
//   - the single file, engine against sftp (aes128-gcm), with the CPU time
//     per GB of both ends (the two engines; sftp, ssh, and sshd with its
//     session and sftp-server), and each engine's share;
//   - the small files, engine against tar over ssh, rsync -a alongside, and
//     rsync -a --fsync (each file flushed, as the engine does; its folders
//     are not), as a flat tree (100 folders) and as a tree five deep (1,364
//     folders), with
//     the CPU time per file of both ends next to tar's (tar, ssh and sshd);
//   - the single file against dd bs=4M conv=fdatasync on the receiving side
//     (the durable-write limit of the disk);
//   - the receiving engine's resident memory 10 s after the tree sends;
//   - the single file cut at half its size and resumed: the engine's send
//     passes a relay that cuts its connection there and lets the engine's own
//     resume reconnect; rsync --partial is killed at the same point and run
//     again with --append-verify. For each, the bytes sent beyond the file's
//     size (what was resent, with the protocol around it) and the time to the
//     first resumed bytes: from the cut for the engine (its back-off and
//     reconnect included), from the restart for rsync (a person or a script
//     restarts it);
//   - the engine's idle resident memory.
//
//   TARNUVO_BENCH_TRANSFER_MIB   size of the single file (default 2048)
//   TARNUVO_BENCH_SMALL_FILES    number of small files, 1 to 64 KiB (default 10000;
//                                0 leaves out every tree send, by the tools too)
//   TARNUVO_BENCH_ROUTES         "loopback", "veth" or "loopback,veth" (the default)
//   TARNUVO_BENCH_RUNS           runs of each timed send (default 3)
//   TARNUVO_BENCH_STRACE         "1": each tree sent once more (untimed) with
//                                `strace -c -f` on both engines, and their
//                                system calls per file printed
//   TARNUVO_BENCH_BESIDE         "1": each tree sent again by the engine and by
//                                tar, each time beside another program writing
//                                1 GiB to the receiving side's disk (dd
//                                conv=fdatasync), and that writer's time beside
//                                each and alone printed
//
// The veth route needs root for its namespaces; without it, it is skipped
// with the reason. Over veth the sending engine and the tools' clients run
// in one end and the receiving engine and sshd in the other.
//
// Not a Google Benchmark: the tools are whole programs. Each timed send (the
// single file by the engine, sftp and dd; each tree by the engine and tar)
// runs TARNUVO_BENCH_RUNS times (default 3) and its median is compared, the
// runs printed beside it: one run on a shared machine moves by 10 to 15 %.
// rsync runs once with --fsync and once without, and the cut and resume
// once. Every run is bounded (an hour for a transfer). Run it from the
// Release tree; the sanitizer tree's engine is several times slower and
// larger. Needs sshd, ssh, sftp, rsync and tar.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <iostream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_processes.hpp"
#include "tarnuvo/testing/cutting_relay.hpp"
#include "engine_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnuvo::testing::CuttingRelay;
using tarnuvo::e2e::EngineProcess;
using tarnuvo::e2e::EngineSetup;
using tarnuvo::e2e::json_field;
using tarnuvo::testing::VethNamespaces;
using Clock = std::chrono::steady_clock;

// The longest one transfer, one tool run or one wait may take.
constexpr auto kRunLimit = std::chrono::seconds(3600);

std::string quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a step on a thread of its own inside one end's namespace (or where
// the program runs): what it forks and the sockets it makes stay there.
using Step = std::function<void()>;
using Around = std::function<void(const Step&)>;

// Runs `command` through /bin/sh where `around` puts it, in a process group
// of its own.
pid_t spawn_in(const Around& around, const std::string& command) {
  pid_t pid = -1;
  around([&] { pid = tarnuvo::bench_support::spawn_shell(command); });
  return pid;
}

// The exit code of `pid`; its group is killed once `limit` passed (-1 then).
// `poll` runs between two looks.
int wait_bounded(pid_t pid, std::chrono::seconds limit, const std::function<void()>& poll = {}, double* cpu = nullptr) {
  if (pid < 0) return -1;
  const auto until = Clock::now() + limit;
  int status = 0;
  for (;;) {
    rusage usage{};
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) {
      if (cpu) {
        *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (done < 0) return -1;
    if (Clock::now() >= until) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      std::cerr << "ran beyond its limit and was killed\n";
      return -1;
    }
    if (poll) poll();
    std::this_thread::sleep_for(2ms);
  }
}

int shell_in(const Around& around, const std::string& command, std::chrono::seconds limit = kRunLimit) {
  return wait_bounded(spawn_in(around, command), limit);
}

// The seconds a shell command takes; negative when it fails. `cpu` gets the
// CPU seconds of the command and what it waited for.
double timed(const Around& around, const std::string& command, double* cpu = nullptr) {
  const auto start = Clock::now();
  const int code = wait_bounded(spawn_in(around, command), kRunLimit, {}, cpu);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (code != 0) {
    std::cerr << "failed (" << code << "): " << command << "\n";
    return -1;
  }
  return seconds;
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

void write_random(const fs::path& path, std::uint64_t size, std::uint32_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 generator(seed);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : block) word = generator();
    const auto n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// The CPU seconds of a process, with those of the children it reaped.
double cpu_seconds(pid_t pid, bool with_children = false) {
  const std::string text = tarnuvo::bench_support::read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  // From the state on: utime, stime, cutime and cstime are the 12th to 15th.
  if (f.size() < 15) return 0;
  double ticks = std::stod(f[11]) + std::stod(f[12]);
  if (with_children) ticks += std::stod(f[13]) + std::stod(f[14]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::uint64_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// A spare loopback port: bound once on the kernel's choice, then let go.
int spare_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// The size of the largest regular file directly in `folder` (a tool's
// temporary file or its result); 0 when there is none.
std::uint64_t largest_file(const fs::path& folder) {
  std::uint64_t largest = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_error;
    const auto size = it->is_regular_file(size_error) ? it->file_size(size_error) : 0;
    if (!size_error) largest = std::max<std::uint64_t>(largest, size);
  }
  return largest;
}

// -1 for no values.
double median_of(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The runs of one timed send: the median is what is compared; a failed run
// fails the whole measure.
struct Runs {
  std::vector<double> seconds;
  bool failed = false;

  void add(double s) {
    if (s <= 0) failed = true;
    seconds.push_back(s);
  }
  double median() const { return failed ? -1 : median_of(seconds); }
  // "(median of 3: 2.71 2.80 2.64)", or nothing for a single run.
  std::string shown() const {
    if (seconds.size() < 2) return "";
    std::string text = "  (median of " + std::to_string(seconds.size()) + ":";
    char one[32];
    for (double s : seconds) {
      std::snprintf(one, sizeof one, " %.2f", s);
      text += one;
    }
    return text + ")";
  }
};

void ratio(const char* what, double engine, double other) {
  if (engine <= 0 || other <= 0) {
    std::printf("%-48s not measured\n", what);
    return;
  }
  std::printf("%-48s %.2f\n", what, other / engine);
}

double mib_of(std::int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Where a route runs each side.
struct Route {
  std::string name;
  const VethNamespaces* links = nullptr;  // null over loopback
  std::string receiver_ip;                // the address the sending side dials

  Around sender() const { return around(VethNamespaces::End::a); }
  Around receiver() const { return around(VethNamespaces::End::b); }
  Around around(VethNamespaces::End end) const {
    const VethNamespaces* links_here = links;
    return [links_here, end](const Step& step) {
      std::thread inside([&] {
        if (!links_here) return step();
        const auto entered = links_here->enter(end);
        step();
      });
      inside.join();
    };
  }
  std::unique_ptr<EngineProcess> start(VethNamespaces::End end, EngineSetup setup, std::string& error) const {
    return links ? EngineProcess::start(*links, end, std::move(setup), error)
                 : EngineProcess::start(std::move(setup), error);
  }
};

// One tree of small files.
struct Tree {
  std::string name;  // "flat" or "five deep"
  fs::path path;
};

struct Inputs {
  fs::path root;
  fs::path big;
  std::uint64_t big_bytes = 0;
  std::vector<Tree> trees;
  std::uint64_t small_files = 0;
  int runs = 3;  // of each timed send
  fs::path ssh;  // the keys
};

struct Resume {
  bool measured = false;
  std::int64_t resent = 0;   // bytes beyond the file's size, over both runs
  std::uint64_t kept = 0;    // bytes the receiving side held after the cut
  std::optional<double> reconnect_seconds;  // engine: cut to the next connection
  std::optional<double> first_seconds;      // to the first resumed bytes
  double total_seconds = 0;                 // engine: cut to the end; rsync: restart to the end
};

// One tree's runs: seconds, and CPU seconds of both ends.
struct TreeResults {
  Runs engine, tar;
  // Beside a 1 GiB writer on the receiving disk: the sends and the writer's.
  Runs engine_beside, engine_writer, tar_beside, tar_writer;
  double rsync = -1;
  double rsync_fsync = -1;
  // Medians of the runs' CPU seconds.
  double engine_cpu = -1, tar_cpu = -1;
};

// The system calls of one engine over one send, from `strace -c`.
struct SyscallCount {
  std::uint64_t total = 0;
  std::vector<std::pair<std::string, std::uint64_t>> most;  // by calls, largest first
};

// One tree sent again under strace: both ends' counts.
struct TracedTree {
  bool measured = false;
  SyscallCount sender, receiver;
};

struct Results {
  bool ran = false;
  Runs engine_big, sftp_big, dd_big;
  // CPU seconds per GB (10^9 bytes) of both ends over each single-file send:
  // the two engines; sftp with its ssh, and sshd with its session and
  // sftp-server.
  Runs engine_big_cpu, sftp_big_cpu;
  Runs engine_big_sender_cpu, engine_big_receiver_cpu;  // each end's share of engine_big_cpu
  // The single file's first byte: the send's seconds before the receiver's
  // payload began (its timing line's wall time taken from the send's).
  Runs engine_big_first;
  Runs writer_alone;  // the 1 GiB writer with nothing beside it
  std::vector<TreeResults> trees;
  Resume engine_resume, rsync_resume;
  std::uint64_t idle_kib = 0;
  std::uint64_t after_trees_kib = 0;  // the receiver, 10 s after the tree sends
  std::vector<std::string> timing_lines;
  std::vector<TracedTree> traced;
  std::string load_at_start;  // the machine may be shared: its load beside the numbers
};

// One send from `sender` to `receiver` (reached at `address`); the seconds
// to the send task's completion, negative when it did not complete.
double engine_send(EngineProcess& sender, const EngineProcess& receiver, const std::string& address,
                   const std::string& id, const std::string& kind, const fs::path& path) {
  const auto start = Clock::now();
  sender.send_line("send\t" + id + "\t" + kind + "\t" + receiver.device_id() + "\t" + address + "\t" + path.string());
  const auto ended = sender.wait_for(
      [&](const std::string& l) {
        const auto status = json_field(l, "status");
        return (json_field(l, "event") == "send_refused") ||
               (json_field(l, "transfer_id") == id && (status == "completed" || status == "failed"));
      },
      kRunLimit);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ended || json_field(*ended, "status") != "completed") {
    std::cerr << id << " did not complete: " << ended.value_or("(no end)") << "\n";
    return -1.0;
  }
  return seconds;
}

// The wall time of the receiver's payload that began after its line `from`,
// from the receiver's own timing line (it names the transfer by the
// receiver's task id, not by the id the send was given), waiting at most
// `limit` for the line.
std::optional<double> payload_seconds(const EngineProcess& receiver, std::size_t from, std::chrono::milliseconds limit) {
  static const std::regex pattern("RECV timing transfer_id=\\S+ .* wall_ms=(\\d+)");
  std::optional<double> seconds;
  (void)receiver.wait_until(
      [&](const std::vector<std::string>& lines) {
        for (std::size_t i = from; i < lines.size(); ++i) {
          const std::string text = json_field(lines[i], "line");
          std::smatch found;
          if (std::regex_search(text, found, pattern)) {
            seconds = std::stod(found[1].str()) / 1000.0;
            return true;
          }
        }
        return false;
      },
      limit);
  return seconds;
}

bool beside_asked() {
  const char* beside = std::getenv("TARNUVO_BENCH_BESIDE");
  return beside && std::string(beside) == "1";
}

// `send` run while another program writes 1 GiB to `file` (on the receiving
// side's disk) and flushes it; the writer's seconds, negative when it failed.
double beside_writer(const Around& receiving, const fs::path& file, const std::function<void()>& send) {
  const auto start = Clock::now();
  const pid_t writer = spawn_in(receiving, "dd if=/dev/zero of=" + quote(file.string()) +
                                               " bs=4M count=256 conv=fdatasync status=none");
  double seconds = -1;
  std::thread waiting([&] {
    const int code = wait_bounded(writer, kRunLimit);
    if (code == 0) seconds = std::chrono::duration<double>(Clock::now() - start).count();
  });
  send();
  waiting.join();
  std::error_code ec;
  fs::remove(file, ec);
  return seconds;
}

// The verified bytes of the receiver's last resume map, from its log.
std::optional<std::uint64_t> announced_verified_bytes(const EngineProcess& receiver) {
  static const std::regex pattern("RECV resume_accepted transfer_id=\\S+ files=\\d+ verified_bytes=(\\d+)");
  std::optional<std::uint64_t> last;
  for (const auto& line : receiver.lines()) {
    const std::string text = json_field(line, "line");
    std::smatch found;
    if (std::regex_search(text, found, pattern)) last = std::stoull(found[1].str());
  }
  return last;
}

// The single file through a relay that cuts it at half its size; the
// engine's resume reconnects through the same relay.
Resume engine_resume(const Route& route, const Inputs& in, EngineProcess& sender, const EngineProcess& receiver) {
  Resume out;
  std::unique_ptr<CuttingRelay> relay;
  route.sender()([&] { relay = std::make_unique<CuttingRelay>(route.receiver_ip, receiver.port(), in.big_bytes / 2); });
  if (relay->port() == 0) {
    std::cerr << "the cutting relay could not listen\n";
    return out;
  }
  const double seconds = engine_send(sender, receiver, "127.0.0.1:" + std::to_string(relay->port()), "bench-resume",
                                     "files", in.big);
  const auto ended = Clock::now();
  const auto report = relay->report();
  relay.reset();
  if (seconds < 0 || !report.cut_at) {
    if (seconds >= 0) std::cerr << "the resumed send ended before the relay cut it\n";
    return out;
  }
  out.measured = true;
  out.resent = static_cast<std::int64_t>(report.before_cut + report.after_cut) - static_cast<std::int64_t>(in.big_bytes);
  out.kept = announced_verified_bytes(receiver).value_or(0);
  out.reconnect_seconds = report.reconnect_seconds;
  out.first_seconds = report.resumed_seconds;
  out.total_seconds = std::chrono::duration<double>(ended - *report.cut_at).count();
  return out;
}

// rsync --partial killed once half the file arrived, then run again with
// --append-verify; bytes sent from rsync's own count.
Resume rsync_resume(const Route& route, const Inputs& in, const std::string& ssh_command, const std::string& login,
                    const fs::path& folder) {
  Resume out;
  fs::create_directories(folder);
  const std::string target = login + ":" + quote(folder.string() + "/");
  const pid_t first = spawn_in(route.sender(), "rsync --partial -e " + quote(ssh_command) + " " +
                                                   quote(in.big.string()) + " " + target + " >/dev/null 2>&1");
  bool halfway = false;
  (void)wait_bounded(first, kRunLimit, [&] {
    if (!halfway && largest_file(folder) >= in.big_bytes / 2) {
      halfway = true;
      ::kill(-first, SIGKILL);
    }
  });
  if (!halfway) {
    std::cerr << "rsync ended before half the file arrived\n";
    return out;
  }
  // The receiving rsync keeps what arrived under the file's own name.
  const fs::path kept = folder / in.big.filename();
  std::uint64_t last = 0;
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    const auto size = fs::file_size(kept, ec);
    if (!ec && size > 0 && size == last) break;
    last = ec ? 0 : size;
    std::this_thread::sleep_for(50ms);
  }
  if (last == 0) {
    std::cerr << "rsync --partial kept nothing of the cut transfer\n";
    return out;
  }
  out.kept = last;
  const fs::path stats = folder.parent_path() / (folder.filename().string() + ".stats");
  const auto start = Clock::now();
  const pid_t again = spawn_in(route.sender(), "rsync --partial --append-verify --stats -e " + quote(ssh_command) +
                                                   " " + quote(in.big.string()) + " " + target + " >" +
                                                   quote(stats.string()) + " 2>&1");
  const int code = wait_bounded(again, kRunLimit, [&] {
    if (!out.first_seconds && largest_file(folder) > out.kept) {
      out.first_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
  });
  out.total_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string text = tarnuvo::bench_support::read_text(stats);
  std::smatch found;
  if (code != 0 || !std::regex_search(text, found, std::regex("Total bytes sent: ([0-9,]+)"))) {
    std::cerr << "rsync --append-verify failed (" << code << "): " << text << "\n";
    return out;
  }
  std::string digits = found[1].str();
  std::erase(digits, ',');
  out.measured = true;
  out.resent = static_cast<std::int64_t>(out.kept + std::stoull(digits)) - static_cast<std::int64_t>(in.big_bytes);
  return out;
}


// The calls per system call of a `strace -c` summary, largest first.
SyscallCount read_strace_summary(const fs::path& path) {
  SyscallCount out;
  std::istringstream lines(tarnuvo::bench_support::read_text(path));
  for (std::string line; std::getline(lines, line);) {
    // "% time seconds usecs/call calls [errors] syscall"; the errors column
    // is empty for calls that never failed.
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (f.size() < 5 || f[0].find_first_not_of("0123456789.") != std::string::npos || f[0].empty()) continue;
    const std::uint64_t calls = std::strtoull(f[3].c_str(), nullptr, 10);
    if (f.back() == "total") {
      out.total = calls;
    } else {
      out.most.emplace_back(f.back(), calls);
    }
  }
  std::sort(out.most.begin(), out.most.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// `strace -c -f` attached to a running process until `stop_tracing`.
pid_t start_tracing(const Around& around, pid_t pid, const fs::path& out) {
  const pid_t tracer =
      spawn_in(around, "exec strace -c -f -q -o " + quote(out.string()) + " -p " + std::to_string(pid));
  // strace attaches to every thread before the traced send starts.
  std::this_thread::sleep_for(1s);
  return tracer;
}

void stop_tracing(pid_t tracer) {
  if (tracer < 0) return;
  ::kill(tracer, SIGINT);
  (void)wait_bounded(tracer, 60s);
}

// A received tree is moved aside rather than deleted until the route ends:
// right after 10,000 files are deleted, creating and flushing as many new
// ones on the same ext4 disk is slower for a while (the engine's payload
// took 3.5 to 4.0 s after a deletion against 3.0 to 3.3 s without, its
// file-system flushes up to four times as long right after a larger
// clean-up), and the next run, whichever tool's, should not pay for the
// last one's clean-up.
void set_aside(const fs::path& tree, const fs::path& aside) {
  std::error_code ec;
  fs::create_directories(aside, ec);
  const auto taken = std::distance(fs::directory_iterator(aside, ec), fs::directory_iterator());
  fs::rename(tree, aside / std::to_string(taken), ec);
  if (ec) fs::remove_all(tree, ec);
}

Results run_route(const Route& route, const Inputs& in, int port) {
  Results r;
  r.load_at_start = tarnuvo::bench_support::read_text("/proc/loadavg");
  if (!r.load_at_start.empty()) r.load_at_start.pop_back();
  const fs::path work = in.root / route.name;
  fs::create_directories(work);
  const fs::path aside = work / "set-aside";

  // The temporary sshd on the receiving side.
  const fs::path ssh = work / "ssh";
  fs::create_directories(ssh);
  std::ofstream(ssh / "sshd_config") << "Port " << port << "\nListenAddress " << route.receiver_ip << "\nHostKey "
                                     << (in.ssh / "host_key").string() << "\nAuthorizedKeysFile "
                                     << (in.ssh / "authorized_keys").string() << "\nPidFile "
                                     << (ssh / "sshd.pid").string()
                                     << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                                        "PermitRootLogin prohibit-password\nStrictModes no\n"
                                        "Ciphers aes128-gcm@openssh.com\nSubsystem sftp internal-sftp\n";
  const bool sshd_started = shell_in(route.receiver(), "/usr/sbin/sshd -f " + quote((ssh / "sshd_config").string()) +
                                                           " -E " + quote((ssh / "sshd.log").string()),
                                     60s) == 0;
  if (!sshd_started) std::cerr << "sshd did not start; see " << (ssh / "sshd.log") << "\n";
  const std::string ssh_options = "-p " + std::to_string(port) + " -i " + quote((in.ssh / "login_key").string()) +
                                  " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
                                  " -o LogLevel=ERROR -c aes128-gcm@openssh.com";
  const char* user = std::getenv("USER") ? std::getenv("USER") : "root";
  const std::string login = std::string(user) + "@" + route.receiver_ip;
  bool ssh_ready = false;
  for (int i = 0; sshd_started && i < 50 && !ssh_ready; ++i) {
    ssh_ready = shell_in(route.sender(), "ssh " + ssh_options + " " + login + " true", 30s) == 0;
    if (!ssh_ready) std::this_thread::sleep_for(100ms);
  }
  if (sshd_started && !ssh_ready) std::cerr << "sshd does not take the login key; see " << (ssh / "sshd.log") << "\n";

  // The engines: the sender in end a, the receiver in end b.
  {
    std::string error;
    const fs::path received = work / "b-received";
    auto receiver = route.start(VethNamespaces::End::b,
                                EngineSetup{work / "b-support", received, "", 3600, work / "b.stderr"}, error);
    auto sender = receiver ? route.start(VethNamespaces::End::a,
                                         EngineSetup{work / "a-support", work / "a-received", "", 3600, work / "a.stderr"},
                                         error)
                           : nullptr;
    if (!receiver || !sender || !receiver->wait_ready(60s) || !sender->wait_ready(60s)) {
      std::cerr << "an engine host did not start: " << error << (receiver ? receiver->error_output() : "") << "\n";
    } else {
      r.ran = true;
      std::this_thread::sleep_for(3s);
      r.idle_kib = resident_kib(receiver->pid());
      const std::string address = route.receiver_ip + ":" + std::to_string(receiver->port());
      std::error_code ec;
      std::size_t sends = 0;
      for (int run = 0; run < in.runs && in.big_bytes > 0; ++run) {
        const std::string id = "bench-big-" + std::to_string(run);
        const std::size_t from = receiver->lines().size();
        const double sender_before = cpu_seconds(sender->pid());
        const double receiver_before = cpu_seconds(receiver->pid());
        const double seconds = engine_send(*sender, *receiver, address, id, "files", in.big);
        r.engine_big.add(seconds);
        const double gb = static_cast<double>(in.big_bytes) / 1e9;
        const double sender_cpu = (cpu_seconds(sender->pid()) - sender_before) / gb;
        const double receiver_cpu = (cpu_seconds(receiver->pid()) - receiver_before) / gb;
        r.engine_big_cpu.add(sender_cpu + receiver_cpu);
        r.engine_big_sender_cpu.add(sender_cpu);
        r.engine_big_receiver_cpu.add(receiver_cpu);
        ++sends;
        if (const auto payload = payload_seconds(*receiver, from, 5s); payload && seconds > 0) {
          r.engine_big_first.add(std::max(0.001, seconds - *payload));
        }
        // The next send (and the resumed one) brings the same file again.
        fs::remove(received / in.big.filename(), ec);
      }
      r.trees.resize(in.trees.size());
      for (std::size_t t = 0; t < in.trees.size() && in.small_files > 0; ++t) {
        std::vector<double> cpu;
        for (int run = 0; run < in.runs; ++run) {
          const double cpu_before = cpu_seconds(sender->pid()) + cpu_seconds(receiver->pid());
          r.trees[t].engine.add(engine_send(*sender, *receiver, address,
                                            "bench-many-" + std::to_string(t) + "-" + std::to_string(run), "folder",
                                            in.trees[t].path));
          ++sends;
          cpu.push_back(cpu_seconds(sender->pid()) + cpu_seconds(receiver->pid()) - cpu_before);
          set_aside(received / in.trees[t].path.filename(), aside);
        }
        r.trees[t].engine_cpu = median_of(cpu);
      }
      for (std::size_t t = 0; t < in.trees.size() && in.small_files > 0 && beside_asked(); ++t) {
        for (int run = 0; run < in.runs; ++run) {
          double seconds = -1;
          r.trees[t].engine_writer.add(beside_writer(route.receiver(), work / "beside.bin", [&] {
            seconds = engine_send(*sender, *receiver, address,
                                  "bench-beside-" + std::to_string(t) + "-" + std::to_string(run), "folder",
                                  in.trees[t].path);
          }));
          r.trees[t].engine_beside.add(seconds);
          ++sends;
          set_aside(received / in.trees[t].path.filename(), aside);
        }
      }
      if (in.small_files > 0) {
        std::this_thread::sleep_for(10s);
        r.after_trees_kib = resident_kib(receiver->pid());
      }
      // Where each side's time went, as the engines log it.
      for (const auto* engine : {sender.get(), receiver.get()}) {
        (void)engine->wait_for_logs(" timing ", sends, 5s);
        for (const auto& line : engine->lines()) {
          const auto text = json_field(line, "line");
          if (text.find(" timing ") != std::string::npos) r.timing_lines.push_back(text);
        }
      }
      // Each tree once more with both engines under strace (untimed: strace
      // slows every call).
      const char* traced = std::getenv("TARNUVO_BENCH_STRACE");
      if (traced && std::string(traced) == "1" && in.small_files > 0) {
        r.traced.resize(in.trees.size());
        for (std::size_t t = 0; t < in.trees.size(); ++t) {
          const fs::path sender_out = work / ("strace-sender-" + std::to_string(t));
          const fs::path receiver_out = work / ("strace-receiver-" + std::to_string(t));
          const pid_t sender_tracer = start_tracing(route.sender(), sender->pid(), sender_out);
          const pid_t receiver_tracer = start_tracing(route.receiver(), receiver->pid(), receiver_out);
          const double seconds = engine_send(*sender, *receiver, address, "bench-traced-" + std::to_string(t),
                                             "folder", in.trees[t].path);
          stop_tracing(sender_tracer);
          stop_tracing(receiver_tracer);
          set_aside(received / in.trees[t].path.filename(), aside);
          if (seconds > 0) {
            r.traced[t] = TracedTree{true, read_strace_summary(sender_out), read_strace_summary(receiver_out)};
          }
        }
      }
      if (in.big_bytes > 0) {
        r.engine_resume = engine_resume(route, in, *sender, *receiver);
        fs::remove(received / in.big.filename(), ec);
      }
    }
  }

  if (ssh_ready) {
    const auto to = [&](const char* name) { return login + ":" + quote((work / name).string()); };
    const std::string sshd_pid_text = tarnuvo::bench_support::read_text(ssh / "sshd.pid");
    const pid_t sshd_pid = sshd_pid_text.empty() ? -1 : static_cast<pid_t>(std::stol(sshd_pid_text));
    // sftp and dd take turns, so that a slower spell of the machine falls on
    // both.
    for (int run = 0; run < in.runs && in.big_bytes > 0; ++run) {
      const double sshd_before = sshd_pid > 0 ? cpu_seconds(sshd_pid, true) : 0;
      double local_cpu = 0;
      r.sftp_big.add(timed(route.sender(), "echo " + quote("put " + in.big.string() + " " + (work / "sftp-big.bin").string()) +
                                               " | sftp -q -b - -P " + std::to_string(port) + " -i " +
                                               quote((in.ssh / "login_key").string()) +
                                               " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                                               " -o BatchMode=yes -o LogLevel=ERROR -c aes128-gcm@openssh.com " +
                                               login + " >/dev/null",
                           &local_cpu));
      // sshd reaps its session a moment after the client ends.
      std::this_thread::sleep_for(500ms);
      if (sshd_pid > 0) {
        r.sftp_big_cpu.add((local_cpu + cpu_seconds(sshd_pid, true) - sshd_before) /
                           (static_cast<double>(in.big_bytes) / 1e9));
      }
      fs::remove(work / "sftp-big.bin");
      r.dd_big.add(timed(route.receiver(), "dd if=" + quote(in.big.string()) + " of=" +
                                               quote((work / "dd-big.bin").string()) +
                                               " bs=4M conv=fdatasync status=none"));
      fs::remove(work / "dd-big.bin");
    }
    r.trees.resize(in.trees.size());
    // Without small files there are no trees to send.
    for (std::size_t t = 0; t < in.trees.size() && in.small_files > 0; ++t) {
      // tar's CPU: the local shell with tar and ssh, and sshd with its
      // session and the receiving tar (reaped by sshd).
      std::vector<double> cpu;
      for (int run = 0; run < in.runs; ++run) {
        fs::create_directories(work / "tar-many");
        const double sshd_before = sshd_pid > 0 ? cpu_seconds(sshd_pid, true) : 0;
        double local_cpu = 0;
        r.trees[t].tar.add(timed(route.sender(),
                                 "tar cf - -C " + quote(in.trees[t].path.string()) + " . | ssh " + ssh_options + " " +
                                     login + " " + quote("tar xf - -C " + quote((work / "tar-many").string())),
                                 &local_cpu));
        // sshd reaps its session a moment after the client ends.
        std::this_thread::sleep_for(500ms);
        if (sshd_pid > 0) cpu.push_back(local_cpu + cpu_seconds(sshd_pid, true) - sshd_before);
        set_aside(work / "tar-many", aside);
      }
      r.trees[t].tar_cpu = median_of(cpu);
      for (int run = 0; run < in.runs && beside_asked(); ++run) {
        fs::create_directories(work / "tar-many");
        double seconds = -1;
        r.trees[t].tar_writer.add(beside_writer(route.receiver(), work / "beside.bin", [&] {
          seconds = timed(route.sender(), "tar cf - -C " + quote(in.trees[t].path.string()) + " . | ssh " +
                                              ssh_options + " " + login + " " +
                                              quote("tar xf - -C " + quote((work / "tar-many").string())));
        }));
        r.trees[t].tar_beside.add(seconds);
        set_aside(work / "tar-many", aside);
      }
      r.trees[t].rsync = timed(route.sender(), "rsync -a -e " + quote("ssh " + ssh_options) + " " +
                                                   quote(in.trees[t].path.string() + "/") + " " + to("rsync-many") + "/");
      set_aside(work / "rsync-many", aside);
      r.trees[t].rsync_fsync =
          timed(route.sender(), "rsync -a --fsync -e " + quote("ssh " + ssh_options) + " " +
                                    quote(in.trees[t].path.string() + "/") + " " + to("rsync-fsync-many") + "/");
      set_aside(work / "rsync-fsync-many", aside);
    }
    for (int run = 0; run < in.runs && beside_asked() && in.small_files > 0; ++run) {
      r.writer_alone.add(beside_writer(route.receiver(), work / "beside.bin", [] {}));
    }
    if (in.big_bytes > 0) r.rsync_resume = rsync_resume(route, in, "ssh " + ssh_options, login, work / "rsync-resume");
    fs::remove_all(work / "rsync-resume");
  }
  // The clean-up reaches the disk, and the disk settles, before whatever
  // runs next.
  std::error_code cleared;
  fs::remove_all(aside, cleared);
  ::sync();
  std::this_thread::sleep_for(30s);
  if (sshd_started) shell_in(route.receiver(), "kill $(cat " + quote((ssh / "sshd.pid").string()) + ") 2>/dev/null", 10s);
  return r;
}

std::string seconds_text(std::optional<double> seconds) {
  if (!seconds) return "not seen";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", *seconds);
  return text;
}

void print_resume(const char* who, const Resume& resume, const char* first_from, const char* end_from) {
  if (!resume.measured) {
    std::printf("  %-34s not measured\n", who);
    return;
  }
  std::printf("  %-34s resent %8.2f MiB  kept %8.1f MiB\n", who, mib_of(resume.resent),
              mib_of(static_cast<std::int64_t>(resume.kept)));
  std::printf("  %-34s first resumed bytes %s after the %s, end %.2f s after the %s\n", "",
              seconds_text(resume.first_seconds).c_str(), first_from, resume.total_seconds, end_from);
}

void print_route(const Route& route, const Inputs& in, const Results& r) {
  std::printf("== %s (load average when it began: %s)\n", route.name.c_str(), r.load_at_start.c_str());
  if (!r.ran) std::printf("  the engines did not run (see the errors above)\n");
  const double big_mib = static_cast<double>(in.big_bytes) / (1024.0 * 1024.0);
  std::printf("one file of %.0f MiB\n", big_mib);
  const auto line = [](const char* who, const Runs& runs, double amount, const char* unit) {
    const double s = runs.median();
    if (s > 0 && *unit) std::printf("  %-18s%8.2f s  %8.1f %s%s\n", who, s, amount / s, unit, runs.shown().c_str());
    if (s > 0 && !*unit) std::printf("  %-18s%8.2f s%s\n", who, s, runs.shown().c_str());
  };
  line("engine to engine", r.engine_big, big_mib, "MiB/s");
  line("sftp aes128-gcm", r.sftp_big, big_mib, "MiB/s");
  line("dd bs=4M fdatasync", r.dd_big, big_mib, "MiB/s");
  line("  its first byte", r.engine_big_first, 0, "");
  ratio("  engine throughput / sftp (goal >= 1)", r.engine_big.median(), r.sftp_big.median());
  ratio("  engine throughput / dd conv=fdatasync (goal >= 0.95)", r.engine_big.median(), r.dd_big.median());
  line("  CPU per GB, both ends, engine", r.engine_big_cpu, 0, "");
  line("  CPU per GB, both ends, sftp", r.sftp_big_cpu, 0, "");
  line("  CPU per GB, engine, sender", r.engine_big_sender_cpu, 0, "");
  line("  CPU per GB, engine, receiver", r.engine_big_receiver_cpu, 0, "");
  const double files = static_cast<double>(in.small_files);
  for (std::size_t t = 0; t < in.trees.size() && t < r.trees.size() && in.small_files > 0; ++t) {
    const TreeResults& tree = r.trees[t];
    std::printf("%llu small files of 1 to 64 KiB, %s\n", static_cast<unsigned long long>(in.small_files),
                in.trees[t].name.c_str());
    const double engine = tree.engine.median();
    const double tar = tree.tar.median();
    if (engine > 0) {
      std::printf("  engine to engine  %8.2f s  %8.0f files/s%s\n", engine, files / engine, tree.engine.shown().c_str());
    }
    if (tar > 0) std::printf("  tar over ssh      %8.2f s  %8.0f files/s%s\n", tar, files / tar, tree.tar.shown().c_str());
    if (tree.rsync > 0) std::printf("  rsync -a          %8.2f s  %8.0f files/s\n", tree.rsync, files / tree.rsync);
    if (tree.rsync_fsync > 0) {
      std::printf("  rsync -a --fsync  %8.2f s  %8.0f files/s\n", tree.rsync_fsync, files / tree.rsync_fsync);
    }
    ratio("  engine files/s / tar over ssh (goal >= 1)", engine, tar);
    ratio("  engine files/s / rsync -a", engine, tree.rsync);
    ratio("  engine files/s / rsync -a --fsync", engine, tree.rsync_fsync);
    if (engine > 0 && tree.engine_cpu >= 0 && files > 0) {
      std::printf("  CPU per file, both ends: engine %.3f ms", tree.engine_cpu * 1000 / files);
      if (tree.tar_cpu >= 0) std::printf(", tar over ssh %.3f ms", tree.tar_cpu * 1000 / files);
      std::printf("\n");
    }
    if (!tree.engine_beside.seconds.empty() || !tree.tar_beside.seconds.empty()) {
      std::printf("  beside another program writing 1 GiB to the receiving disk:\n");
      line("  engine", tree.engine_beside, files, "files/s");
      line("  its writer", tree.engine_writer, 1024, "MiB/s");
      line("  tar over ssh", tree.tar_beside, files, "files/s");
      line("  its writer", tree.tar_writer, 1024, "MiB/s");
      line("  writer alone", r.writer_alone, 1024, "MiB/s");
      ratio("    engine files/s / tar over ssh, beside it", tree.engine_beside.median(), tree.tar_beside.median());
      ratio("    the writer's speed beside the engine / beside tar", tree.engine_writer.median(), tree.tar_writer.median());
    }
  }
  std::printf("the file cut at 50 %% and resumed (resent: bytes sent beyond the file's size)\n");
  print_resume("engine (its own resume)", r.engine_resume, "cut", "cut");
  if (r.engine_resume.measured) {
    std::printf("  %-34s reconnect %s after the cut; resent within the goal (<= 32 MiB): %s\n", "",
                seconds_text(r.engine_resume.reconnect_seconds).c_str(),
                r.engine_resume.resent <= 32ll * 1024 * 1024 ? "yes" : "no");
  }
  print_resume("rsync --partial, --append-verify", r.rsync_resume, "restart", "restart");
  for (const auto& line : r.timing_lines) std::printf("  %s\n", line.c_str());
  for (std::size_t t = 0; t < r.traced.size() && t < in.trees.size(); ++t) {
    if (!r.traced[t].measured) continue;
    std::printf("system calls per file, one send of the %s tree under strace -c -f\n", in.trees[t].name.c_str());
    for (const auto& [who, count] : {std::pair<const char*, const SyscallCount*>{"sender", &r.traced[t].sender},
                                     {"receiver", &r.traced[t].receiver}}) {
      std::printf("  %-9s %7.1f:", who, static_cast<double>(count->total) / files);
      for (std::size_t i = 0; i < count->most.size() && i < 10; ++i) {
        std::printf(" %s %.2f", count->most[i].first.c_str(), static_cast<double>(count->most[i].second) / files);
      }
      std::printf("\n");
    }
  }
  std::printf("engine idle resident memory: %llu KiB\n", static_cast<unsigned long long>(r.idle_kib));
  if (r.after_trees_kib > 0 && r.idle_kib > 0) {
    std::printf("receiver resident memory 10 s after the tree sends: %llu KiB, %.2f x idle (goal <= 1.5)\n",
                static_cast<unsigned long long>(r.after_trees_kib),
                static_cast<double>(r.after_trees_kib) / static_cast<double>(r.idle_kib));
  }
}

}  // namespace

int main() {
  // A relay or a tool writing into a closed connection must not end the run.
  ::signal(SIGPIPE, SIG_IGN);
  Inputs in;
  in.big_bytes = env_number("TARNUVO_BENCH_TRANSFER_MIB", 2048) * 1024 * 1024;
  in.small_files = env_number("TARNUVO_BENCH_SMALL_FILES", 10000);
  in.runs = static_cast<int>(std::clamp<std::uint64_t>(env_number("TARNUVO_BENCH_RUNS", 3), 1, 20));
  const char* routes_text = std::getenv("TARNUVO_BENCH_ROUTES");
  const std::string routes = routes_text ? routes_text : "loopback,veth";
  for (const char* program : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/sftp", "/usr/bin/rsync", "/usr/bin/ssh-keygen"}) {
    if (!fs::exists(program)) {
      std::cerr << program << " is missing (scripts/setup installs it)\n";
      return 2;
    }
  }
  char pattern[] = "/tmp/tarnuvo-transfer-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 2;
  in.root = pattern;

  // The inputs.
  in.big = in.root / "in" / "big.bin";
  write_random(in.big, in.big_bytes, 1);
  // The same files twice: in 100 folders side by side, and spread over the
  // 1,364 folders of a tree four wide and five deep.
  in.trees = {Tree{"flat", in.root / "in" / "many"}, Tree{"five deep", in.root / "in" / "deep"}};
  std::vector<fs::path> deep_folders;
  std::vector<fs::path> level{fs::path()};
  for (int depth = 0; depth < 5; ++depth) {
    std::vector<fs::path> next;
    for (const auto& parent : level) {
      for (int k = 0; k < 4; ++k) next.push_back(parent / std::string("d").append(std::to_string(k)));
    }
    deep_folders.insert(deep_folders.end(), next.begin(), next.end());
    level = std::move(next);
  }
  std::mt19937 sizes(7);
  for (std::uint64_t i = 0; i < in.small_files; ++i) {
    const auto size = 1024 + sizes() % (63 * 1024 + 1);
    const std::string name = "f" + std::to_string(i) + ".bin";
    write_random(in.trees[0].path / ("d" + std::to_string(i % 100)) / name, size, static_cast<std::uint32_t>(i + 2));
    write_random(in.trees[1].path / deep_folders[i % deep_folders.size()] / name, size,
                 static_cast<std::uint32_t>(i + 2));
  }
  // The inputs reach the disk before any run, so their write-back competes
  // with none of the runs' own writes.
  ::sync();
  // Throwaway host and login keys for the temporary sshd of each route.
  in.ssh = in.root / "ssh";
  fs::create_directories(in.ssh);
  const Around here = [](const Step& step) { step(); };
  shell_in(here, "ssh-keygen -q -t ed25519 -N '' -f " + quote((in.ssh / "host_key").string()), 60s);
  shell_in(here, "ssh-keygen -q -t ed25519 -N '' -f " + quote((in.ssh / "login_key").string()), 60s);
  fs::copy_file(in.ssh / "login_key.pub", in.ssh / "authorized_keys");
  // sshd wants its privilege separation folder, which only its service makes.
  std::error_code made;
  fs::create_directories("/run/sshd", made);
  const int port = spare_port();

  if (routes.find("loopback") != std::string::npos) {
    const Route loopback{"loopback", nullptr, "127.0.0.1"};
    const Results r = run_route(loopback, in, port);
    print_route(loopback, in, r);
    std::fflush(stdout);
  }
  if (routes.find("veth") != std::string::npos) {
    if (::geteuid() != 0) {
      std::printf("== veth: skipped: the network namespaces need root\n");
    } else {
      const VethNamespaces links;
      if (!links.ready()) {
        std::printf("== veth: skipped: %s\n", links.error().c_str());
      } else {
        const Route veth{"veth", &links, VethNamespaces::addresses(VethNamespaces::End::b).ipv4};
        const Results r = run_route(veth, in, port);
        print_route(veth, in, r);
      }
    }
  }

  std::error_code ec;
  fs::remove_all(in.root, ec);
  return 0;
}
