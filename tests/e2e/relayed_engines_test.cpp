// Three engine processes in a chain of network namespaces, a - r - b, where
// r forwards nothing: a and b join r's relay with the relay link r shows,
// then a sends a folder to b through r, and r sends to its own client b.
// What arrives is checked with b3sum, the databases with sqlite3, and the
// receiving side's lines show the session came through the relay.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e_files.hpp"
#include "engine_process.hpp"

namespace tarnuvo::e2e {
namespace {

using namespace std::chrono_literals;
using Node = tarnuvo::testing::ChainNamespaces::Node;

class RelayedEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!chain_.ready()) GTEST_SKIP() << chain_.error();
    ::signal(SIGPIPE, SIG_IGN);
    for (const char* program : {"b3sum", "sqlite3", "find"}) {
      if (!tarnuvo::testing::have_program(program)) GTEST_SKIP() << program << " is not installed";
    }
    relay_ = start(Node::r, "r");
    sender_ = start(Node::a, "a");
    receiver_ = start(Node::b, "b");
  }
  void TearDown() override {
    for (auto* engine : {sender_.get(), relay_.get(), receiver_.get()}) {
      if (!engine) continue;
      if (HasFailure()) {
        for (const auto& line : engine->lines()) std::cerr << "  engine " << engine->pid() << ": " << line << "\n";
        std::cerr << "  engine stderr: " << engine->error_output() << "\n";
      }
      engine->stop();
    }
  }

  std::unique_ptr<EngineProcess> start(Node node, const std::string& name) {
    std::string error;
    auto engine = EngineProcess::start(chain_, node,
                                       EngineSetup{root_ / (name + "-support"), root_ / (name + "-received"), "",
                                                   300, root_ / (name + ".stderr")},
                                       error);
    EXPECT_TRUE(engine) << error;
    if (engine) {
      EXPECT_TRUE(engine->wait_ready(60s)) << engine->error_output();
    }
    return engine;
  }

  // The id under which `engine`'s device list shows a reachable device
  // whose entry names a relay (`wanted` when given: a relay-derived entry's
  // id is derived from the device's identity, so every engine lists a device
  // under the same one); empty when none shows within the limit.
  static std::string relayed_device(const EngineProcess& engine, std::chrono::milliseconds limit,
                                    const std::string& wanted = "") {
    const auto shown = engine.wait_for(
        [&](const std::string& l) {
          return json_field(l, "event") == "device" && json_field(l, "reachable") == "true" &&
                 !json_field(l, "relay").empty() && (wanted.empty() || json_field(l, "id") == wanted);
        },
        limit);
    return shown ? json_field(*shown, "id") : std::string();
  }

  // Starts a send from `engine` to `device` and waits for its task to end:
  // the status and code it ended with.
  static std::string send(EngineProcess& engine, const std::string& kind, const std::string& device,
                          const fs::path& path) {
    const std::size_t from = engine.lines().size();
    if (!engine.send_line("device-send\t" + kind + "\t" + device + "\t" + path.string())) return "not sent";
    const auto started = engine.next_event(from, "bridge_send", 90s);
    if (!started) return "no send started";
    const std::string id = json_field(*started, "transfer_id");
    if (id.empty()) return "refused: " + json_field(*started, "error");
    const auto ended = engine.wait_for_task_end(id, 180s);
    return ended ? json_field(*ended, "status") + json_field(*ended, "code") : "no end";
  }

  tarnuvo::testing::ChainNamespaces chain_;
  tarnuvo::testing::TempDir root_dir_;
  fs::path root_ = root_dir_.path();
  std::unique_ptr<EngineProcess> relay_;
  std::unique_ptr<EngineProcess> sender_;
  std::unique_ptr<EngineProcess> receiver_;
};

TEST_F(RelayedEngines, AFolderCrossesTheRelayAndTheRelaySendsToItsClient) {
  ASSERT_TRUE(relay_ && sender_ && receiver_);
  ASSERT_EQ(relay_->command("relay-serve", "relay_serve"), "");
  std::string link;
  ASSERT_EQ(relay_->command("relay-link", "relay_link", &link), "");
  ASSERT_FALSE(link.empty());
  ASSERT_EQ(sender_->command("relay-join\t" + link, "relay_join"), "");
  ASSERT_EQ(receiver_->command("relay-join\t" + link, "relay_join"), "");

  // a cannot reach b at all: the device list shows b only through r.
  const std::string b_on_a = relayed_device(*sender_, 60s);
  ASSERT_FALSE(b_on_a.empty()) << "the relay never announced b to a";

  const fs::path tree = root_ / "outbox" / "tree";
  put_file(tree / "small.txt", "through the relay\n");
  put_file(tree / "nested" / "chunks.bin", seeded_bytes(9 * 1024 * 1024 + 5, 11));
  put_file(tree / "nested" / "empty.bin", "");
  EXPECT_EQ(send(*sender_, "folder", b_on_a, tree), "completed");
  EXPECT_EQ(b3sum_listing(root_ / "b-received" / "tree"), b3sum_listing(tree));
  // b's session came in over the relay, and a relayed peer is never kept as
  // a device to dial back by address.
  EXPECT_TRUE(receiver_->wait_for_log("relayed=true", 10s));
  EXPECT_EQ(query_engine_database(root_ / "b-support", "SELECT count(*) FROM manual_devices"), "0\n");
  EXPECT_EQ(query_engine_database(root_ / "b-support", "SELECT state FROM transfers"), "completed\n");

  // r reaches its own client b by the local dial.
  const std::string b_on_r = relayed_device(*relay_, 60s, b_on_a);
  ASSERT_FALSE(b_on_r.empty()) << "r never listed its client b";
  const fs::path note = root_ / "outbox" / "note.bin";
  put_file(note, seeded_bytes(5 * 1024 * 1024, 13));
  EXPECT_EQ(send(*relay_, "files", b_on_r, note), "completed");
  EXPECT_EQ(b3sum_of(root_ / "b-received" / "note.bin"), b3sum_of(note));
}

}  // namespace
}  // namespace tarnuvo::e2e
