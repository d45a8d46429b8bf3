// Transfers between two engine processes that are interrupted mid-way: the
// receiver or the sender killed and started again, the receiver stopped
// while the sender gives up its connection, the link between them taken
// down. Each time the transfer resumes under its session id and ends with
// the folder tree intact (b3sum), both databases storing it as completed,
// and the resumed connection carrying only what the receiver had not
// verified: the receiver's resume line names the verified bytes, and the
// timing line of the resumed payload counts exactly the rest.
//
// The sender's link is shaped to 200 Mbit/s so that the transfer is still
// running when the test interrupts it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.hpp"
#include "e2e_files.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::e2e::interruption {
namespace {

using namespace std::chrono_literals;
using End = VethNamespaces::End;
using tarnuvo::testing::run_command;
using tarnuvo::testing::shell_quote;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr int kSilentPeerLimit = 30;  // seconds

void put_random(const fs::path& path, std::size_t size, std::uint32_t seed) { put_file(path, seeded_bytes(size, seed)); }

// The number after `key=` in a log line; nothing without one.
std::optional<std::uint64_t> log_number(const std::string& line, std::string_view key) {
  const std::string marker = " " + std::string(key) + "=";
  const auto at = line.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::uint64_t value = 0;
  std::size_t i = at + marker.size();
  if (i >= line.size() || line[i] < '0' || line[i] > '9') return std::nullopt;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) value = value * 10 + static_cast<std::uint64_t>(line[i] - '0');
  return value;
}

// The log lines of `engine` holding `text`, oldest first.
std::vector<std::string> logs_with(const EngineProcess& engine, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : engine.lines()) {
    if (json_field(line, "event") != "log") continue;
    std::string log = json_field(line, "line");
    if (log.find(text) != std::string::npos) out.push_back(std::move(log));
  }
  return out;
}

