/*
 * Runs one payload reception per call, with both ends in this process, and hands back the
 * receiver's result beside the answers the sender saw. A test builds a PlanMap with planned,
 * stores it with store_plan, then passes the same plan and the sender's steps to receive, which
 * blocks until both tasks end or time out. Receptions in a test share the engine, the database and
 * the recorded progress. Calling receive_through first swaps the engine for one whose file calls
 * go to a disk of the test's choosing.
 */
#pragma once
// A reception over real loopback TLS: the engine's receive_payload on one
// end, the scripted sender on the other, both as tasks of one runtime.
#include <asio/this_coro.hpp>

#include "../../runtime/tests/services_env.hpp"
#include "receive_fixture.hpp"
#include "scripted_sender.hpp"
#include "tarnuvo/async/async.hpp"
#include "tarnuvo/receive/payload.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace tarnuvo::receive::testing {

// Progress as the dashboard would have seen it.
class RecordingPublisher final : public transport::TransferProgressPublisher {
 public:
  // The lock is needed because runtime threads report here while the test thread may read. The
  // transfer id is dropped, so several receptions in one test add to the same list.
  void update_transfer_progress(std::string_view, std::uint64_t committed, std::uint64_t transferred) override {
    std::lock_guard lock(mutex_);
    updates_.emplace_back(committed, transferred);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> updates_;
};

struct Reception {
  // Stays empty when the listener could not be set up or the receiver task gave no result in time.
  std::optional<Result<void, ReceiveError>> result;
  Answers answers;
  // An empty string means either success or no result at all, so check ok() or the optional as
  // well.
  std::string code() const { return result && !*result ? result->error().code() : std::string(); }
  bool ok() const { return result && result->has_value(); }
};

class PayloadFixture : public ReceiveFixture {
 protected:
  void SetUp() override {
    ReceiveFixture::SetUp();
    async::RuntimeOptions options;
    options.worker_threads = 2;
    auto started = async::Runtime::start(std::move(options));
    ASSERT_TRUE(started.has_value());
    runtime_ = std::move(*started);
    // One certificate serves both ends: the client and server configurations are built from the
    // same credential.
    auto credential = transport::generate_tls_certificate();
    ASSERT_TRUE(credential.has_value());
    client_ = *transport::build_client_tls_config(*credential);
    server_ = *transport::build_server_tls_config(*credential);
    engine_ = make_engine(nullptr);
    transfer_id_.fill(1);
    session_id_.fill(0x33);
  }
  // Stops the runtime while the members still stand, since reception tasks hold a plain pointer to
  // publisher_.
  void TearDown() override { runtime_->shutdown(); }

  std::shared_ptr<state::EngineContext> make_engine(std::shared_ptr<const state::EngineEnv> env) {
    state::EngineContextSetup setup;
    setup.support_directory = dir_ / "support";
    // Only the first engine takes root_; later ones inherit its receive directory, even after a
    // test has pointed root_ elsewhere. Planned files follow the new root_ through
    // destination_root.
    setup.receive_directory = engine_ ? engine_->receive_directory : root_;
    setup.database = database_;
    setup.env = std::move(env);
    return std::make_shared<state::EngineContext>(std::move(setup));
  }

  // The receptions from here on run against `system` (the test keeps it alive).
  void receive_through(FileSystem& system) {
    auto env = runtime::testing::services_env();
    // An aliasing pointer with an empty owner: it refers to the test's disk but never deletes it.
    env->file_system = std::shared_ptr<FileSystem>(std::shared_ptr<FileSystem>(), &system);
    engine_ = make_engine(std::move(env));
  }

  PlannedFile planned(std::uint8_t n, std::string relative, std::uint64_t size, const Digest32& hash) {
    PlannedFile f;
    f.file_id = file_id(n);
    f.destination_root = root_;
    f.relative_path = relative;
    // "docs/note.txt" gives "note.txt". Without a slash, rfind returns npos, which plus 1 wraps to
    // 0, so the whole path is the name.
    f.file_name = relative.substr(relative.rfind('/') + 1);
    f.size = size;
    f.expected_hash = hash;
    return f;
  }

