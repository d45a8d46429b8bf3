#pragma once
// Shared pieces of the updater's tests: a clock whose sleeps pass at once,
// the build tree's release key, signing of test releases, and child
// processes with pipes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/updater/manifest.hpp"

namespace tarnuvo::updater::testing {

namespace fs = std::filesystem;

// Every sleep ends at once and moves the clock to its deadline, so a
// 60-second bound passes in as many polls as it would take, without waiting.
// `on_sleep` runs before each sleep.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)));
  SteadyTime steady_now() const override;
  WallTime wall_now() const override;
  void sleep_until(SteadyTime deadline) const override;

  std::function<void(int sleeps)> on_sleep;
  int sleeps() const;
  std::chrono::nanoseconds elapsed() const;

 private:
  mutable std::mutex mutex_;
  SteadyTime start_;
  mutable SteadyTime now_;
  WallTime wall_start_;
  mutable int sleeps_ = 0;
};

// The key pair that the test updater trusts, made for this build tree.
struct TestKey {
  fs::path pem;          // PKCS#8 version 1, as openssl writes it
  fs::path v2_der;       // version 2, written by openssl asn1parse -genconf
  Bytes32 public_key{};
};
const TestKey& test_key();
const SigningKey& test_signing_key();

// A manifest that the test updater accepts for `package` and `build`.
UpdateManifest release_manifest(const fs::path& package, std::uint64_t build);
// Signs and writes `package.manifest` beside the package.
void write_signed_manifest(const fs::path& package, const UpdateManifest& manifest);

struct Run {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs a program directly (no shell) and collects both output streams.
Run run_program(const std::vector<std::string>& argv, const fs::path& cwd = {});

// A child with pipes to its standard input and output.
struct Child {
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  pid_t pid = -1;
  int input = -1;   // write end of its standard input, or -1
  int output = -1;  // read end of its standard output
  std::string read_line();  // blocks until a whole line arrives
  void close_input();
  int wait();  // reaps; the exit code, or 128 + signal
  ~Child();
};
Child start_child(const std::vector<std::string>& argv, bool pipe_input = false);

// Reads one line from a FIFO, waiting at most `timeout` for a writer.
std::optional<std::string> read_fifo_line(const fs::path& fifo, std::chrono::seconds timeout);

// Waits at most `timeout` for any process (not only a child) to end.
bool wait_gone(pid_t pid, std::chrono::seconds timeout);

// True while `pid` names a process that has not ended.
bool process_alive(pid_t pid);
// Kills the process whose id the file holds, if any.
void kill_pid_file(const fs::path& file);

std::string read_text(const fs::path& path);
void write_text(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644));
// The lines of `apply.log` without their time prefix.
std::vector<std::string> log_messages(const fs::path& log);

}  // namespace tarnuvo::updater::testing