class Interruption : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!links_.ready()) GTEST_SKIP() << links_.error();
    ::signal(SIGPIPE, SIG_IGN);
    for (const char* program : {"b3sum", "sqlite3", "find", "tc"}) {
      if (!tarnuvo::testing::have_program(program)) GTEST_SKIP() << program << " is not installed";
    }
    const auto shaped = links_.run_in(End::a, "tc qdisc add dev veth-a root tbf rate 200mbit burst 256kb latency 400ms");
    ASSERT_EQ(shaped.exit_code, 0) << shaped.output;

    make_tree();

    receiver_ = start(End::b, "b");
    ASSERT_TRUE(receiver_);
    sender_ = start(End::a, "a");
    ASSERT_TRUE(sender_);
  }

  // A tree whose large file is still on its way when the test interrupts.
  virtual void make_tree() {
    put_random(tree_ / "large.bin", 72 * kMiB + 4321, 7);
    put_random(tree_ / "nested" / "medium.bin", 6 * kMiB + 5, 11);
    put_random(tree_ / "nested" / "small.bin", 4096, 13);
    tarnuvo::testing::write_file(tree_ / "note.txt", "interrupted and resumed\n");
    total_ = 72 * kMiB + 4321 + 6 * kMiB + 5 + 4096 + 24;
  }

  void TearDown() override {
    for (auto* engine : {sender_.get(), receiver_.get(), first_.get()}) {
      if (!engine) continue;
      if (engine->pid() > 0) ::kill(engine->pid(), SIGCONT);
      if (HasFailure()) {
        for (const auto& line : engine->lines()) std::cerr << "  engine: " << line << "\n";
        std::cerr << "  engine stderr: " << engine->error_output() << "\n";
      }
      engine->stop();
    }
  }

  // Starts the host of one end on its own folders (the same each time).
  // Its sessions give a silent peer up after kSilentPeerLimit rather than
  // the engine's 120 s, so a stopped receiver or a cut link is noticed in a
  // fraction of the time; a live peer is never silent that long.
  std::unique_ptr<EngineProcess> start(End end, const std::string& name) {
    std::string error;
    EngineSetup setup{root_ / (name + "-support"), root_ / (name + "-received"), "", 900,
                      root_ / (name + "-" + std::to_string(++starts_) + ".stderr")};
    setup.io_limit_seconds = kSilentPeerLimit;
    auto engine = EngineProcess::start(links_, end, std::move(setup), error);
    EXPECT_TRUE(engine) << error;
    if (!engine) return nullptr;
    EXPECT_TRUE(engine->wait_ready(60s)) << engine->error_output();
    return engine;
  }

  std::string receiver_address() const {
    return std::string(VethNamespaces::addresses(End::b).ipv4) + ":" + std::to_string(receiver_->port());
  }

  void start_send() {
    ASSERT_TRUE(sender_->send_line("send\tinterrupted\tfolder\t" + receiver_->device_id() + "\t" +
                                   receiver_address() + "\t" + tree_.string()));
  }

  // Waits until the receiver shows at least `bytes` verified of the
  // transfer, which is not complete yet.
  bool receiver_verified(std::uint64_t bytes) {
    return receiver_->wait_until(
        [&](const std::vector<std::string>& lines) {
          for (const auto& line : lines) {
            if (json_field(line, "event") != "task" || json_field(line, "direction") != "receive") continue;
            const std::string verified = json_field(line, "verified");
            if (!verified.empty() && std::stoull(verified) >= bytes) return true;
          }
          return false;
        },
        90s);
  }

  // The status the engine's last line about a task of this direction shows.
  static std::string last_status(const EngineProcess& engine, std::string_view direction) {
    std::string status;
    for (const auto& line : engine.lines()) {
      if (json_field(line, "event") == "task" && json_field(line, "direction") == direction) {
        status = json_field(line, "status");
      }
    }
    return status;
  }

  bool shows(const EngineProcess& engine, std::string_view direction, std::string_view status,
             std::chrono::seconds limit) {
    return engine.wait_until(
        [&](const std::vector<std::string>& lines) {
          for (const auto& line : lines) {
            if (json_field(line, "event") == "task" && json_field(line, "direction") == direction &&
                json_field(line, "status") == status) {
              return true;
            }
          }
          return false;
        },
        limit);
  }

  // Waits (bounded) until the database of `support` stores exactly one
  // transfer, completed.
  static bool stored_completed(const fs::path& support) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      if (query_engine_database(support, "SELECT state FROM transfers") == "completed\n") return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  // What every run checks at its end: the send completed, the tree is
  // intact, both sides store the transfer completed, and the resumed
  // payload carried exactly the bytes the receiver had not verified.
  void expect_resumed_intact(const EngineProcess& receiver, const EngineProcess& sender) {
    EXPECT_TRUE(shows(sender, "send", "completed", 300s)) << last_status(sender, "send");
    EXPECT_FALSE(b3sum_listing(tree_).empty());
    EXPECT_EQ(b3sum_listing(root_ / "b-received" / "tree"), b3sum_listing(tree_));
    EXPECT_TRUE(stored_completed(root_ / "a-support")) << query_engine_database(root_ / "a-support", "SELECT state, error_code FROM transfers");
    EXPECT_TRUE(stored_completed(root_ / "b-support")) << query_engine_database(root_ / "b-support", "SELECT state, error_code FROM transfers");
    EXPECT_TRUE(shows(receiver, "receive", "completed", 60s)) << last_status(receiver, "receive");

    const auto accepted = logs_with(receiver, "RECV resume_accepted ");
    ASSERT_FALSE(accepted.empty());
    const auto verified = log_number(accepted.back(), "verified_bytes");
    ASSERT_TRUE(verified) << accepted.back();
    EXPECT_GT(*verified, 0u) << "nothing verified was kept: " << accepted.back();
    EXPECT_LT(*verified, total_);
    const auto timings = logs_with(receiver, "RECV timing ");
    ASSERT_FALSE(timings.empty());
    const auto carried = log_number(timings.back(), "payload_bytes");
    ASSERT_TRUE(carried) << timings.back();
    EXPECT_EQ(*carried, total_ - *verified) << timings.back();
  }

  VethNamespaces links_;
  tarnuvo::testing::TempDir root_dir_;
  fs::path root_ = root_dir_.path();
  fs::path tree_ = root_ / "outbox" / "tree";
  std::uint64_t total_ = 0;
  int starts_ = 0;
  std::unique_ptr<EngineProcess> receiver_;
  std::unique_ptr<EngineProcess> sender_;
  std::unique_ptr<EngineProcess> first_;  // the host that was killed, kept for its lines
};

