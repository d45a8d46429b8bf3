// A stand-in for the application that the updater replaces. It reads
// `fake-app.conf` beside itself (lines `build=`, `mode=`, `health=`, `work=`).
//
// Without arguments it behaves by `mode`:
//   healthy  writes its pid to `fake-app.pid`, its build to the health file,
//            "ready" to standard output and to the FIFO `ready.fifo` when
//            there is one, then waits to be killed
//   hang     the same without the health report
//   exit     ends at once without a health report
// With the argument "main" it stands in for the main program: it reports its
// build as healthy, prints "ready", waits until its standard input closes
// (the user quits), then starts a waiting hand-off's updater the way the main
// program does (from the work folder, without arguments, detached), prints
// "updater <pid>" and ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> read_conf(const fs::path& path) {
  std::map<std::string, std::string> conf;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) conf[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return conf;
}

void write_health(const std::string& path, const std::string& build) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << build;
  }
  std::rename(temp.c_str(), path.c_str());
}

void write_pid_file(const fs::path& dir) {
  std::ofstream pid(dir / "fake-app.pid", std::ios::trunc);
  pid << ::getpid() << "\n";
}

void announce(const std::string& fifo) {
  std::printf("ready\n");
  std::fflush(stdout);
  struct stat st {};
  if (fifo.empty() || ::stat(fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const std::string line = std::to_string(::getpid()) + "\n";
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

int run_main_program(std::map<std::string, std::string>& conf) {
  write_health(conf["health"], conf["build"]);
  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  const fs::path work = conf["work"];
  if (!fs::exists(work / "handoff")) return 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    const std::string updater = (work / "tarnuvo-update").string();
    ::execl(updater.c_str(), updater.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::printf("updater %d\n", static_cast<int>(pid));
  std::fflush(stdout);
  return pid > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
  auto conf = read_conf(dir / "fake-app.conf");
  if (argc > 1 && std::string(argv[1]) == "main") return run_main_program(conf);
  const std::string mode = conf["mode"];
  if (mode == "exit") return 0;
  write_pid_file(dir);
  if (mode == "healthy") write_health(conf["health"], conf["build"]);
  announce(conf["ready"]);
  for (;;) ::pause();
}
