// A send to a receiving engine that runs as a process of its own: the
// end-to-end engine host, which starts the real engine, takes every offer
// and reports its transfers as JSON lines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "send_session_fixture.hpp"

namespace tarnuvo::send::testing {
namespace {

// The host process: its standard input stays open while it runs (the host
// ends when it closes), and its output is read line by line, each wait
// bounded. The host ends by itself after `--limit` seconds in any case.
class HostedReceiver {
 public:
  explicit HostedReceiver(std::vector<std::string> args) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    std::string program = TARNUVO_E2E_ENGINE_HOST;
    std::vector<char*> argv{program.data()};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], STDIN_FILENO);
      ::dup2(from_child[1], STDOUT_FILENO);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
  ~HostedReceiver() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      int status = 0;
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
    if (out_ >= 0) ::close(out_);
  }
  HostedReceiver(const HostedReceiver&) = delete;
  HostedReceiver& operator=(const HostedReceiver&) = delete;

  bool started() const { return pid_ > 0; }

  // The next line that contains every one of `parts`; the lines before it
  // are kept in `seen`.
  std::optional<std::string> line_with(std::initializer_list<std::string_view> parts,
                                       std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (;;) {
        const auto pos = buffer_.find('\n');
        if (pos == std::string::npos) break;
        std::string line = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 1);
        bool all = true;
        for (const auto part : parts) all = all && line.find(part) != std::string::npos;
        if (all) return line;
        seen.push_back(std::move(line));
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::vector<std::string> seen;

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// The text of a JSON field of a host line: a quoted string or a number.
std::string host_field(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  auto at = line.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  if (line[at] == '"') {
    const auto end = line.find('"', at + 1);
    return line.substr(at + 1, end - at - 1);
  }
  const auto end = line.find_first_of(",}", at);
  return line.substr(at, end - at);
}

class SendToSeparateProcess : public SendFixture {};

TEST_F(SendToSeparateProcess, FolderTreeArrivesWhole) {
  const fs::path host_support = dir_ / "host-support";
  const fs::path host_received = dir_ / "host-received";
  fs::create_directories(host_received);
  HostedReceiver host({"--support", host_support.string(), "--receive", host_received.string(), "--name",
                       "Separate receiver", "--limit", "120"});
  ASSERT_TRUE(host.started());
  const auto ready = host.line_with({"\"event\":\"ready\""}, 30s);
  ASSERT_TRUE(ready) << ::testing::PrintToString(host.seen);
  const std::string device_id = host_field(*ready, "device_id");
  const std::string port = host_field(*ready, "port");
  ASSERT_FALSE(device_id.empty());
  ASSERT_FALSE(port.empty());

  // Reached by its address, as a device entered by hand, and expected to
  // be the device the host announced.
  const std::string address = "127.0.0.1:" + port;
  const std::string key = state::fallback_device_key("manual", std::span(
      reinterpret_cast<const std::uint8_t*>(address.data()), address.size()));
  state::RouteEntry route;
  route.addresses = {*identity::SocketAddress::parse(address)};
  route.identity = state::RouteIdentity::discovery_id(device_id);
  context_->paired_devices.with([&](auto& routes) { routes.insert_or_assign(key, std::move(route)); });

  const fs::path tree = dir_ / "outbox" / "apart";
  write_bytes(tree / "empty.bin", 0, 1);
  write_bytes(tree / "big.bin", 4ull * 1024 * 1024 + 1, 2);
  write_bytes(tree / "sub" / "c.txt", 4000, 3);
  auto task = start("send-apart", folder_command(tree, key));
  const auto received = host.line_with({"\"direction\":\"receive\"", "\"status\":\"completed\""}, 90s);
  EXPECT_TRUE(received) << ::testing::PrintToString(host.seen);
  finish(task);

  const auto done = task_of("send-apart");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, state::TransferTaskStatus::completed) << done->error_code.value_or("");
  EXPECT_EQ(b3sum_tree(host_received / "apart"), b3sum_tree(tree));
  EXPECT_EQ(count_lines("SEND tls_authenticated transfer_id=send-apart peer_id=" + device_id), 1u);
  EXPECT_EQ(sender_sql("SELECT state FROM transfers"), "completed\n");
  EXPECT_TRUE(eventually([&] { return sqlite_of(host_support, "SELECT state FROM transfers") == "completed\n"; }));
}

}  // namespace
}  // namespace tarnuvo::send::testing
