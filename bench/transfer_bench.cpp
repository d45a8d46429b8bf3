// Engine to engine over loopback against the usual tools over ssh, on the
// same inputs in one run: two engine host processes (tarnuvo_e2e_engine)
// send to each other, and a temporary sshd on a spare port (a throwaway host
// key, key login) serves sftp, tar over ssh and rsync. Prints each time and
// each ratio, and the engine's idle resident memory.
//
//   TARNUVO_BENCH_TRANSFER_MIB   size of the single file (default 2048)
//   TARNUVO_BENCH_SMALL_FILES    number of small files, 1 to 64 KiB (default 10000)
//
// Not a Google Benchmark: each comparison runs once (the tools are whole
// programs). Run it from the Release tree; the sanitizer tree's engine is
// several times slower and larger. Needs sshd, ssh, sftp, rsync and tar.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnuvo::e2e::EngineProcess;
using tarnuvo::e2e::EngineSetup;
using tarnuvo::e2e::json_field;
using Clock = std::chrono::steady_clock;

std::string quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The seconds a shell command takes; negative when it fails.
double timed(const std::string& command) {
  const auto start = Clock::now();
  const int code = shell(command);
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

void ratio(const char* what, double engine, double other) {
  if (engine <= 0 || other <= 0) {
    std::printf("%-44s not measured\n", what);
    return;
  }
  std::printf("%-44s %.2f\n", what, other / engine);
}

}  // namespace