TEST_F(Interruption, ReceiverKilledMidTransferResumesOnceStartedAgain) {
  start_send();
  ASSERT_TRUE(receiver_verified(16 * kMiB)) << last_status(*receiver_, "receive");
  const std::uint16_t port = receiver_->port();
  ASSERT_EQ(::kill(receiver_->pid(), SIGKILL), 0);
  receiver_->stop();
  first_ = std::move(receiver_);
  EXPECT_TRUE(shows(*sender_, "send", "retrying", 60s));

  receiver_ = start(End::b, "b");
  ASSERT_TRUE(receiver_);
  // The recorded port is bound again, where the sender looks for it.
  ASSERT_EQ(receiver_->port(), port);
  expect_resumed_intact(*receiver_, *sender_);
}

// Many small files, which the receiver makes durable in groups: killed
// twice while groups are on their way, at different points. At each kill
// every file stored as completed (so every answered one) stands whole and
// nothing under a final name is torn; the resumes end with the tree intact.
class InterruptedSmallFiles : public Interruption {
 protected:
  void make_tree() override {
    std::mt19937 sizes(5);
    for (std::uint32_t i = 0; i < 1200; ++i) {
      const std::size_t size = 1 + sizes() % 6000;
      put_random(tree_ / ("d" + std::to_string(i % 7)) / ("e" + std::to_string(i % 3)) / ("f" + std::to_string(i)),
                 size, i + 100);
      total_ += size;
    }
  }

  // At a kill: every file the receiver stored as completed (a file is
  // answered only after that) stands whole under its name, and nothing under
  // a final name is torn; only hidden part files may hold a part.
  void expect_recorded_files_whole() {
    const std::string recorded = query_engine_database(
        root_ / "b-support", "SELECT relative_path FROM transfer_files WHERE state = 'completed'");
    const std::string source = b3sum_listing(tree_);
    const std::string received = b3sum_listing(root_ / "b-received" / "tree");
    auto lines_of = [](const std::string& text) {
      std::vector<std::string> lines;
      for (std::size_t from = 0; from < text.size();) {
        const auto end = text.find('\n', from);
        lines.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
        from = end == std::string::npos ? text.size() : end + 1;
      }
      return lines;
    };
    const auto source_lines = lines_of(source);
    const std::set<std::string> whole(source_lines.begin(), source_lines.end());
    std::set<std::string> shown;
    for (const auto& line : lines_of(received)) {
      const auto slash = line.rfind('/');
      if (slash != std::string::npos && line.compare(slash + 1, 1, ".") == 0) continue;  // a part file
      EXPECT_TRUE(whole.contains(line)) << "torn under its final name: " << line;
      shown.insert(line.substr(line.find("  ./") + 4));
    }
    std::size_t checked = 0;
    for (std::string path : lines_of(recorded)) {
      if (path.empty()) continue;
      if (path.starts_with("tree/")) path = path.substr(5);
      EXPECT_TRUE(shown.contains(path)) << "stored as completed but missing: " << path;
      ++checked;
    }
    EXPECT_GT(checked, 0u) << "nothing was stored as completed before the kill";
  }
};

