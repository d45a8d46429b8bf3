// What the transfer details page is given by two engine processes, each
// watching its side's details as the page does: a pause by the other side
// brings the queue item's rate (and with it the time left) to 0 within the
// stall bound on both ends, and it comes back when bytes move again; a
// cancel ends both sides' details with the item left where it stopped; on a
// fast receive of one file the queue item and the task tell the same
// progress within one detail publication.
//
// The sender's link is shaped to 50 Mbit/s for the pauses (the transfer is
// still running when they come); the fast receive runs on the bare link.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e_files.hpp"
#include "engine_process.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/transport/progress.hpp"

namespace tarnuvo::e2e::details {
namespace {

using namespace std::chrono_literals;
using End = VethNamespaces::End;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::uint64_t number_field(const std::string& line, std::string_view key) {
  const std::string text = json_field(line, key);
  return text.empty() ? 0 : std::stoull(text);
}

bool is_event(const std::string& line, std::string_view event, std::string_view id) {
  return json_field(line, "event") == event && json_field(line, "transfer_id") == id;
}

// How long a side may take to show a stall: the bound, one check, and room
// for the bytes in flight when the other side stopped and for a loaded
// machine.
constexpr auto kStallShown =
    std::chrono::duration_cast<std::chrono::milliseconds>(state::kTransferStallBound + state::kTransferStallCheck) + 8s;

class DetailsBetweenEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!links_.ready()) GTEST_SKIP() << links_.error();
    ::signal(SIGPIPE, SIG_IGN);
    if (!tarnuvo::testing::have_program("tc")) GTEST_SKIP() << "tc is not installed";
    receiver_ = start(End::b, "b");
    ASSERT_TRUE(receiver_);
    sender_ = start(End::a, "a");
    ASSERT_TRUE(sender_);
  }

  void TearDown() override {
    for (auto* engine : {sender_.get(), receiver_.get()}) {
      if (!engine) continue;
      if (HasFailure()) {
        for (const auto& line : engine->lines()) std::cerr << "  engine: " << line.substr(0, 400) << "\n";
        std::cerr << "  engine stderr: " << engine->error_output() << "\n";
      }
      engine->stop();
    }
  }

  void shape() {
    const auto shaped = links_.run_in(End::a, "tc qdisc add dev veth-a root tbf rate 50mbit burst 256kb latency 400ms");
    ASSERT_EQ(shaped.exit_code, 0) << shaped.output;
  }

  std::unique_ptr<EngineProcess> start(End end, const std::string& name) {
    std::string error;
    EngineSetup setup{root_ / (name + "-support"), root_ / (name + "-received"), "", 600, root_ / (name + ".stderr")};
    auto engine = EngineProcess::start(links_, end, std::move(setup), error);
    EXPECT_TRUE(engine) << error;
    if (!engine) return nullptr;
    EXPECT_TRUE(engine->wait_ready(60s)) << engine->error_output();
    return engine;
  }

  // Sends one file and watches both sides' details; answers the receiver's
  // transfer id once both sides show the item moving.
  std::string send_watched(const std::string& id, const fs::path& file) {
    const std::string address =
        std::string(VethNamespaces::addresses(End::b).ipv4) + ":" + std::to_string(receiver_->port());
    EXPECT_TRUE(sender_->send_line("send\t" + id + "\tfiles\t" + receiver_->device_id() + "\t" + address + "\t" +
                                   file.string()));
    EXPECT_TRUE(sender_->send_line("watch\t" + id));
    const auto receiving = receiver_->wait_for(
        [&](const std::string& line) {
          return json_field(line, "event") == "task" && json_field(line, "direction") == "receive" &&
                 json_field(line, "path") == file.filename().string();
        },
        90s);
    if (!receiving) return {};
    const std::string receive_id = json_field(*receiving, "transfer_id");
    EXPECT_TRUE(receiver_->send_line("watch\t" + receive_id));
    return receive_id;
  }

  // The first details line of `id` from line `from` on that `match` accepts,
  // waiting at most `limit`.
  static std::optional<std::string> details(const EngineProcess& engine, const std::string& id, std::size_t from,
                                            const std::function<bool(const std::string&)>& match,
                                            std::chrono::milliseconds limit) {
    std::optional<std::string> found;
    engine.wait_until(
        [&](const std::vector<std::string>& lines) {
          for (std::size_t i = from; i < lines.size() && !found; ++i) {
            if (is_event(lines[i], "details", id) && match(lines[i])) found = lines[i];
          }
          return found.has_value();
        },
        limit);
    return found;
  }

  static bool moving(const std::string& line) {
    return json_field(line, "item_status") == "transferring" && number_field(line, "item_rate") > 0;
  }
  static bool still(const std::string& line) {
    return json_field(line, "item_status") == "transferring" && number_field(line, "item_rate") == 0;
  }

  std::string control(EngineProcess& engine, const std::string& id, const std::string& action) {
    return engine.command("control\t" + id + "\t" + action, "control");
  }

  VethNamespaces links_;
  tarnuvo::testing::TempDir dir_;
  fs::path root_ = dir_.path();
  std::unique_ptr<EngineProcess> receiver_;
  std::unique_ptr<EngineProcess> sender_;
};

