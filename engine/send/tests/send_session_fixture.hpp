/*
 * Builds two engines in one process and drives a transfer between them, with the test thread
 * acting as both users. `set_up` starts the receiving engine first, because the sender's route
 * entry needs its port and device id. A test then calls `start` to run the send task on the
 * sender's runtime, answers through `accept_next`, `decide` or `answer_conflict`, waits in
 * `finish`, and reads the outcome from the dashboard, the two databases and the received files.
 * The dashboard state and `env_` are shared by both engines, while each has its own directory,
 * database and runtime.
 */
#pragma once
// A send end to end: the sending engine (its own context, runtime and
// database) and a receiving engine whose listener runs the receiving
// session, on loopback. The sender finds the receiver through its route
// table; the receiver's user answers offers as the tests say.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "../../connections/tests/listener_support.hpp"
#include "tarnuvo/async/async.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/connections/engine_handshake.hpp"
#include "tarnuvo/receive/session.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/send/services.hpp"
#include "tarnuvo/send/task.hpp"
#include "tarnuvo/state/decisions.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/offers_devices.hpp"
#include "tarnuvo/state/route_table.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/testing/network_namespaces.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::send::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using connections::testing::count_lines;
using connections::testing::eventually;
using connections::testing::ListeningEngine;
using connections::testing::TestEngine;

// Fills the file from a xorshift generator, so equal size and seed give equal bytes, and another
// seed gives other content at the same size. The seed changes just the low eight bits of the start
// value, which therefore stays nonzero; a zero state would yield zeros for ever. An existing file
// is truncated and rewritten in place.
inline void write_bytes(const fs::path& path, std::uint64_t size, std::uint8_t seed) {
  fs::create_directories(path.parent_path());
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u ^ seed;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  std::ofstream(path, std::ios::binary) << bytes;
}

// "b3sum" over every file below `root`, by relative path.
inline std::string b3sum_tree(const fs::path& root) {
  // Changing into `root` first makes the printed paths relative, so the trees of the sender and
  // the receiver compare as plain strings. The sort fixes the order, and `-r` gives empty output
  // for a tree without files. Empty folders leave no trace here and need a check of their own.
  auto run = tarnuvo::testing::run_command("cd " + tarnuvo::testing::shell_quote(root.string()) +
                                           " && find . -type f -print0 | sort -z | xargs -0 -r b3sum");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  return run.output;
}

// Returns the rows as the sqlite3 shell prints them: columns joined by "|" and a newline after
// each row, which is why expected values look like "failed|transfer.offer_rejected\n". A nonzero
// exit is recorded as a test failure even when the call sits inside a polling loop.
inline std::string sqlite_of(const fs::path& dir, const std::string& query) {
  auto run = tarnuvo::testing::run_command("sqlite3 " +
                                           tarnuvo::testing::shell_quote((dir / storage::kDatabaseFileName).string()) +
                                           " " + tarnuvo::testing::shell_quote(query));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  return run.output;
}

class SendFixture : public ::testing::Test {
 protected:
  // Derived fixtures that need manual timers or a network namespace override this and call
  // `set_up` themselves, after preparing what it reads.
  void SetUp() override { set_up(nullptr); }

