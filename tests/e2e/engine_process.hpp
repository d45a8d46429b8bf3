#pragma once
// One engine host process (tarnuvo_e2e_engine) started inside one end of the
// test's network namespaces, or where its caller runs (the transfer
// benchmark, over loopback), with its JSON lines collected as they come.
// The process is always ended with the value: "quit" on its input, then a
// kill after a short wait.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarnuvo/testing/chain_namespaces.hpp"
#include "tarnuvo/testing/network_namespaces.hpp"

namespace tarnuvo::e2e {

namespace fs = std::filesystem;
using tarnuvo::testing::VethNamespaces;

struct EngineSetup {
  fs::path support;
  fs::path receive;
  std::string offers;  // "accept,reject,…"; empty accepts every offer
  int limit_seconds = 120;  // 1 to 3600
  fs::path error_output;    // the host's standard error goes here (inherited when empty)
  bool bridge_decisions = false;  // offers answered through the bridge's function
  int io_limit_seconds = 0;       // outgoing sessions' I/O limit, 1 to 120; 0: the engine's 120 s
  // The limits on open files the host starts with; 0: the caller's.
  std::uint64_t open_files_soft = 0;
  std::uint64_t open_files_hard = 0;
};

// The value of `"key":"…"` or `"key":N` in one of the host's lines; empty
// when the key is absent. Only what the host writes is understood.
std::string json_field(const std::string& line, std::string_view key);

class EngineProcess {
 public:
  // Starts the host inside `end`'s namespace; `error` tells why not.
  static std::unique_ptr<EngineProcess> start(const VethNamespaces& links, VethNamespaces::End end,
                                              EngineSetup setup, std::string& error);
  // Starts the host inside one node of a chain of namespaces.
  static std::unique_ptr<EngineProcess> start(const tarnuvo::testing::ChainNamespaces& chain,
                                              tarnuvo::testing::ChainNamespaces::Node node, EngineSetup setup,
                                              std::string& error);
  // Starts the host in the caller's own network namespace.
  static std::unique_ptr<EngineProcess> start(EngineSetup setup, std::string& error);
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Waits for the ready line (at most `limit`); false on a start failure.
  bool wait_ready(std::chrono::seconds limit);
  const std::string& device_id() const { return device_id_; }
  std::uint16_t port() const { return port_; }
  // The host's process id; -1 once it was stopped.
  pid_t pid() const { return pid_; }

  std::vector<std::string> lines() const;
  // The first line (from the start) that `match` accepts, waiting at most
  // `limit` for it.
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds limit) const;
  // A log line holding `text`.
  std::optional<std::string> wait_for_log(std::string_view text, std::chrono::milliseconds limit) const;
  // The task line with this status (any task when `transfer` is empty).
  std::optional<std::string> wait_for_task(std::string_view status, std::chrono::milliseconds limit) const;
  std::size_t count_logs(std::string_view text) const;
  // Waits at most `limit` until `done` holds for all lines so far (it runs
  // under the line lock: it must not call back into this value).
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                  std::chrono::milliseconds limit) const;
  // Waits at most `limit` until at least `count` log lines hold `text`.
  bool wait_for_logs(std::string_view text, std::size_t count, std::chrono::milliseconds limit) const;
  // The first line of `event` at or after line `from`, waiting at most `limit`.
  std::optional<std::string> next_event(std::size_t from, std::string_view event,
                                        std::chrono::milliseconds limit) const;
  // The task line that ended transfer `id` (completed, failed or cancelled),
  // waiting at most `limit`.
  std::optional<std::string> wait_for_task_end(std::string_view id, std::chrono::milliseconds limit) const;

  // Writes one line to the host's standard input.
  bool send_line(const std::string& line);
  // Writes `line` and waits at most `limit` for the host's answer line of
  // `event`: the answer's error field (empty on success), or "not sent" /
  // "no answer". `text`, when given, takes the answer's text field.
  std::string command(const std::string& line, std::string_view event, std::string* text = nullptr,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The host's standard error, for failure messages.
  std::string error_output() const;
  // Ends the host: "quit", then a kill after 5 s. Safe to call twice.
  void stop();

 private:
  EngineProcess() = default;
  // Forks the host through `around`, which calls the step it is given on the
  // forking thread (inside a namespace it entered, for one).
  using ForkStep = std::function<void()>;
  static std::unique_ptr<EngineProcess> launch(EngineSetup setup, std::string& error,
                                               const std::function<void(const ForkStep&)>& around);
  void read_lines(int fd);

  pid_t pid_ = -1;
  int input_ = -1;
  fs::path stderr_path_;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  std::string device_id_;
  std::uint16_t port_ = 0;
};

// The path of the host program this test build made.
fs::path engine_host_program();

}  // namespace tarnuvo::e2e