// Each side pauses in turn while the other watches: the watching side's
// queue item keeps its status and reads a rate of 0 within the stall bound
// (so the row shows neither rate nor time left), and a rate again once the
// pause ends. Then the sender cancels: both sides' details end, the last
// one showing the item where it stopped.
TEST_F(DetailsBetweenEngines, APauseByTheOtherSideBringsTheQueueRateDownOnBothEndsAndACancelEndsTheDetails) {
  shape();
  const fs::path file = root_ / "large.bin";
  put_file(file, seeded_bytes(160 * kMiB, 41));
  const std::string send_id = "paused-on-both-ends";
  const std::string receive_id = send_watched(send_id, file);
  ASSERT_FALSE(receive_id.empty());
  ASSERT_TRUE(details(*sender_, send_id, 0, moving, 90s)) << "the sender's item never showed a rate";
  ASSERT_TRUE(details(*receiver_, receive_id, 0, moving, 90s)) << "the receiver's item never showed a rate";

  struct Round {
    const char* name;
    EngineProcess* pausing;
    std::string pausing_id;
    EngineProcess* watching;
    std::string watching_id;
  };
  for (const Round& round : {Round{"the sender pauses", sender_.get(), send_id, receiver_.get(), receive_id},
                             Round{"the receiver pauses", receiver_.get(), receive_id, sender_.get(), send_id}}) {
    SCOPED_TRACE(round.name);
    const std::size_t from = round.watching->lines().size();
    ASSERT_EQ(control(*round.pausing, round.pausing_id, "pause"), "");
    const auto paused_at = std::chrono::steady_clock::now();
    const auto stopped = details(*round.watching, round.watching_id, from, still, kStallShown);
    ASSERT_TRUE(stopped) << "the watching side's item kept its rate";
    EXPECT_LT(std::chrono::steady_clock::now() - paused_at, kStallShown);
    // Nothing moved meanwhile, yet the details kept coming: the watching
    // side's details are published while no byte moves.
    const std::size_t resumed_from = round.watching->lines().size();
    ASSERT_EQ(control(*round.pausing, round.pausing_id, "resume"), "");
    ASSERT_TRUE(details(*round.watching, round.watching_id, resumed_from, moving, 60s))
        << "the rate did not come back";
  }

  ASSERT_EQ(control(*sender_, send_id, "cancel"), "");
  for (auto [engine, id] : {std::pair{sender_.get(), send_id}, std::pair{receiver_.get(), receive_id}}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(engine->wait_for([&](const std::string& line) { return is_event(line, "details_end", id); }, 60s))
        << "the details did not end";
    // The last snapshot shows the one item still counted as moving, short of
    // its size: the page reads it with the task's end.
    std::optional<std::string> last;
    for (const auto& line : engine->lines()) {
      if (is_event(line, "details", id)) last = line;
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(number_field(*last, "completed"), 0u);
    EXPECT_EQ(json_field(*last, "item_status"), "transferring");
    EXPECT_LT(number_field(*last, "item_done"), number_field(*last, "item_total"));
    const auto ended = engine->wait_for_task_end(id, 60s);
    ASSERT_TRUE(ended);
    EXPECT_NE(json_field(*ended, "status"), "completed");
  }
  EXPECT_EQ(json_field(*sender_->wait_for_task_end(send_id, 1s), "status"), "cancelled");
}

// A fast receive of one file on the bare link: every details snapshot the
// receiver's page is given reads, for its one item, the bytes its task read
// at most one detail publication (and one dashboard publication, and the
// host's look at the dashboard) before or after, and never goes back.
TEST_F(DetailsBetweenEngines, OnAFastReceiveTheItemAndTheTaskAgreeWithinOneDetailPublication) {
  const fs::path file = root_ / "fast.bin";
  put_file(file, seeded_bytes(192 * kMiB, 43));
  const std::string receive_id = send_watched("fast", file);
  ASSERT_FALSE(receive_id.empty());
  const auto ended = receiver_->wait_for_task_end(receive_id, 180s);
  ASSERT_TRUE(ended);
  ASSERT_EQ(json_field(*ended, "status"), "completed");
  ASSERT_TRUE(receiver_->wait_for([&](const std::string& line) { return is_event(line, "details_end", receive_id); },
                                  30s));

  struct Shown {
    std::int64_t ms;
    std::uint64_t bytes;
  };
  std::vector<Shown> task;
  std::vector<Shown> item;
  for (const auto& line : receiver_->lines()) {
    const auto ms = static_cast<std::int64_t>(number_field(line, "ms"));
    if (json_field(line, "event") == "task" && json_field(line, "transfer_id") == receive_id) {
      task.push_back({ms, number_field(line, "transferred")});
    } else if (is_event(line, "details", receive_id) && json_field(line, "item_status") == "transferring") {
      item.push_back({ms, number_field(line, "item_done")});
    }
  }
  ASSERT_GE(task.size(), 3u);
  ASSERT_GE(item.size(), 2u);
  // What the task showed at `ms`: the last task line written by then.
  const auto task_at = [&](std::int64_t ms) {
    std::uint64_t shown = 0;
    for (const Shown& s : task) {
      if (s.ms <= ms) shown = s.bytes;
    }
    return shown;
  };
  // One detail and one dashboard publication, and room for the host's look
  // at the dashboard on a loaded machine.
  const std::int64_t window = std::chrono::milliseconds(transport::kDetailProgressInterval).count() +
                              std::chrono::milliseconds(transport::kDashboardProgressInterval).count() + 500;
  for (const Shown& s : item) {
    SCOPED_TRACE(s.ms);
    EXPECT_GE(s.bytes, task_at(s.ms - window));
    EXPECT_LE(s.bytes, task_at(s.ms + window));
  }
  for (std::size_t i = 1; i < item.size(); ++i) EXPECT_GE(item[i].bytes, item[i - 1].bytes) << i;
}

}  // namespace
}  // namespace tarnuvo::e2e::details