TEST_F(InterruptedSmallFiles, ReceiverKilledInsideGroupsLosesNoAnsweredFile) {
  // About five seconds on the link for the whole tree, so both kills land
  // mid-way; with the sanitized engines' restarts, their recovery and the
  // sender's back-off the test takes about two minutes.
  const auto slowed = links_.run_in(End::a, "tc qdisc change dev veth-a root tbf rate 6mbit burst 32kb latency 400ms");
  ASSERT_EQ(slowed.exit_code, 0) << slowed.output;
  start_send();
  for (const std::uint64_t at : {total_ / 4, total_ * 3 / 5}) {
    ASSERT_TRUE(receiver_verified(at)) << last_status(*receiver_, "receive");
    const std::uint16_t port = receiver_->port();
    const std::size_t seen = sender_->lines().size();
    ASSERT_EQ(::kill(receiver_->pid(), SIGKILL), 0);
    receiver_->stop();
    first_ = std::move(receiver_);
    // The sender gives the connection up (a line after the kill says so).
    ASSERT_TRUE(sender_->wait_until(
        [&](const std::vector<std::string>& lines) {
          for (std::size_t i = seen; i < lines.size(); ++i) {
            if (json_field(lines[i], "event") == "task" && json_field(lines[i], "direction") == "send" &&
                json_field(lines[i], "status") == "retrying")
              return true;
          }
          return false;
        },
        60s))
        << last_status(*sender_, "send");
    expect_recorded_files_whole();
    receiver_ = start(End::b, "b");
    ASSERT_TRUE(receiver_);
    ASSERT_EQ(receiver_->port(), port);
  }
  EXPECT_TRUE(shows(*sender_, "send", "completed", 300s)) << last_status(*sender_, "send");
  EXPECT_EQ(b3sum_listing(root_ / "b-received" / "tree"), b3sum_listing(tree_));
  EXPECT_TRUE(stored_completed(root_ / "a-support"));
  EXPECT_TRUE(stored_completed(root_ / "b-support"));
}

TEST_F(Interruption, SenderKilledMidTransferIsResumedAtItsStart) {
  start_send();
  ASSERT_TRUE(receiver_verified(16 * kMiB)) << last_status(*receiver_, "receive");
  ASSERT_EQ(::kill(sender_->pid(), SIGKILL), 0);
  sender_->stop();
  first_ = std::move(sender_);

  sender_ = start(End::a, "a");
  ASSERT_TRUE(sender_);
  // Started again, the engine knows the receiver's address once told.
  ASSERT_TRUE(sender_->send_line("peer\t" + receiver_->device_id() + "\t" + receiver_address()));
  expect_resumed_intact(*receiver_, *sender_);
}

// The receiver is stopped mid-transfer: the sender's writes stall until its
// connection's limit (a stalled write and then its close can take two of
// them), it gives the connection up and tries to resume. The
// receiver goes on only then, with its earlier session still holding the
// transfer; the resume waits for that session to end before it answers.
TEST_F(Interruption, StoppedReceiverWithItsEarlierSessionStillOpenIsResumed) {
  start_send();
  ASSERT_TRUE(receiver_verified(16 * kMiB)) << last_status(*receiver_, "receive");
  ASSERT_EQ(::kill(receiver_->pid(), SIGSTOP), 0);
  const bool gave_up = shows(*sender_, "send", "retrying", 400s);
  ASSERT_EQ(::kill(receiver_->pid(), SIGCONT), 0);
  ASSERT_TRUE(gave_up) << last_status(*sender_, "send");
  expect_resumed_intact(*receiver_, *sender_);
}

// The link goes down mid-transfer and stays down until the sender gives its
// connection up; the receiver never hears of it (nothing crosses the link),
// so its earlier session may still be waiting when the resume arrives.
TEST_F(Interruption, LinkCutMidTransferIsResumedOnceItIsBack) {
  start_send();
  ASSERT_TRUE(receiver_verified(16 * kMiB)) << last_status(*receiver_, "receive");
  const auto down = links_.run_in(End::a, "ip link set veth-a down");
  ASSERT_EQ(down.exit_code, 0) << down.output;
  const bool gave_up = shows(*sender_, "send", "retrying", 400s);
  const auto up = links_.run_in(End::a, "ip link set veth-a up");
  ASSERT_EQ(up.exit_code, 0) << up.output;
  ASSERT_TRUE(gave_up) << last_status(*sender_, "send");
  expect_resumed_intact(*receiver_, *sender_);
}

}  // namespace
}  // namespace tarnuvo::e2e::interruption
