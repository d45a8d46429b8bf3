// The resume of an interrupted send, end to end: a relay between the two
// engines cuts the first connection part way through the payload, the
// sender comes back under the same session id and only what the receiver
// had not verified crosses again.
#include <regex>

#include "resume_fixture.hpp"
#include "tarnuvo/common/random.hpp"
#include "tarnuvo/connections/listener.hpp"

namespace tarnuvo::send::testing {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(ResumeBackoff, PausesDependOnlyOnTheSessionId) {
  const state::SessionId session_id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(resume_backoff_seed(session_id), 0x0102030405060708ull);
  connections::ReconnectBackoff first{0, resume_backoff_seed(session_id), 0};
  connections::ReconnectBackoff again = first;
  const std::int64_t bases[] = {200, 500, 1000, 2000, 5000, 8000, 10000, 10000, 10000};
  for (const std::int64_t base : bases) {
    SCOPED_TRACE(base);
    const auto delay = connections::next_reconnect_delay(first);
    EXPECT_EQ(delay, connections::next_reconnect_delay(again));
    EXPECT_GE(delay.count(), base * 8 / 10);
    EXPECT_LE(delay.count(), std::min<std::int64_t>(base * 12 / 10, 10000));
  }
}

class SendResume : public ResumeFixture {
 protected:
  static bool interrupted(const std::string& id) {
    return eventually([&] {
      const auto task = task_of(id);
      return task && task->status == state::TransferTaskStatus::retrying &&
             task->error_code == std::optional<std::string>("connection.interrupted");
    }, 30s);
  }
};

TEST_F(SendResume, CutTransferResumesWithOnlyTheMissingBytes) {
  const fs::path tree = dir_ / "outbox" / "resumed";
  write_bytes(tree / "big.bin", 40 * kMiB, 7);
  write_bytes(tree / "small" / "b.bin", 100'000, 8);
  const std::uint64_t total = 40 * kMiB + 100'000;
  CuttingRelay proxy("127.0.0.1", server_->port(), 30 * kMiB);
  route_through(proxy);

  auto task = start("send-resumed", folder_command(tree, target()));
  ASSERT_TRUE(accept_next());
  finish(task);
  const auto done = task_of("send-resumed");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, state::TransferTaskStatus::completed) << done->error_code.value_or("");
  EXPECT_EQ(b3sum_tree(received_ / "resumed"), b3sum_tree(tree));
  EXPECT_EQ(count_lines("SEND resume_handoff transfer_id=send-resumed"), 1u);

  // One transfer on each side, under one session id, finished on both.
  EXPECT_EQ(sender_sql("SELECT state FROM transfers"), "completed\n");
  EXPECT_TRUE(eventually([&] { return receiver_sql("SELECT state FROM transfers") == "completed\n"; }))
      << receiver_sql("SELECT state, error_code FROM transfers");
  EXPECT_EQ(receiver_sql("SELECT lower(hex(session_id)) FROM transfers"),
            sender_sql("SELECT lower(hex(session_id)) FROM transfers"));

  const auto verified = announced_verified_bytes();
  ASSERT_TRUE(verified);
  EXPECT_GT(*verified, 0u);
  const auto forwarded = proxy.forwarded();
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(forwarded[0], 30 * kMiB);
  // The gaps and the messages around them; nothing the receiver held.
  EXPECT_GE(forwarded[1], total - *verified);
  EXPECT_LT(forwarded[1], total - *verified + kMiB);
}

// A transfer of 20,000 files asks with a query beyond one control frame:
// the resume ends at once with its code, and the receiver is asked nothing.
TEST_F(SendResume, QueryBeyondOneFrameEndsTheResume) {
  runtime::StartupResume request;
  request.context = context_;
  request.task_id = "send-huge";
  auto settings = connections::session_client_tls_settings(*context_);
  ASSERT_TRUE(settings);
  request.settings = std::move(*settings);
  request.target_id = target();
  request.session_id = secure_random_array<16>();
  request.peer_device_id = server_->engine.identity.device_id();
  for (std::uint64_t i = 1; i <= 20'000; ++i) {
    runtime::ResumeSource source;
    source.relative_path = "huge/" + std::to_string(i);
    source.source = (dir_ / "missing").string();
    source.size = 1;
    source.file_id = manifest_file_id(i);
    source.expected_hash = Digest{};
    request.sources.push_back(std::move(source));
  }
  request.total_bytes = 20'000;
  ResumeOptions options;
  options.route = quick().route;
  auto resuming = client_runtime_->handle().spawn(
      [request, options](async::TaskScope scope) {
        return resume_outgoing_transfer(std::move(scope), request, options);
      },
      "resume_huge");
  auto ended = resuming.wait(60s);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().code(), "protocol.frame_too_large");
  EXPECT_EQ(count_lines("RECV resume_accepted"), 0u);
}