  // With `net`, the receiver lives in the namespace of its end b and the
  // sender in that of end a, and the route leads across the link.
  void set_up(const tarnuvo::testing::VethNamespaces* net) {
    using End = tarnuvo::testing::VethNamespaces::End;
    connections::testing::shared_test_clock()->advance(std::chrono::minutes(2));
    // Both engines run over `env_`, as one program's would.
    *env_->services = runtime::EngineServices();
    // Both installs write into the services object that was just replaced, so they have to follow
    // the reset. Tests that swap a single service, such as the resume, do so after `set_up`.
    receive::install_receive_services(connections::connection_services_in(services()));
    install_send_services(services());
    {
      // The dashboard state belongs to the process and not to one engine. What an earlier test
      // left would otherwise show up in `task_of`, in `shown_offer` and in the diagnostic lines
      // that tests count.
      auto locked = state::lock_engine_state();
      locked->incoming_offers.clear();
      locked->conflict_requests.clear();
      locked->diagnostic_lines.clear();
      locked->transfer_tasks.clear();
    }
    const auto make_server = [&] {
      server_ = std::make_unique<ListeningEngine>(dir_.path() / "receiver", std::nullopt, nullptr, env_);
    };
    if (net) {
      // A socket belongs to the network namespace of the thread that creates it, so the listening
      // engine is built while this thread is inside end b.
      const auto inside = net->enter(End::b);
      make_server();
    } else {
      make_server();
    }
    server_->context->runtime_handle.set(std::make_shared<const async::RuntimeHandle>(server_->rt));
    received_ = dir_.path() / "Received";
    fs::create_directories(received_);
    // The receiving engine reads its target folder from its own directory; tests look for arrived
    // files under `received_`, so both have to name the same place.
    std::ofstream(server_->engine.dir / "receive-directory") << received_.string();

    client_ = std::make_shared<TestEngine>(TestEngine::open(dir_.path() / "sender"));
    const auto start_runtime = [&] {
      async::RuntimeOptions options;
      options.timers = client_timers_;
      auto started = async::Runtime::start(std::move(options));
      if (started) client_runtime_ = std::move(*started);
    };
    if (net) {
      // Threads inherit the network namespace of the thread that starts them, so starting the
      // runtime inside end a puts the sender's sockets there as well.
      const auto inside = net->enter(End::a);
      start_runtime();
    } else {
      start_runtime();
    }
    // A fatal failure here makes gtest skip the test body but still run `TearDown`, which is why
    // that one checks the runtime pointer.
    ASSERT_TRUE(client_runtime_);
    state::EngineContextSetup setup;
    setup.local_device_id = connections::encode_id_hex(client_->identity.device_id());
    setup.initial_display_name = "Sender";
    setup.support_directory = client_->dir;
    setup.identity = std::make_shared<const identity::DeviceIdentity>(client_->identity);
    setup.tls_certificate = std::make_shared<const transport::TlsCredential>(client_->credential);
    setup.database = client_->database;
    setup.trust_store = client_->trust;
    setup.env = env_;
    context_ = std::make_shared<state::EngineContext>(std::move(setup));
    context_->runtime_handle.set(std::make_shared<const async::RuntimeHandle>(client_runtime_->handle()));

    state::RouteEntry route;
    const std::string far = net ? tarnuvo::testing::VethNamespaces::addresses(End::b).ipv4 : "127.0.0.1";
    // The port is known once the listener is bound, so the route can't be built before the
    // receiving engine exists.
    route.addresses = {*identity::SocketAddress::parse(far + ":" + std::to_string(server_->port()))};
    route.identity = state::RouteIdentity::device_id(server_->engine.identity.device_id());
    context_->paired_devices.with([&](auto& routes) { routes.insert_or_assign(target(), std::move(route)); });
  }

  void TearDown() override {
    // The sender's runtime stops before the receiving engine goes away, so no send task is still
    // running when its peer and the services are taken from it. The pointer is null when `set_up`
    // failed early.
    if (client_runtime_) client_runtime_->shutdown();
    server_.reset();
    // What a test's services kept (a resume's request holds the context)
    // goes with them.
    *env_->services = runtime::EngineServices();
  }

  // Key of the receiver in the sender's route table. It reads through `server_`, so a test that
  // drops the receiver has to take the key beforehand.
  std::string target() const { return state::device_route_key(server_->engine.identity.device_id()); }
  std::string sender_id() const { return to_hex(client_->identity.device_id()); }

  // The dashboard task a send command would have made.
  void add_send_task(const std::string& id) {
    // The send task reports its status on a dashboard task with this id, so the entry has to exist
    // before the send starts. It begins as `preparing`, which is also what a test sees when
    // nothing changed the status.
    state::TransferTask task;
    task.transfer_id = id;
    task.direction = state::TransferDirection::send;
    task.status = state::TransferTaskStatus::preparing;
    auto locked = state::lock_engine_state();
    locked->transfer_tasks.insert(locked->transfer_tasks.begin(), std::move(task));
  }

  // Shrinks the waits so that retries take milliseconds: 50 ms between attempts at a receiver that
  // turns the sender away, for at most 20 s. Tests of the real intervals use a default
  // `SendTaskOptions` with manual timers.
  static SendTaskOptions quick() {
    SendTaskOptions options;
    options.route.timings.lookup_limit = 200ms;
    options.route.timings.pauses = {10ms, 20ms, 30ms};
    options.receiver_retry_pause = 50ms;
    options.receiver_wait_limit = 20s;
    return options;
  }

  // Runs the whole send task on the sender's runtime.
  async::Task<void> start(const std::string& id, state::StartSendCommand command,
                          SendTaskOptions options = quick()) {
    add_send_task(id);
    // A local copy lets the `[=]` capture hold the shared pointer itself; naming the member inside
    // the lambda would capture `this` instead.
    auto context = context_;
    return client_runtime_->handle().spawn(
        [=](async::TaskScope scope) -> asio::awaitable<void> {
          return send_transfer_task(scope, id, command, context, false, options);
        },
        "send_test");
  }

  // Kind 2 goes with a folder; the tests use 1 for a single file, 3 for text and 4 for a clipboard
  // item. Of the three trailing flags, the first marks a folder, the second text and the third a
  // clipboard item. The folder's own size is given as 0.
  static state::StartSendCommand folder_command(const fs::path& folder, std::string target_key) {
    state::StartSendCommand command;
    command.peer_id = std::move(target_key);
    command.content_kind = 2;
    command.items.push_back(files::SelectedFileMetadata{folder.string(), folder.filename().string(), 0, true, false, false});
    return command;
  }