  // Stores the transfer and its file rows as the manifest step would.
  void store_plan(const PlanMap& plan) {
    std::vector<storage::TransferFileRecord> rows;
    for (const auto& [id, f] : plan) {
      // The row is rebuilt from the last byte of the id, so plan ids have to come from file_id(n).
      auto r = row(id[15], f.relative_path, f.size);
      r.expected_hash = f.expected_hash;
      rows.push_back(std::move(r));
    }
    insert_receive(1, storage::TransferState::transferring, rows);
  }

  Reception receive(PlanMap plan, std::vector<Step> steps, bool text_or_clipboard = false) {
    Reception out;
    auto rt = runtime_->handle();
    auto server = server_;
    auto bound = rt.block_on([](transport::TlsConfigPtr config)
                                 -> asio::awaitable<std::shared_ptr<transport::TransportListener>> {
      auto executor = co_await asio::this_coro::executor;
      // Port 0 lets the system pick a free port; the sender gets the real one from
      // listener_local_addr below.
      const transport::SocketAddress any(asio::ip::address_v4::loopback(), 0);
      auto made = transport::bind_tls_listener(executor, any, std::move(config), Duration{5, 0}, Duration{10, 0});
      if (!made) co_return nullptr;
      co_return std::make_shared<transport::TransportListener>(std::move(*made));
    }(server));
    if (!bound || !*bound) {
      ADD_FAILURE() << "no listener";
      return out;
    }
    auto listener = *bound;
    const auto address = *transport::listener_local_addr(*listener);
    auto connector = *transport::new_tls_connector(client_, std::string(transport::kTlsServerName), Duration{5, 0},
                                                   Duration{10, 0});

    PayloadContext context;
    context.engine = engine_;
    context.runtime = rt;
    context.transfer_id_text = "transfer-1";
    context.transfer_id = transfer_id_;
    // Summed before the plan is moved into the receiver task.
    for (const auto& [id, f] : plan) context.total_bytes += f.size;
    context.text_or_clipboard = text_or_clipboard;
    context.publisher = &publisher_;
    context.checkpoints = spacing_;

    auto receiver = rt.spawn([listener, context, plan = std::move(plan), session = session_id_]() mutable
                             -> asio::awaitable<Result<void, ReceiveError>> {
      auto accepted = co_await transport::accept_tcp_connection(*listener);
      if (!accepted) co_return fail(ReceiveError::transport(accepted.error()));
      auto secured_pending = transport::accept_tls_server(std::move(accepted->first), accepted->second,
                                                           listener->acceptor);
      auto secured = co_await std::move(secured_pending);
      if (!secured) co_return fail(ReceiveError::transport(secured.error()));
      transport::TlsConnection connection = std::move(*secured);
      protocol::SessionState session_state;
      // No handshake or manifest exchange runs here, so the session starts out in the transferring
      // phase.
      session_state.state = protocol::SessionPhase::transferring;
      connections::MessageSequence sequence{session, 1};
      // These three pointers refer to locals of this coroutine, which outlive the awaited
      // receive_payload.
      context.connection = &connection;
      context.session_state = &session_state;
      context.sequence = &sequence;
      auto result_pending = receive_payload(context, std::move(plan));
      auto result = co_await std::move(result_pending);
      (void)co_await transport::close(connection);
      co_return result;
    });
    auto sender = rt.spawn(play_script(connector, address, session_id_, std::move(steps)));
    // The waits run one after the other, so a stuck pair can take up to 240 seconds. A failed wait
    // is recorded as a test failure and the other side is still collected.
    auto received = receiver.wait(std::chrono::seconds(120));
    if (received) out.result = std::move(*received);
    else ADD_FAILURE() << "receiver: " << received.error().describe();
    auto answered = sender.wait(std::chrono::seconds(120));
    if (answered) out.answers = std::move(*answered);
    else ADD_FAILURE() << "sender: " << answered.error().describe();
    return out;
  }

  // One line per stored range, columns parted by "|"; an empty string when no range is stored.
  std::string verified_ranges() {
    return sqlite3("SELECT hex(file_id), start_offset, end_offset, checkpoint_generation FROM verified_ranges "
                   "ORDER BY file_id, start_offset");
  }

  std::unique_ptr<async::Runtime> runtime_;
  transport::TlsConfigPtr client_;
  transport::TlsConfigPtr server_;
  std::shared_ptr<state::EngineContext> engine_;
  TransferId transfer_id_{};
  connections::SessionId session_id_{};
  RecordingPublisher publisher_;
  CheckpointSpacing spacing_;
};

}  // namespace tarnuvo::receive::testing