// The device at the route is not the transfer's receiver: the resume ends
// with "identity.peer_changed" and pins nothing of the device it met.
TEST_F(SendResume, ChangedPeerEndsTheResumeWithNothingPinned) {
  runtime::StartupResume request;
  request.context = context_;
  request.task_id = "send-elsewhere";
  auto settings = connections::session_client_tls_settings(*context_);
  ASSERT_TRUE(settings);
  request.settings = std::move(*settings);
  request.target_id = target();
  request.session_id = secure_random_array<16>();
  request.peer_device_id = secure_random_array<32>();
  ResumeOptions options;
  options.route = quick().route;
  auto resuming = client_runtime_->handle().spawn(
      [request, options](async::TaskScope scope) {
        return resume_outgoing_transfer(std::move(scope), request, options);
      },
      "resume_elsewhere");
  auto ended = resuming.wait(60s);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().code(), "identity.peer_changed");
  EXPECT_EQ(sender_sql("SELECT count(*) FROM devices"), "0\n");
  EXPECT_EQ(count_lines("RECV resume_accepted"), 0u);
}

// The resume's pauses and the cancel while it waits, on the sender's own clock.
class SendResumeOnManualTime : public SendResume {
 protected:
  void SetUp() override {
    client_timers_ = std::make_shared<async::ManualTimers>();
    set_up(nullptr);
    quick_resume();
  }

  // The stored outgoing transfer as start-up reads it back.
  std::optional<state::RecoveredTransfer> stored_send() {
    state::RecoveredTransfer restored;
    const bool loaded = context_->database->with([&](storage::Connection& connection) {
      auto transfers = storage::list_transfers(connection, 10);
      if (!transfers || transfers->size() != 1) return false;
      restored.transfer = transfers->front();
      auto files = storage::list_transfer_files(connection, restored.transfer.transfer_id);
      if (!files) return false;
      restored.files = std::move(*files);
      return true;
    });
    if (!loaded) return std::nullopt;
    return restored;
  }

  // True when no second connection came within a short real-time wait.
  static bool still_one(const CuttingRelay& proxy) {
    std::this_thread::sleep_for(200ms);
    return proxy.forwarded().size() == 1;
  }
};

