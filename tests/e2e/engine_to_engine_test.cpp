// Two engine processes, one in each network namespace: the one in end a
// sends through its send task (started as the send command starts it) to
// the one in end b, which accepts. What arrives is checked byte for byte,
// both databases store every transfer as completed, and both dashboards show
// every task completed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_files.hpp"
#include "engine_process.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::e2e {
namespace {

using namespace std::chrono_literals;
using End = VethNamespaces::End;
using tarnuvo::testing::run_command;
using tarnuvo::testing::shell_quote;

// The transfer ids the host has shown with this direction and status.
std::set<std::string> tasks_shown(const std::vector<std::string>& lines, std::string_view direction,
                                  std::string_view status) {
  std::set<std::string> ids;
  for (const auto& line : lines) {
    if (json_field(line, "event") == "task" && json_field(line, "direction") == direction &&
        json_field(line, "status") == status) {
      ids.insert(json_field(line, "transfer_id"));
    }
  }
  return ids;
}

class EngineToEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!links_.ready()) GTEST_SKIP() << links_.error();
    ::signal(SIGPIPE, SIG_IGN);
    for (const char* program : {"b3sum", "sqlite3", "find"}) {
      if (!tarnuvo::testing::have_program(program)) GTEST_SKIP() << program << " is not installed";
    }
    std::string error;
    EngineSetup receiving{root_ / "b-support", root_ / "b-received", "", 240, root_ / "b.stderr", through_bridge_};
    EngineSetup sending{root_ / "a-support", root_ / "a-received", "", 240, root_ / "a.stderr"};
    for (EngineSetup* setup : {&receiving, &sending}) {
      setup->open_files_soft = open_files_soft_;
      setup->open_files_hard = open_files_hard_;
    }
    receiver_ = EngineProcess::start(links_, End::b, receiving, error);
    ASSERT_TRUE(receiver_) << error;
    ASSERT_TRUE(receiver_->wait_ready(60s)) << receiver_->error_output();
    sender_ = EngineProcess::start(links_, End::a, sending, error);
    ASSERT_TRUE(sender_) << error;
    ASSERT_TRUE(sender_->wait_ready(60s)) << sender_->error_output();
  }
  void TearDown() override {
    for (auto* engine : {sender_.get(), receiver_.get()}) {
      if (!engine) continue;
      if (HasFailure()) {
        for (const auto& line : engine->lines()) std::cerr << "  engine: " << line << "\n";
        std::cerr << "  engine stderr: " << engine->error_output() << "\n";
      }
      engine->stop();
    }
  }

  // Starts a send in the sending host and waits for its task to end.
  std::string send(const std::string& id, const std::string& kind, const fs::path& path) {
    const std::string address = std::string(VethNamespaces::addresses(End::b).ipv4) + ":" + std::to_string(receiver_->port());
    EXPECT_TRUE(sender_->send_line("send\t" + id + "\t" + kind + "\t" + receiver_->device_id() + "\t" + address +
                                   "\t" + path.string()));
    const auto ended = sender_->wait_for(
        [&](const std::string& l) {
          if (json_field(l, "event") == "send_refused") return true;
          if (json_field(l, "event") != "task" || json_field(l, "transfer_id") != id) return false;
          const std::string status = json_field(l, "status");
          return status == "completed" || status == "failed" || status == "cancelled";
        },
        120s);
    if (!ended) return "no end";
    return json_field(*ended, "event") == "send_refused" ? json_field(*ended, "reason")
                                                          : json_field(*ended, "status") + json_field(*ended, "code");
  }

  // Waits for the stored transfers of `support` to be exactly `expected`
  // (rows of state, is_text, is_clipboard, in that order).
  static bool stored_as(const fs::path& support, const std::string& expected) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      if (query_engine_database(support, "SELECT state, is_text, is_clipboard FROM transfers ORDER BY 2, 3") == expected) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  bool through_bridge_ = false;  // the receiver answers offers through the bridge
  // The hosts start with this soft limit on open files, under the caller's
  // hard limit unless one is given.
  std::uint64_t open_files_soft_ = 256;
  std::uint64_t open_files_hard_ = 0;
  VethNamespaces links_;
  tarnuvo::testing::TempDir root_dir_;
  fs::path root_ = root_dir_.path();
  std::unique_ptr<EngineProcess> receiver_;
  std::unique_ptr<EngineProcess> sender_;
};