int main() {
  const std::uint64_t mib = env_number("TARNUVO_BENCH_TRANSFER_MIB", 2048);
  const std::uint64_t small_files = env_number("TARNUVO_BENCH_SMALL_FILES", 10000);
  for (const char* program : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/sftp", "/usr/bin/rsync", "/usr/bin/ssh-keygen"}) {
    if (!fs::exists(program)) {
      std::cerr << program << " is missing (scripts/setup installs it)\n";
      return 2;
    }
  }
  char pattern[] = "/tmp/tarnuvo-transfer-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 2;
  const fs::path root = pattern;

  // The inputs.
  const fs::path big = root / "in" / "big.bin";
  write_random(big, mib * 1024 * 1024, 1);
  const fs::path many = root / "in" / "many";
  std::mt19937 sizes(7);
  for (std::uint64_t i = 0; i < small_files; ++i) {
    const auto size = 1024 + sizes() % (63 * 1024 + 1);
    write_random(many / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".bin"), size,
                 static_cast<std::uint32_t>(i + 2));
  }

  // The temporary sshd: throwaway host and login keys, loopback only.
  const int port = spare_port();
  const fs::path ssh = root / "ssh";
  fs::create_directories(ssh);
  shell("ssh-keygen -q -t ed25519 -N '' -f " + quote((ssh / "host_key").string()));
  shell("ssh-keygen -q -t ed25519 -N '' -f " + quote((ssh / "login_key").string()));
  fs::copy_file(ssh / "login_key.pub", ssh / "authorized_keys");
  std::ofstream(ssh / "sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << (ssh / "host_key").string()
                                     << "\nAuthorizedKeysFile " << (ssh / "authorized_keys").string()
                                     << "\nPidFile " << (ssh / "sshd.pid").string()
                                     << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                                        "PermitRootLogin prohibit-password\nStrictModes no\n"
                                        "Ciphers aes128-gcm@openssh.com\nSubsystem sftp internal-sftp\n";
  // sshd wants its privilege separation folder, which only its service makes.
  std::error_code made;
  fs::create_directories("/run/sshd", made);
  const bool sshd_started =
      shell("/usr/sbin/sshd -f " + quote((ssh / "sshd_config").string()) + " -E " + quote((ssh / "sshd.log").string())) == 0;
  if (!sshd_started) std::cerr << "sshd did not start; see " << (ssh / "sshd.log") << "\n";
  const std::string ssh_options = "-p " + std::to_string(port) + " -i " + quote((ssh / "login_key").string()) +
                                  " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
                                  " -o LogLevel=ERROR -c aes128-gcm@openssh.com";
  const char* user = std::getenv("USER") ? std::getenv("USER") : "root";
  const std::string login = std::string(user) + "@127.0.0.1";
  bool ssh_ready = false;
  for (int i = 0; sshd_started && i < 50 && !ssh_ready; ++i) {
    ssh_ready = shell("ssh " + ssh_options + " " + login + " true") == 0;
    if (!ssh_ready) std::this_thread::sleep_for(100ms);
  }
  if (sshd_started && !ssh_ready) std::cerr << "sshd does not take the login key; see " << (ssh / "sshd.log") << "\n";

  // The engines.
  double engine_big = -1, engine_many = -1;
  std::uint64_t idle_kib = 0;
  std::vector<std::string> timing_lines;
  {
    std::string error;
    auto receiver = EngineProcess::start(EngineSetup{root / "b-support", root / "b-received", "", 3600, root / "b.stderr"}, error);
    auto sender = receiver ? EngineProcess::start(EngineSetup{root / "a-support", root / "a-received", "", 3600, root / "a.stderr"}, error) : nullptr;
    if (!receiver || !sender || !receiver->wait_ready(60s) || !sender->wait_ready(60s)) {
      std::cerr << "an engine host did not start: " << error << (receiver ? receiver->error_output() : "") << "\n";
    } else {
      std::this_thread::sleep_for(3s);
      idle_kib = resident_kib(receiver->pid());
      const std::string peer = receiver->device_id() + "\t127.0.0.1:" + std::to_string(receiver->port());
      const auto run = [&](const std::string& id, const std::string& kind, const fs::path& path) {
        const auto start = Clock::now();
        sender->send_line("send\t" + id + "\t" + kind + "\t" + peer + "\t" + path.string());
        const auto ended = sender->wait_for(
            [&](const std::string& l) {
              const auto status = json_field(l, "status");
              return (json_field(l, "event") == "send_refused") ||
                     (json_field(l, "transfer_id") == id && (status == "completed" || status == "failed"));
            },
            3600s);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ended || json_field(*ended, "status") != "completed") {
          std::cerr << id << " did not complete: " << ended.value_or("(no end)") << "\n";
          return -1.0;
        }
        return seconds;
      };
      if (mib > 0) engine_big = run("bench-big", "files", big);
      if (small_files > 0) engine_many = run("bench-many", "folder", many);
      // Where each side's time went, as the engines log it.
      for (const auto* engine : {sender.get(), receiver.get()}) {
        const std::size_t runs = (engine_big > 0 ? 1 : 0) + (engine_many > 0 ? 1 : 0);
        (void)engine->wait_for_logs(" timing ", runs, 5s);
        for (const auto& line : engine->lines()) {
          const auto text = json_field(line, "line");
          if (text.find(" timing ") != std::string::npos) timing_lines.push_back(text);
        }
      }
    }
  }

  double sftp_big = -1, tar_many = -1, rsync_many = -1;
  if (ssh_ready) {
    std::ofstream(ssh / "batch") << "put " << big.string() << " " << (root / "sftp-big.bin").string() << "\n";
    sftp_big = timed("sftp -q -b " + quote((ssh / "batch").string()) + " -P " + std::to_string(port) + " -i " +
                     quote((ssh / "login_key").string()) +
                     " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR"
                     " -c aes128-gcm@openssh.com " + login + " >/dev/null");
    fs::create_directories(root / "tar-many");
    tar_many = timed("tar cf - -C " + quote(many.string()) + " . | ssh " + ssh_options + " " + login + " " +
                     quote("tar xf - -C " + quote((root / "tar-many").string())));
    rsync_many = timed("rsync -a -e " + quote("ssh " + ssh_options) + " " + quote(many.string() + "/") + " " + login +
                       ":" + quote((root / "rsync-many").string() + "/"));
  }
  if (sshd_started) shell("kill $(cat " + quote((ssh / "sshd.pid").string()) + ") 2>/dev/null");

  const double big_mib = static_cast<double>(mib);
  std::printf("one file of %llu MiB\n", static_cast<unsigned long long>(mib));
  if (engine_big > 0) std::printf("  engine to engine  %8.2f s  %8.1f MiB/s\n", engine_big, big_mib / engine_big);
  if (sftp_big > 0) std::printf("  sftp aes128-gcm   %8.2f s  %8.1f MiB/s\n", sftp_big, big_mib / sftp_big);
  ratio("  engine throughput / sftp (goal >= 1.5)", engine_big, sftp_big);
  std::printf("%llu small files of 1 to 64 KiB\n", static_cast<unsigned long long>(small_files));
  const double files = static_cast<double>(small_files);
  if (engine_many > 0) std::printf("  engine to engine  %8.2f s  %8.0f files/s\n", engine_many, files / engine_many);
  if (tar_many > 0) std::printf("  tar over ssh      %8.2f s  %8.0f files/s\n", tar_many, files / tar_many);
  if (rsync_many > 0) std::printf("  rsync -a          %8.2f s  %8.0f files/s\n", rsync_many, files / rsync_many);
  ratio("  engine files/s / tar over ssh (goal >= 1)", engine_many, tar_many);
  ratio("  engine files/s / rsync -a", engine_many, rsync_many);
  for (const auto& line : timing_lines) std::printf("  %s\n", line.c_str());
  std::printf("engine idle resident memory: %llu KiB\n", static_cast<unsigned long long>(idle_kib));
  std::printf("not measured here: a transfer cut at 50 %% and resumed\n");

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
