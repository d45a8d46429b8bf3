// What two engine processes show of their transfers matches what happened:
// a sender's pause (which the wire does not carry) brings the receiver's
// live rate to 0 within the stall bound; a cancel by either side leaves no
// part file; a resend that finds most files present measures only what
// crossed the link, and counts files, not folders; a special file inside a
// sent folder is named in the failure's detail.
//
// The sender's link is shaped to 50 Mbit/s: transfers are still running
// when the test pauses or cancels them, and the link's speed is the bound
// every measured rate must stay under.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "engine_process.hpp"
#include "e2e_files.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::e2e::truthful {
namespace {

using namespace std::chrono_literals;
using End = VethNamespaces::End;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kLinkBytesPerSecond = 50'000'000 / 8;

std::uint64_t number_field(const std::string& line, std::string_view key) {
  const std::string text = json_field(line, key);
  return text.empty() ? 0 : std::stoull(text);
}

// Hidden part files anywhere below `folder`.
std::vector<std::string> part_files_below(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() == ".part") out.push_back(it->path().string());
  }
  return out;
}

class TruthfulTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!links_.ready()) GTEST_SKIP() << links_.error();
    ::signal(SIGPIPE, SIG_IGN);
    for (const char* program : {"tc"}) {
      if (!tarnuvo::testing::have_program(program)) GTEST_SKIP() << program << " is not installed";
    }
    const auto shaped = links_.run_in(End::a, "tc qdisc add dev veth-a root tbf rate 50mbit burst 256kb latency 400ms");
    ASSERT_EQ(shaped.exit_code, 0) << shaped.output;
    receiver_ = start(End::b, "b");
    ASSERT_TRUE(receiver_);
    sender_ = start(End::a, "a");
    ASSERT_TRUE(sender_);
  }

  void TearDown() override {
    for (auto* engine : {sender_.get(), receiver_.get()}) {
      if (!engine) continue;
      if (HasFailure()) {
        for (const auto& line : engine->lines()) std::cerr << "  engine: " << line.substr(0, 600) << "\n";
        std::cerr << "  engine stderr: " << engine->error_output() << "\n";
      }
      engine->stop();
    }
  }

  std::unique_ptr<EngineProcess> start(End end, const std::string& name) {
    std::string error;
    EngineSetup setup{root_ / (name + "-support"), root_ / (name + "-received"), "", 600,
                      root_ / (name + ".stderr")};
    auto engine = EngineProcess::start(links_, end, std::move(setup), error);
    EXPECT_TRUE(engine) << error;
    if (!engine) return nullptr;
    EXPECT_TRUE(engine->wait_ready(60s)) << engine->error_output();
    return engine;
  }

  void send(const std::string& id, const fs::path& path, const char* kind = "folder") {
    const std::string address =
        std::string(VethNamespaces::addresses(End::b).ipv4) + ":" + std::to_string(receiver_->port());
    ASSERT_TRUE(sender_->send_line("send\t" + id + "\t" + kind + "\t" + receiver_->device_id() + "\t" + address +
                                   "\t" + path.string()));
  }

  // The receiver's newest task line (from line `from` on) matching `match`,
  // waiting at most `limit`.
  std::optional<std::string> receiver_task(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds limit, std::size_t from = 0) {
    std::optional<std::string> found;
    receiver_->wait_until(
        [&](const std::vector<std::string>& lines) {
          for (std::size_t i = from; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            if (json_field(line, "event") == "task" && json_field(line, "direction") == "receive" && match(line)) {
              found = line;
            }
          }
          return found.has_value();
        },
        limit);
    return found;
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

// The sender pauses: nothing on the wire says so, yet the receiver's live
// rate reads 0 within the stall bound (its status stays transferring).
// Then either side cancels, and no part file stays in the receive folder.
TEST_F(TruthfulTransfers, APauseStopsTheReceiversRateAndACancelLeavesNoPartFile) {
  struct Case {
    const char* id;
    bool receiver_cancels;
  };
  int round = 0;
  for (const Case& c : {Case{"paused-then-cancelled-by-sender", false}, Case{"cancelled-by-receiver", true}}) {
    SCOPED_TRACE(c.id);
    const fs::path file = root_ / ("large-" + std::to_string(++round) + ".bin");
    put_file(file, seeded_bytes(96 * kMiB, 17 + round));
    send(c.id, file, "files");
    // Running, with a live rate.
    const auto running = receiver_task(
        [&](const std::string& line) {
          return json_field(line, "status") == "transferring" && number_field(line, "verified") >= 8 * kMiB &&
                 number_field(line, "rate") > 0 && json_field(line, "path") == file.filename().string();
        },
        90s);
    ASSERT_TRUE(running);
    const std::string receive_id = json_field(*running, "transfer_id");
    ASSERT_TRUE(part_files_below(root_ / "b-received").size() == 1u);

    if (!c.receiver_cancels) {
      const std::size_t from = receiver_->lines().size();
      ASSERT_EQ(control(*sender_, c.id, "pause"), "");
      const auto paused_at = std::chrono::steady_clock::now();
      const auto still = receiver_task(
          [&](const std::string& line) {
            return json_field(line, "transfer_id") == receive_id && json_field(line, "status") == "transferring" &&
                   number_field(line, "rate") == 0 && number_field(line, "verified") >= 8 * kMiB;
          },
          std::chrono::duration_cast<std::chrono::milliseconds>(state::kTransferStallBound +
                                                                state::kTransferStallCheck) +
              8s,
          from);
      ASSERT_TRUE(still) << "the receiver's rate did not fall to 0";
      // The bytes in flight when the sender paused land first; the bound
      // counts from the last of them.
      EXPECT_LT(std::chrono::steady_clock::now() - paused_at,
                state::kTransferStallBound + state::kTransferStallCheck + 8s);
      ASSERT_EQ(control(*sender_, c.id, "cancel"), "");
    } else {
      ASSERT_EQ(control(*receiver_, receive_id, "cancel"), "");
    }
    const auto ended = receiver_->wait_for_task_end(receive_id, 60s);
    ASSERT_TRUE(ended);
    EXPECT_NE(json_field(*ended, "status"), "completed");
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = part_files_below(root_ / "b-received").empty();
      if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << ::testing::PrintToString(part_files_below(root_ / "b-received"));
    ASSERT_TRUE(sender_->wait_for_task_end(c.id, 60s));
  }
}

// A folder of 24 files in 6 folders goes over once; then two of its files
// change and it goes again. The receiver finds 22 present and renames the 2
// that conflict: its rates count only the bytes that crossed the link, and
// both its tasks count 24 files.
TEST_F(TruthfulTransfers, AResendMeasuresOnlyWhatCrossedTheLinkAndCountsFiles) {
  const fs::path tree = root_ / "Projekt-Daten";
  for (int i = 0; i < 24; ++i) {
    put_file(tree / ("dir-" + std::to_string(i % 6)) / ("file-" + std::to_string(i) + ".bin"),
             seeded_bytes(2 * kMiB + static_cast<std::size_t>(i), 100 + static_cast<std::uint32_t>(i)));
  }
  send("first", tree);
  const auto first = sender_->wait_for_task_end("first", 120s);
  ASSERT_TRUE(first);
  ASSERT_EQ(json_field(*first, "status"), "completed");
  const auto first_received =
      receiver_task([](const std::string& line) { return json_field(line, "status") == "completed"; }, 30s);
  ASSERT_TRUE(first_received);
  EXPECT_EQ(number_field(*first_received, "files"), 24u);

  for (int i : {3, 17}) {
    put_file(tree / ("dir-" + std::to_string(i % 6)) / ("file-" + std::to_string(i) + ".bin"),
             seeded_bytes(2 * kMiB + static_cast<std::size_t>(i), 900 + static_cast<std::uint32_t>(i)));
  }
  const std::string first_id = json_field(*first_received, "transfer_id");
  send("again", tree);
  const auto again = sender_->wait_for_task_end("again", 120s);
  ASSERT_TRUE(again);
  ASSERT_EQ(json_field(*again, "status"), "completed");
  const auto received = receiver_task(
      [&](const std::string& line) {
        return json_field(line, "status") == "completed" && json_field(line, "transfer_id") != first_id;
      },
      30s);
  ASSERT_TRUE(received);
  EXPECT_EQ(number_field(*received, "files"), 24u);
  const std::uint64_t peak = number_field(*received, "peak");
  const std::uint64_t average = number_field(*received, "average");
  EXPECT_GT(peak, 0u);
  // After a stall the kernel hands over what it held in one read; the peak
  // takes the weighted rate only once its samples span a second, so it
  // stays near the link's speed. Shaping lets a burst through: half again
  // the link's speed is the bound.
  EXPECT_LT(peak, kLinkBytesPerSecond * 3 / 2) << *received;
  EXPECT_LT(average, kLinkBytesPerSecond * 3 / 2) << *received;
  // The sender measures what its socket took: the kernel's buffers take the
  // first MiBs of a short payload at once, so its peak may reach a few times
  // the link's speed; counting the 44 MiB found present would make it
  // hundreds of times the link's.
  const std::uint64_t sender_peak = number_field(*again, "peak");
  EXPECT_LT(sender_peak, kLinkBytesPerSecond * 4) << *again;

  // Both programs start again on their stores: every record keeps its
  // title, count, duration and rate.
  const auto shown = [](const std::string& line) {
    return json_field(line, "path") + " files=" + json_field(line, "files") + " elapsed_ms=" +
           json_field(line, "elapsed_ms") + " average=" + json_field(line, "average");
  };
  const std::vector<std::string> sent_before{shown(*first), shown(*again)};
  const std::vector<std::string> received_before{shown(*first_received), shown(*received)};
  EXPECT_EQ(json_field(*first, "path"), "Projekt-Daten");
  EXPECT_NE(json_field(*received, "elapsed_ms"), "0");
  sender_->stop();
  receiver_->stop();
  sender_ = start(End::a, "a");
  receiver_ = start(End::b, "b");
  ASSERT_TRUE(sender_ && receiver_);
  for (auto [engine, before] : {std::pair{sender_.get(), sent_before}, std::pair{receiver_.get(), received_before}}) {
    std::vector<std::string> after;
    engine->wait_until(
        [&](const std::vector<std::string>& lines) {
          after.clear();
          for (const auto& line : lines) {
            if (json_field(line, "event") == "task" && json_field(line, "status") == "completed") {
              after.push_back(shown(line));
            }
          }
          return after.size() >= before.size();
        },
        30s);
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
  }
}

// A FIFO inside a sent folder refuses the send by its code, and the
// failure's detail names it.
TEST_F(TruthfulTransfers, ASpecialFileInAFolderIsNamedInTheFailure) {
  const fs::path tree = root_ / "Mit-Rohr";
  put_file(tree / "ok.txt", "fine\n");
  fs::create_directories(tree / "inner");
  ASSERT_EQ(::mkfifo((tree / "inner" / "named-pipe").c_str(), 0600), 0);
  send("with-fifo", tree);
  const auto ended = sender_->wait_for_task_end("with-fifo", 60s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(json_field(*ended, "status"), "failed");
  EXPECT_EQ(json_field(*ended, "code"), "manifest.special_source");
  EXPECT_NE(json_field(*ended, "report").find("Mit-Rohr/inner/named-pipe"), std::string::npos) << *ended;
}

}  // namespace
}  // namespace tarnuvo::e2e::truthful