TEST_F(EngineToEngine, TreeTextAndClipboardImageArriveAndAreStoredCompleted) {
  const fs::path outbox = root_ / "outbox";
  // A folder tree of mixed sizes: empty, small, a chunk and a bit, several
  // chunks, an empty folder and nesting.
  const fs::path tree = outbox / "tree";
  put_file(tree / "empty.txt", "");
  put_file(tree / "small.txt", "a few bytes between two engines\n");
  put_file(tree / "nested" / "medium.bin", seeded_bytes(300 * 1024 + 1, 3));
  put_file(tree / "nested" / "deeper" / "large.bin", seeded_bytes(9 * 1024 * 1024 + 17, 5));
  put_file(tree / "nested" / "chunk.bin", seeded_bytes(4 * 1024 * 1024, 9));
  fs::create_directories(tree / "hollow");
  const fs::path text_folder = outbox / "text";
  put_file(text_folder / "note.txt", "a text sent from one engine to another\nsecond line\n");
  const fs::path image_folder = outbox / "image";
  // A PNG signature and header in front of arbitrary image data.
  std::string image = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + seeded_bytes(200 * 1024, 13);
  put_file(image_folder / "clipboard.png", image);

  struct Case {
    std::string id;
    std::string kind;
    fs::path path;
    fs::path sent;      // the folder whose files must arrive
    fs::path arrived;   // where they land on the receiving side
  };
  const std::vector<Case> cases = {
      {"e2e-tree", "folder", tree, tree, root_ / "b-received" / "tree"},
      {"e2e-text", "text", text_folder / "note.txt", text_folder, root_ / "b-support" / "received-text"},
      {"e2e-clipboard", "clipboard", image_folder / "clipboard.png", image_folder,
       root_ / "b-support" / "received-clipboard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(send(c.id, c.kind, c.path), "completed");
    EXPECT_FALSE(b3sum_listing(c.sent).empty());
    EXPECT_EQ(b3sum_listing(c.arrived), b3sum_listing(c.sent));
  }
  EXPECT_TRUE(fs::is_directory(root_ / "b-received" / "tree" / "hollow"));

  // Both sides store all three transfers as completed, with their kinds.
  const std::string stored_kinds = "completed|0|0\ncompleted|0|1\ncompleted|1|0\n";
  EXPECT_EQ(query_engine_database(root_ / "a-support", "SELECT state, is_text, is_clipboard FROM transfers ORDER BY 2, 3"),
            stored_kinds);
  EXPECT_TRUE(stored_as(root_ / "b-support", stored_kinds)) << query_engine_database(root_ / "b-support", "SELECT state, is_text, is_clipboard, error_code FROM transfers");

  // And both dashboards show them completed.
  EXPECT_EQ(tasks_shown(sender_->lines(), "send", "completed"),
            (std::set<std::string>{"e2e-tree", "e2e-text", "e2e-clipboard"}));
  EXPECT_TRUE(receiver_->wait_until(
      [](const std::vector<std::string>& lines) { return tasks_shown(lines, "receive", "completed").size() == 3; },
      60s));
  EXPECT_TRUE(tasks_shown(receiver_->lines(), "receive", "failed").empty());
}

// Each host runs under its own program's name (as much of it as the kernel
// keeps), as process lists show it, with its soft limit on open files raised
// to the hard one.
TEST_F(EngineToEngine, TheHostsRunUnderTheirOwnNameWithTheirOpenFileLimitRaised) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const std::string hard = limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
  const std::string name = engine_host_program().filename().string().substr(0, 15);
  for (const auto* engine : {sender_.get(), receiver_.get()}) {
    const std::string pid = std::to_string(engine->pid());
    EXPECT_EQ(tarnuvo::testing::read_file("/proc/" + pid + "/comm"), name + "\n");
    const auto listed = run_command("ps -o comm= -p " + pid);
    EXPECT_EQ(listed.output, name + "\n");
    // "Max open files  <soft>  <hard>  files"
    std::istringstream limits(tarnuvo::testing::read_file("/proc/" + pid + "/limits"));
    std::string soft_read, hard_read;
    for (std::string line; std::getline(limits, line);) {
      if (!line.starts_with("Max open files")) continue;
      std::istringstream fields(line.substr(std::string_view("Max open files").size()));
      fields >> soft_read >> hard_read;
    }
    EXPECT_EQ(hard_read, hard);
    EXPECT_EQ(soft_read, hard) << "started with a soft limit of " << open_files_soft_;
  }
}