TEST_F(SendResumeOnManualTime, FirstAttemptWaitsItsPauseThenFinishesTheTransfer) {
  const fs::path tree = dir_ / "outbox" / "paused";
  write_bytes(tree / "a.bin", 12 * kMiB, 9);
  CuttingRelay proxy("127.0.0.1", server_->port(), 6 * kMiB);
  route_through(proxy);
  auto task = start("send-paused", folder_command(tree, target()));
  ASSERT_TRUE(accept_next());
  ASSERT_TRUE(interrupted("send-paused"));

  // The first pause: 200 ms give or take a fifth, drawn from the session id.
  const auto session_hex = from_hex(sender_sql("SELECT lower(hex(session_id)) FROM transfers").substr(0, 32));
  ASSERT_TRUE(session_hex && session_hex->size() == 16);
  state::SessionId session_id{};
  std::copy(session_hex->begin(), session_hex->end(), session_id.begin());
  connections::ReconnectBackoff backoff{0, resume_backoff_seed(session_id), 0};
  const auto pause = connections::next_reconnect_delay(backoff);
  EXPECT_GE(pause, 160ms);
  EXPECT_LE(pause, 240ms);
  const auto paused_at = client_timers_->clock().steady_now();
  ASSERT_TRUE(eventually([&] { return client_timers_->waiting_until(paused_at + pause) == 1; }, 30s));
  client_timers_->advance(pause - 1ns);
  EXPECT_TRUE(still_one(proxy));
  client_timers_->advance(1ns);
  ASSERT_TRUE(eventually([&] { return proxy.forwarded().size() == 2; }, 30s));
  finish(task);
  const auto done = task_of("send-paused");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, state::TransferTaskStatus::completed) << done->error_code.value_or("");
  EXPECT_EQ(b3sum_tree(received_ / "paused"), b3sum_tree(tree));
}

// Cancelled while the resume waits for its pause: the receiver learns of it
// over a new connection, which it echoes; both sides store the end.
TEST_F(SendResumeOnManualTime, CancelWhileWaitingIsDeliveredOverANewConnection) {
  const fs::path tree = dir_ / "outbox" / "dropped";
  write_bytes(tree / "a.bin", 12 * kMiB, 10);
  CuttingRelay proxy("127.0.0.1", server_->port(), 6 * kMiB);
  route_through(proxy);
  auto task = start("send-dropped", folder_command(tree, target()));
  ASSERT_TRUE(accept_next());
  ASSERT_TRUE(interrupted("send-dropped"));
  EXPECT_TRUE(still_one(proxy));
  ASSERT_TRUE(eventually([&] { return receiver_sql("SELECT state FROM transfers") == "waiting_for_peer\n"; }, 30s));

  set_control("send-dropped", state::TransferControlState::cancelled);
  finish(task);
  EXPECT_EQ(count_lines("SEND cancel_notice transfer_id=send-dropped path=reconnect outcome=echoed"), 1u);
  EXPECT_EQ(count_lines("SEND cancel_notice_reconnect transfer_id=send-dropped reason=no_connection delivered=true"),
            1u);
  EXPECT_EQ(sender_sql("SELECT state FROM transfers"), "cancelled\n");
  EXPECT_TRUE(eventually(
      [&] { return receiver_sql("SELECT state, error_code FROM transfers") == "failed|transfer.peer_cancelled\n"; }))
      << receiver_sql("SELECT state, error_code FROM transfers");
  EXPECT_FALSE(fs::exists(received_ / "dropped" / "a.bin"));
}

// A send restored from storage and cancelled before its resume ran: the
// receiver, still waiting for it, is told over a new connection under the
// restored transfer's label.
TEST_F(SendResumeOnManualTime, RestoredCancelReachesTheWaitingReceiver) {
  const fs::path tree = dir_ / "outbox" / "restored";
  write_bytes(tree / "a.bin", 12 * kMiB, 11);
  write_bytes(tree / "b.bin", 1000, 12);
  CuttingRelay proxy("127.0.0.1", server_->port(), 6 * kMiB);
  route_through(proxy);
  auto task = start("send-restored", folder_command(tree, target()));
  ASSERT_TRUE(accept_next());
  ASSERT_TRUE(interrupted("send-restored"));
  ASSERT_TRUE(eventually([&] { return receiver_sql("SELECT state FROM transfers") == "waiting_for_peer\n"; }, 30s));
  // The engine went away with the resume waiting.
  task.abort();
  (void)task.wait(30s);

  const auto loaded = stored_send();
  ASSERT_TRUE(loaded);
  const state::RecoveredTransfer& restored = *loaded;
  const connections::ResumeTarget target = connections::restored_resume_target(restored);
  const std::string label = runtime::recovered_label(restored.transfer.session_id);
  EXPECT_EQ(target.label, label);
  ASSERT_EQ(target.files.size(), 2u);
  EXPECT_EQ(target.files[0].size + target.files[1].size, 12 * kMiB + 1000);

  auto context = context_;
  auto notifying = client_runtime_->handle().spawn(
      [context, restored](async::TaskScope scope) -> asio::awaitable<void> {
        return connections::notify_restored_cancel(std::move(scope), context, restored);
      },
      "restored_cancel");
  ASSERT_TRUE(notifying.wait(60s));
  EXPECT_EQ(count_lines("SEND cancel_notice transfer_id=" + label + " path=reconnect outcome=echoed"), 1u);
  EXPECT_EQ(count_lines("SEND cancel_notice_reconnect transfer_id=" + label + " reason=restored delivered=true"), 1u);
  EXPECT_TRUE(eventually(
      [&] { return receiver_sql("SELECT state, error_code FROM transfers") == "failed|transfer.peer_cancelled\n"; }))
      << receiver_sql("SELECT state, error_code FROM transfers");
}