  // The offer from this sender once it is shown (within `limit`).
  std::optional<std::string> shown_offer(std::chrono::seconds limit = 30s) {
    // Offers are matched by the sender's device id, since the offer id is not known to the test in
    // advance. On a timeout the diagnostic lines are printed and the result is empty.
    std::optional<std::string> id;
    eventually([&] {
      for (const auto& offer : state::dashboard_snapshot().incoming_offers) {
        if (offer.peer_device_id == sender_id()) id = offer.offer_id;
      }
      return id.has_value();
    }, limit);
    if (!id) dump_lines();
    return id;
  }

  // What the engine command does with the receiving user's answer.
  bool decide(const std::string& offer_id, bool accepted,
              state::DashboardConflictPolicy policy = state::DashboardConflictPolicy::rename) {
    for (const auto& offer : state::dashboard_snapshot().incoming_offers) {
      if (offer.offer_id != offer_id) continue;
      state::remove_incoming_offer(offer_id);
      if (accepted) state::publish_task_from_offer(offer, policy);
    }
    // Extracting the waiter removes it from the map, so an offer can be answered once; a second
    // call for the same id finds no node and returns false.
    auto waiter = server_->context->pending_offer_decisions.with([&](auto& pending) {
      auto node = pending.extract(offer_id);
      return node.empty() ? nullptr : node.mapped();
    });
    if (!waiter) return false;
    if (accepted) {
      // The control entry is in place before the answer is sent, because the receiving session may
      // go on as soon as the decision reaches it.
      server_->context->transfer_controls.with(
          [&](auto& controls) { controls[offer_id] = state::TransferControlState::running; });
    }
    // The code travels to the sender, where it ends up as the error of the dashboard task and of
    // the stored transfer. An accepted offer carries none.
    std::optional<std::string> rejection;
    if (!accepted) rejection = "transfer.offer_rejected";
    return waiter->sender.send(state::OfferDecision{rejection, policy, accepted}).has_value();
  }
  bool accept_next(state::DashboardConflictPolicy policy = state::DashboardConflictPolicy::rename,
                   std::chrono::seconds limit = 30s) {
    auto offer = shown_offer(limit);
    return offer && decide(*offer, true, policy);
  }

  // The next name conflict shown to the receiving user, answered.
  bool answer_conflict(state::DashboardConflictDecision decision) {
    std::optional<state::ConflictRequest> shown;
    eventually([&] {
      auto requests = state::dashboard_snapshot().conflict_requests;
      if (!requests.empty()) shown = requests.front();
      return shown.has_value();
    }, 30s);
    if (!shown) return false;
    // Taken off the dashboard before it is answered, so that a later call can't pick the same
    // request again.
    state::remove_conflict_request(shown->request_id);
    auto waiter = server_->context->pending_conflict_decisions.with([&](auto& pending) {
      auto node = pending.extract(shown->request_id);
      return node.empty() ? nullptr : node.mapped();
    });
    return waiter && waiter->sender.send(decision).has_value();
  }

  void set_control(const std::string& id, state::TransferControlState control) {
    // The value is stored before the waiters are woken; the other way round, a woken waiter could
    // read the old value and go back to sleep.
    context_->transfer_controls.with([&](auto& controls) { controls[id] = control; });
    context_->transfer_control_signal->notify_all();
  }

  static void dump_lines() {
    for (const auto& line : state::dashboard_snapshot().diagnostic_lines) ADD_FAILURE() << line;
  }

  // Waits for the task to end, not for the transfer to succeed: a send that ends as failed or
  // cancelled passes here, and the test reads that outcome from `task_of`. An error means the task
  // did not end normally within 60 s.
  static void finish(async::Task<void>& task) {
    auto done = task.wait(60s);
    if (!done) {
      ADD_FAILURE() << "send task: " << done.error().describe();
      for (const auto& line : state::dashboard_snapshot().diagnostic_lines) ADD_FAILURE() << line;
    }
  }

  static std::optional<state::TransferTask> task_of(const std::string& id) {
    for (const auto& task : state::dashboard_snapshot().transfer_tasks) {
      if (task.transfer_id == id) return task;
    }
    return std::nullopt;
  }

  std::string sender_sql(const std::string& query) { return sqlite_of(client_->dir, query); }
  std::string receiver_sql(const std::string& query) { return sqlite_of(server_->engine.dir, query); }
  runtime::EngineServices& services() { return *env_->services; }

  // Declared first and so destroyed last, after the engines whose databases and folders lie below
  // it.
  tarnuvo::testing::TempDir dir_;
  std::shared_ptr<state::EngineEnv> env_ = runtime::testing::services_env(connections::testing::shared_test_clock());
  fs::path received_;
  std::unique_ptr<ListeningEngine> server_;
  std::shared_ptr<TestEngine> client_;
  std::unique_ptr<async::Runtime> client_runtime_;
  // The sender's timers; empty: the system's. Set before `set_up`.
  std::shared_ptr<async::ManualTimers> client_timers_;
  std::shared_ptr<state::EngineContext> context_;
};

}  // namespace tarnuvo::send::testing