// Hosts that may have no more than 256 files open (soft and hard limit):
// four folders of 300 files each sent at once all arrive whole. The sends
// keep fewer sources open, the receptions fewer part files.
class EngineToEngineWithFewDescriptors : public EngineToEngine {
 protected:
  EngineToEngineWithFewDescriptors() {
    open_files_soft_ = 256;
    open_files_hard_ = 256;
  }
};

TEST_F(EngineToEngineWithFewDescriptors, FourFolderSendsOf300FilesAtOnceComplete) {
  std::vector<fs::path> folders;
  for (std::uint32_t f = 0; f < 4; ++f) {
    const fs::path folder = root_ / "outbox" / ("folder-" + std::to_string(f));
    for (std::uint32_t i = 0; i < 300; ++i) {
      put_file(folder / ("sub-" + std::to_string(i % 3)) / ("file-" + std::to_string(i) + ".bin"),
               seeded_bytes(1 + (i * 1297) % 20000, f * 1000 + i));
    }
    folders.push_back(folder);
  }
  const std::string address = std::string(VethNamespaces::addresses(End::b).ipv4) + ":" + std::to_string(receiver_->port());
  for (std::size_t f = 0; f < folders.size(); ++f) {
    ASSERT_TRUE(sender_->send_line("send\tfew-" + std::to_string(f) + "\tfolder\t" + receiver_->device_id() + "\t" +
                                   address + "\t" + folders[f].string()));
  }
  for (std::size_t f = 0; f < folders.size(); ++f) {
    const std::string id = "few-" + std::to_string(f);
    SCOPED_TRACE(id);
    const auto ended = sender_->wait_for_task_end(id, 180s);
    ASSERT_TRUE(ended) << "no end";
    EXPECT_EQ(json_field(*ended, "status") + json_field(*ended, "code"), "completed");
    const std::string sent = b3sum_listing(folders[f]);
    EXPECT_FALSE(sent.empty());
    EXPECT_EQ(b3sum_listing(root_ / "b-received" / folders[f].filename()), sent);
  }
  EXPECT_TRUE(receiver_->wait_until(
      [](const std::vector<std::string>& lines) { return tasks_shown(lines, "receive", "completed").size() == 4; },
      60s));
}

// The same engines driven as the interface drives them: the send starts
// through the bridge's start-send function (the engine picks the transfer
// id) and the receiver answers each offer through the bridge's offer
// decision function.
class EngineToEngineThroughBridge : public EngineToEngine {
 protected:
  EngineToEngineThroughBridge() { through_bridge_ = true; }