// The sender stopped with the resume waiting; at the next start, the
// recovery pass resumes the stored send to its end.
TEST_F(SendResumeOnManualTime, StoredSendIsResumedAtStartUp) {
  const fs::path tree = dir_ / "outbox" / "restarted";
  write_bytes(tree / "a.bin", 12 * kMiB, 13);
  write_bytes(tree / "sub" / "b.bin", 3000, 14);
  CuttingRelay proxy("127.0.0.1", server_->port(), 6 * kMiB);
  route_through(proxy);
  auto task = start("send-restarted", folder_command(tree, target()));
  ASSERT_TRUE(accept_next());
  ASSERT_TRUE(interrupted("send-restarted"));
  task.abort();
  (void)task.wait(30s);
  EXPECT_EQ(sender_sql("SELECT state FROM transfers"), "waiting_for_peer\n");

  auto restored = stored_send();
  ASSERT_TRUE(restored);
  connections::install_connection_services(services());
  auto resuming = client_runtime_->handle().spawn(runtime::run_startup_resume(context_, *restored, target()),
                                                  "startup_resume");
  // The sender's clock moves on until the resume has ended: an attempt the
  // receiver turns away (its first session not yet over) waits a pause.
  ASSERT_TRUE(eventually([&] {
    client_timers_->advance(50ms);
    return resuming.wait(20ms).has_value();
  }, 60s)) << proxy.forwarded().size() << " connections";
  EXPECT_EQ(b3sum_tree(received_ / "restarted"), b3sum_tree(tree));
  EXPECT_EQ(sender_sql("SELECT state FROM transfers"), "completed\n");
  EXPECT_TRUE(eventually([&] { return receiver_sql("SELECT state FROM transfers") == "completed\n"; }))
      << receiver_sql("SELECT state, error_code FROM transfers");
}

// Without a resume to hand it to, a lost connection fails the task but the
// transfer stays stored as waiting for its peer, for the next start.
TEST_F(SendResume, LostConnectionWithoutAResumeStaysResumable) {
  services().resume_outgoing_transfer = nullptr;
  const fs::path tree = dir_ / "outbox" / "unresumed";
  write_bytes(tree / "a.bin", 12 * kMiB, 15);
  CuttingRelay proxy("127.0.0.1", server_->port(), 6 * kMiB);
  route_through(proxy);
  auto task = start("send-unresumed", folder_command(tree, target()));
  ASSERT_TRUE(accept_next());
  finish(task);
  const auto done = task_of("send-unresumed");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, state::TransferTaskStatus::failed);
  ASSERT_TRUE(done->error_code);
  EXPECT_TRUE(is_connection_loss(*done->error_code)) << *done->error_code;
  EXPECT_TRUE(sender_sql("SELECT state FROM transfers").starts_with("waiting_for_peer")) << sender_sql("SELECT state FROM transfers");
}

}  // namespace
}  // namespace tarnuvo::send::testing