  // Starts a send through the bridge; its transfer id, or "" with the
  // reason in `why`.
  std::string send_through_bridge(const std::string& kind, const fs::path& path, std::string& why) {
    const std::string address = std::string(VethNamespaces::addresses(End::b).ipv4) + ":" + std::to_string(receiver_->port());
    const std::size_t from = sender_->lines().size();
    if (!sender_->send_line("bridge-send\t" + kind + "\t" + receiver_->device_id() + "\t" + address + "\t" +
                            path.string())) {
      why = "the host's input is closed";
      return {};
    }
    std::string id;
    const bool answered = sender_->wait_until(
        [&](const std::vector<std::string>& lines) {
          for (std::size_t i = from; i < lines.size(); ++i) {
            if (json_field(lines[i], "event") != "bridge_send") continue;
            id = json_field(lines[i], "transfer_id");
            why = json_field(lines[i], "error");
            return true;
          }
          return false;
        },
        90s);
    if (!answered) why = "no answer from the bridge";
    return id;
  }

  // The status (and code) the sender's task `id` ended with.
  std::string ended(const std::string& id) {
    const auto line = sender_->wait_for(
        [&](const std::string& l) {
          if (json_field(l, "event") != "task" || json_field(l, "transfer_id") != id) return false;
          const std::string status = json_field(l, "status");
          return status == "completed" || status == "failed" || status == "cancelled";
        },
        120s);
    return line ? json_field(*line, "status") + json_field(*line, "code") : "no end";
  }
};

TEST_F(EngineToEngineThroughBridge, SendStartedAndOfferAcceptedThroughTheBridgeComplete) {
  const fs::path tree = root_ / "outbox" / "tree";
  put_file(tree / "small.txt", "started through the bridge\n");
  put_file(tree / "nested" / "large.bin", seeded_bytes(5 * 1024 * 1024 + 3, 21));
  put_file(tree / "empty.txt", "");
  const fs::path note = root_ / "outbox" / "text" / "note.txt";
  put_file(note, "a text whose offer the bridge accepts\n");

  struct Case {
    std::string kind;
    fs::path path;
    fs::path sent;
    fs::path arrived;
  };
  const std::vector<Case> cases = {
      {"folder", tree, tree, root_ / "b-received" / "tree"},
      {"text", note, note.parent_path(), root_ / "b-support" / "received-text"},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string why;
    const std::string id = send_through_bridge(c.kind, c.path, why);
    ASSERT_FALSE(id.empty()) << why;
    EXPECT_TRUE(ids.insert(id).second) << "the engine chose the id " << id << " twice";
    EXPECT_EQ(ended(id), "completed");
    EXPECT_FALSE(b3sum_listing(c.sent).empty());
    EXPECT_EQ(b3sum_listing(c.arrived), b3sum_listing(c.sent));
  }

  // Every offer went through the bridge's decision and was taken.
  std::size_t offers = 0;
  for (const auto& line : receiver_->lines()) {
    if (json_field(line, "event") != "offer") continue;
    ++offers;
    EXPECT_EQ(json_field(line, "answer"), "accept") << line;
  }
  EXPECT_EQ(offers, cases.size());

  // Both histories hold both transfers as completed.
  const std::string stored_kinds = "completed|0|0\ncompleted|1|0\n";
  EXPECT_TRUE(stored_as(root_ / "a-support", stored_kinds))
      << query_engine_database(root_ / "a-support", "SELECT state, is_text, is_clipboard, error_code FROM transfers");
  EXPECT_TRUE(stored_as(root_ / "b-support", stored_kinds))
      << query_engine_database(root_ / "b-support", "SELECT state, is_text, is_clipboard, error_code FROM transfers");
  EXPECT_EQ(tasks_shown(sender_->lines(), "send", "completed"), ids);
  EXPECT_TRUE(receiver_->wait_until(
      [](const std::vector<std::string>& lines) { return tasks_shown(lines, "receive", "completed").size() == 2; },
      60s));
  EXPECT_TRUE(tasks_shown(receiver_->lines(), "receive", "failed").empty());
}

}  // namespace
}  // namespace tarnuvo::e2e
