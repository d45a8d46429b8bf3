// Incoming sessions through the engine's listener over loopback TLS, against
// a sender written from the wire rules alone.
#include "session_fixture.hpp"

#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/receive/manifest.hpp"
#include "tarnuvo/receive/reply.hpp"
#include "tarnuvo/storage/devices.hpp"

namespace tarnuvo::receive::testing {
namespace {

using state::DashboardConflictDecision;
using state::DashboardConflictPolicy;

class SessionTest : public SessionFixture {};

std::uint64_t offer_number(const std::string& offer_id) { return std::stoull(offer_id.substr(9)); }

// The whole road of an accepted offer: the user is asked, two names are
// taken, one file is kept beside the old one and one is skipped, and the
// sender is told to leave the skipped one out.
TEST_F(SessionTest, AcceptedOfferWithConflictsEndsWithThePlanAndTheFiles) {
  write_file(received_ / "a.txt", "old a");
  write_file(received_ / "b.txt", "old b");
  auto sender = start(script_of({{"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", "new c"}}));

  const auto offer_id = shown_offer();
  ASSERT_TRUE(offer_id);
  ASSERT_TRUE(accept(*offer_id));
  const auto first = answer_conflict(DashboardConflictDecision::rename);
  ASSERT_TRUE(first);
  const auto second = answer_conflict(DashboardConflictDecision::skip);
  ASSERT_TRUE(second);
  // Conflicts draw from the offers' counter, one question at a time.
  EXPECT_EQ(first->request_id, "conflict-" + std::to_string(offer_number(*offer_id) + 1));
  EXPECT_EQ(second->request_id, "conflict-" + std::to_string(offer_number(*offer_id) + 2));
  EXPECT_EQ(first->peer_platform, *offer_id);
  EXPECT_EQ(first->file_name, "a.txt");
  EXPECT_EQ(second->file_name, "b.txt");

  const SenderRun run = finish(sender);
  ASSERT_TRUE(run.decision) << run.failure << run.end_code;
  EXPECT_EQ(run.decision->status, protocol::DecisionStatus::accepted);
  EXPECT_EQ(run.decision->conflict_policy, protocol::ConflictPolicy::ask);
  ASSERT_TRUE(run.plan);
  EXPECT_EQ(run.plan->entry_count, 3u);
  EXPECT_EQ(run.plan->skipped_entries, protocol::Bytes{0x02});
  EXPECT_EQ(run.results.size(), 2u);
  EXPECT_TRUE(run.errors.empty());

  EXPECT_EQ(read_file(received_ / "a.txt"), "old a");
  EXPECT_EQ(read_file(received_ / "a (1).txt"), "new a");
  EXPECT_EQ(read_file(received_ / "b.txt"), "old b");
  EXPECT_EQ(read_file(received_ / "c.txt"), "new c");
  EXPECT_TRUE(eventually([&] { return sqlite3("SELECT state, error_code IS NULL FROM transfers") == "completed|1\n"; }))
      << sqlite3("SELECT state, error_code FROM transfers");
  EXPECT_EQ(sqlite3("SELECT relative_path, state FROM transfer_files ORDER BY relative_path"),
            "a (1).txt|completed\nb.txt|skipped\nc.txt|completed\n");
  EXPECT_TRUE(state::dashboard_snapshot().conflict_requests.empty());
}

struct Refusal {
  const char* name;
  std::function<void(state::EngineContext&, Script&)> arrange;
  std::optional<state::OfferDecision> user;  // the user's answer, when asked
  const char* code;
  protocol::ErrorCode kind;
  bool retryable;
};

// Every refusal reaches the sender with its code, kind and retry flag, and
// the session ends without a stored transfer. (An offer beyond 2^44 bytes
// never gets this far: the wire's own checks refuse it on both ends.)
TEST_F(SessionTest, RefusalsCarryTheirCodeKindAndRetryFlag) {
  const std::vector<Refusal> cases = {
      {"user rejects", nullptr, state::OfferDecision{std::nullopt, DashboardConflictPolicy::ask, false},
       "transfer.offer_rejected", protocol::ErrorCode::offer_rejected, true},
      {"receiving unavailable", [](state::EngineContext& e, Script&) { e.background_blocked.store(true); },
       std::nullopt, "lifecycle.receive_unavailable", protocol::ErrorCode::offer_rejected, true},
      {"no room beside the reservations", [](state::EngineContext&, Script& s) { s.offer.total_size = 1ull << 44; },
       std::nullopt, "file.disk_full", protocol::ErrorCode::disk_full, true},
      {"user blocks", nullptr,
       state::OfferDecision{std::string("identity.device_blocked"), DashboardConflictPolicy::ask, false},
       "identity.device_blocked", protocol::ErrorCode::blocked, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->context->background_blocked.store(false);
    Script script = script_of({{"r.txt", "refused"}});
    if (c.arrange) c.arrange(*server_->context, script);
    auto sender = start(script);
    if (c.user) {
      const auto offer_id = shown_offer();
      ASSERT_TRUE(offer_id);
      ASSERT_TRUE(decide_offer(*offer_id, *c.user));
    }
    const SenderRun run = finish(sender);
    ASSERT_TRUE(run.decision) << run.failure << run.end_code;
    EXPECT_EQ(run.decision->status, protocol::DecisionStatus::rejected);
    ASSERT_TRUE(run.decision->rejection);
    EXPECT_EQ(run.decision->rejection->message_key, c.code);
    EXPECT_EQ(run.decision->rejection->code, c.kind);
    EXPECT_EQ(run.decision->rejection->retryable, c.retryable);
  }
  server_->context->background_blocked.store(false);
  EXPECT_EQ(sqlite3("SELECT count(*) FROM transfers"), "0\n");
  // An offer missed while receiving was off is remembered for the user.
  bool remembered = false;
  for (const auto& offer : state::dashboard_snapshot().missed_offers) {
    if (offer.peer_device_id == client_id() && offer.primary_file_name == "r.txt") remembered = true;
  }
  EXPECT_TRUE(remembered);
  EXPECT_TRUE(eventually([&] { return sqlite3("SELECT trust_state FROM devices").find("blocked") != std::string::npos; }))
      << sqlite3("SELECT * FROM devices");
}

// A clipboard offer from a device with a rule is taken without asking, under
// the rename policy, into the clipboard folder.
TEST_F(SessionTest, AutomaticRuleAcceptsClipboardOffer) {
  server_->context->database->with([&](storage::Connection& c) {
    storage::DeviceRecord device;
    device.device_id = client_->identity.device_id();
    device.display_name = "Sender";
    device.trust_state = storage::DeviceTrustState::verified;
    ASSERT_TRUE(storage::upsert_device(c, device).has_value());
    ASSERT_TRUE(storage::set_auto_receive_rule_record(c, device.device_id, true, 1).has_value());
  });
  Script script = script_of({{"clip.png", "picture bytes"}});
  script.offer.is_clipboard = true;
  auto sender = start(script);
  const SenderRun run = finish(sender);
  ASSERT_TRUE(run.decision) << run.failure << run.end_code;
  EXPECT_EQ(run.decision->status, protocol::DecisionStatus::accepted);
  EXPECT_EQ(run.decision->conflict_policy, protocol::ConflictPolicy::rename);
  EXPECT_EQ(run.results.size(), 1u);
  EXPECT_EQ(read_file(server_->engine.dir / "received-clipboard" / "clip.png"), "picture bytes");
  EXPECT_EQ(count_lines("AUTO_RECEIVE offer_accepted peer_id=" + connections::encode_id_hex(client_->identity.device_id()) +
                        " files=1 bytes=13 policy=rename"),
            1u);
  EXPECT_TRUE(eventually([&] { return sqlite3("SELECT state, is_clipboard FROM transfers") == "completed|1\n"; }));
}

// A peer cannot keep more than one offer in front of the user, and the
// waiting offers of all peers are bounded.
TEST_F(SessionTest, WaitingOffersAreBoundedPerPeerAndInAll) {
  auto first = start(script_of({{"first.txt", "1"}}));
  const auto offer_id = shown_offer();
  ASSERT_TRUE(offer_id);

  auto second = start(script_of({{"second.txt", "2"}}));
  const SenderRun refused = finish(second);
  ASSERT_TRUE(refused.decision) << refused.failure << refused.end_code;
  ASSERT_TRUE(refused.decision->rejection);
  EXPECT_EQ(refused.decision->rejection->message_key, "lifecycle.receive_unavailable");
  EXPECT_EQ(state::dashboard_snapshot().incoming_offers.size(), 1u);

  // Other peers fill the remaining places; a new peer then finds none.
  std::vector<async::OneshotReceiver<state::OfferDecision>> held;
  server_->context->pending_offer_decisions.with([&](auto& pending) {
    for (std::size_t i = pending.size(); i < kMaxPendingOffers; ++i) {
      auto channel = async::make_oneshot<state::OfferDecision>();
      held.push_back(std::move(channel.receiver));
      pending["incoming-held-" + std::to_string(i)] = std::make_shared<state::OfferDecisionSender>(
          state::OfferDecisionSender{std::move(channel.sender), "peer-" + std::to_string(i)});
    }
  });
  auto other = std::make_shared<TestEngine>(TestEngine::open(dir_ / "other"));
  auto third = server_->rt.spawn(run_sender(other, server_->port(), script_of({{"third.txt", "3"}})), "third");
  const SenderRun full = finish(third);
  ASSERT_TRUE(full.decision) << full.failure << full.end_code;
  ASSERT_TRUE(full.decision->rejection);
  EXPECT_EQ(full.decision->rejection->message_key, "lifecycle.receive_unavailable");

  ASSERT_TRUE(decide_offer(*offer_id, state::OfferDecision{std::nullopt, DashboardConflictPolicy::ask, false}));
  const SenderRun ended = finish(first);
  ASSERT_TRUE(ended.decision);
  EXPECT_EQ(ended.decision->status, protocol::DecisionStatus::rejected);
}

// Nobody answers for 300 s: the offer goes, nothing is sent, the session ends
// with its code.
TEST_F(SessionTest, UnansweredOfferIsWithdrawnAfterItsLimit) {
  auto sender = start(script_of({{"late.txt", "late"}}));
  const auto offer_id = shown_offer();
  ASSERT_TRUE(offer_id);
  ASSERT_TRUE(limit_runs(kOfferDecisionLimit));
  server_->timers->advance(299s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(state::dashboard_snapshot().incoming_offers.size(), 1u);
  server_->timers->advance(1s);
  EXPECT_TRUE(eventually([] { return state::dashboard_snapshot().incoming_offers.empty(); }));
  const SenderRun run = finish(sender);
  EXPECT_FALSE(run.decision);
  EXPECT_TRUE(eventually([] { return count_lines("RECV session_failed code=transfer.offer_timeout") == 1; }));
  EXPECT_FALSE(decide_offer(*offer_id, state::OfferDecision{std::nullopt, DashboardConflictPolicy::ask, true}));
}

// A sender that leaves while its offer waits takes the offer with it.
TEST_F(SessionTest, OfferIsWithdrawnWhenItsPeerLeaves) {
  // The sender leaves only once its offer is shown: leaving earlier tests the
  // session's start, not the withdrawal.
  using Held = std::optional<transport::TlsConnection>;
  auto held = std::make_shared<Held>();
  auto greeting = server_->rt.spawn(
      [](std::shared_ptr<TestEngine> client, std::uint16_t port, Script script,
         std::shared_ptr<Held> keep) -> asio::awaitable<bool> {
        auto dialing = connections::testing::dial_and_greet(client, "127.0.0.1", port, protocol::Payload(script.offer));
        auto dialed = co_await std::move(dialing);
        if (!dialed.connection) co_return false;
        *keep = std::move(dialed.connection);
        co_return true;
      }(client_, server_->port(), script_of({{"gone.txt", "gone"}}), held),
      "greeting");
  ASSERT_TRUE(shown_offer());
  auto greeted = greeting.wait(30s);
  ASSERT_TRUE(greeted && *greeted);
  auto leaving = server_->rt.spawn(
      [](std::shared_ptr<Held> keep) -> asio::awaitable<bool> {
        auto closing = transport::close(**keep);
        (void)co_await std::move(closing);
        co_return true;
      }(held),
      "leaving");
  auto left = leaving.wait(30s);
  ASSERT_TRUE(left && *left);
  EXPECT_TRUE(eventually([] { return state::dashboard_snapshot().incoming_offers.empty(); }));
  EXPECT_TRUE(server_->context->pending_offer_decisions.with([](auto& pending) { return pending.empty(); }));
}

// A name conflict nobody answers ends the reception after 300 s; the
// question goes and nothing is stored.
TEST_F(SessionTest, UnansweredConflictEndsTheReception) {
  write_file(received_ / "k.txt", "old");
  auto sender = start(script_of({{"k.txt", "new"}}));
  const auto offer_id = shown_offer();
  ASSERT_TRUE(offer_id);
  ASSERT_TRUE(accept(*offer_id));
  ASSERT_TRUE(question_waits(kConflictDecisionLimit));
  server_->timers->advance(300s);
  const SenderRun run = finish(sender);
  ASSERT_EQ(run.errors.size(), 1u) << run.end_code;
  EXPECT_EQ(run.errors[0].message_key, "file.conflict_decision_timeout");
  EXPECT_EQ(run.errors[0].code, protocol::ErrorCode::other_error);
  EXPECT_TRUE(run.errors[0].retryable);
  EXPECT_TRUE(state::dashboard_snapshot().conflict_requests.empty());
  EXPECT_EQ(sqlite3("SELECT count(*) FROM transfers"), "0\n");
}

// Questions answered just in time still cannot hold the sender past its own
// wait for the plan: the planning has one budget.
TEST_F(SessionTest, PlanningEndsWithinItsBudget) {
  for (const char* name : {"p1.txt", "p2.txt", "p3.txt"}) write_file(received_ / name, "old");
  auto sender = start(script_of({{"p1.txt", "n1"}, {"p2.txt", "n2"}, {"p3.txt", "n3"}}));
  const auto offer_id = shown_offer();
  ASSERT_TRUE(offer_id);
  ASSERT_TRUE(accept(*offer_id));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(question_waits(kConflictDecisionLimit));
    server_->timers->advance(299s);
    ASSERT_TRUE(answer_conflict(DashboardConflictDecision::overwrite));
  }
  // The last question waits only for what is left of the budget.
  ASSERT_TRUE(question_waits(kPlanBudget - 598s));
  server_->timers->advance(kPlanBudget - 598s - 1s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(state::dashboard_snapshot().conflict_requests.size(), 1u);
  server_->timers->advance(1s);
  const SenderRun run = finish(sender);
  ASSERT_EQ(run.errors.size(), 1u) << run.end_code;
  EXPECT_EQ(run.errors[0].message_key, "session.runtime_timeout");
  EXPECT_TRUE(state::dashboard_snapshot().conflict_requests.empty());
  EXPECT_EQ(read_file(received_ / "p1.txt"), "old");
}

// A manifest whose sizes do not add up to the offer's total is refused
// before anything is stored, with a reply the sender cannot retry.
TEST_F(SessionTest, ManifestWhoseSizesDoNotAddUpIsRefused) {
  Script script = script_of({{"s.txt", "sized"}}, After::manifest_only);
  script.offer.total_size += 1;
  auto sender = start(script);
  const auto offer_id = shown_offer();
  ASSERT_TRUE(offer_id);
  ASSERT_TRUE(accept(*offer_id));
  const SenderRun run = finish(sender);
  ASSERT_EQ(run.errors.size(), 1u) << run.end_code;
  EXPECT_EQ(run.errors[0].message_key, "manifest.total_size_mismatch");
  EXPECT_EQ(run.errors[0].code, protocol::ErrorCode::invalid_request);
  EXPECT_FALSE(run.errors[0].retryable);
  EXPECT_TRUE(eventually([] { return count_lines("RECV session_failed code=manifest.total_size_mismatch") == 1; }));
  EXPECT_EQ(sqlite3("SELECT count(*) FROM transfers; SELECT count(*) FROM transfer_files"), "0\n0\n");
  EXPECT_FALSE(fs::exists(received_ / "s.txt"));
}

// Under the overwrite policy a chunk that arrives unlike its digest ends the
// reception: the file already there keeps every byte, and nothing of the new
// one stands under its name, whether the bad chunk was the first or came
// after a good one was written.
TEST_F(SessionTest, CorruptedChunkUnderOverwriteLeavesTheOldFileIntact) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint64_t corrupted_at;
  };
  const Case cases[] = {
      {"only.bin", 3000, 0},
      {"second.bin", kChunk + 3000, kChunk},
  };
  auto b3sum = [](const fs::path& path) {
    auto run = tarnuvo::testing::run_command("b3sum --no-names " + tarnuvo::testing::shell_quote(path.string()));
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return run.output;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path old = received_ / c.name;
    write_file(old, "the old bytes of " + std::string(c.name));
    const std::string before = b3sum(old);
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
    Script script = script_of({{c.name, content}});
    script.corrupted = std::pair{file_id(1), c.corrupted_at};

    auto sender = start(script);
    const auto offer_id = shown_offer();
    ASSERT_TRUE(offer_id);
    ASSERT_TRUE(accept(*offer_id, DashboardConflictPolicy::overwrite));
    const SenderRun run = finish(sender);
    EXPECT_TRUE(run.results.empty());
    for (const auto& error : run.errors) EXPECT_EQ(error.message_key, "file.chunk_digest_mismatch");
    EXPECT_TRUE(eventually([&] {
      return sqlite3("SELECT state, error_code FROM transfers ORDER BY rowid DESC LIMIT 1") ==
             "failed|file.chunk_digest_mismatch\n";
    })) << sqlite3("SELECT state, error_code FROM transfers");
    EXPECT_EQ(sqlite3("SELECT count(*) FROM transfer_files WHERE state = 'completed'"), "0\n");

    EXPECT_EQ(b3sum(old), before);
    // Beside it only the hidden part file a retry resumes from, holding the
    // bytes verified before the bad chunk and nothing else.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(received_)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    std::vector<std::string> expected;
    for (const auto& earlier : cases) {
      expected.push_back(earlier.name);
      expected.push_back("." + std::string(earlier.name) + ".part");
      if (&earlier == &c) break;
    }
    std::ranges::sort(expected);
    EXPECT_EQ(names, expected);
    const fs::path part = received_ / ("." + std::string(c.name) + ".part");
    ASSERT_TRUE(fs::exists(part));
    EXPECT_EQ(read_file(part), content.substr(0, c.corrupted_at));
  }
}

// The sender's cancel notice is answered with the key its echo check takes
// as the echo, and the transfer is stored with that code. Nothing can resume
// it, so no part file of it stays behind, however far it had come.
TEST_F(SessionTest, CancelNoticeIsEchoedAndStoredAndLeavesNoPartFile) {
  struct Case {
    const char* name;
    After after;
    bool part_file_before;
  };
  for (const Case& c : {Case{"before any chunk", After::cancel, false},
                        Case{"after the first chunk", After::chunk_cancel, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path part = received_ / ".x.txt.part";
    const std::string content(3 * kChunk / 2, 'c');
    auto sender = start(script_of({{"x.txt", content}}, c.after));
    const auto offer_id = shown_offer();
    ASSERT_TRUE(offer_id);
    ASSERT_TRUE(accept(*offer_id));
    if (c.part_file_before) {
      EXPECT_TRUE(eventually([&] { return fs::exists(part); }));
    }
    const SenderRun run = finish(sender);
    ASSERT_EQ(run.errors.size(), 1u) << run.end_code;
    EXPECT_EQ(run.errors[0].message_key, "transfer.cancelled");
    EXPECT_EQ(connections::peer_response_error(protocol::Payload(run.errors[0])), "transfer.peer_cancelled");
    EXPECT_TRUE(eventually([&] {
      return sqlite3("SELECT state, error_code FROM transfers ORDER BY rowid DESC LIMIT 1") ==
             "failed|transfer.peer_cancelled\n";
    })) << sqlite3("SELECT state, error_code FROM transfers");
    EXPECT_TRUE(eventually([&] { return !fs::exists(part); }));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(received_)) names.push_back(entry.path().filename().string());
    EXPECT_TRUE(names.empty()) << ::testing::PrintToString(names);
  }
}

// After a refused manifest the receiver reads on for at most 40 MiB ...
TEST_F(SessionTest, DrainStopsAfterItsByteLimit) {
  Script script = script_of({{"d.txt", "drained"}}, After::stream);
  script.offer.total_size += 1;
  auto sender = start(script);
  const auto offer_id = shown_offer();
  ASSERT_TRUE(offer_id);
  ASSERT_TRUE(accept(*offer_id));
  const SenderRun run = finish(sender);
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_GE(run.streamed, kDrainBytes);
  EXPECT_LT(run.streamed, 120 * kMiB);
}

// ... and for at most 10 s of silence.
TEST_F(SessionTest, DrainStopsAfterItsTimeLimit) {
  Script script = script_of({{"q.txt", "quiet"}}, After::stall);
  script.offer.total_size += 1;
  auto sender = start(script);
  const auto offer_id = shown_offer();
  ASSERT_TRUE(offer_id);
  ASSERT_TRUE(accept(*offer_id));
  ASSERT_TRUE(limit_runs(10s));
  server_->timers->advance(9s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_lines("RECV session_failed code=manifest.total_size_mismatch"), 0u);
  server_->timers->advance(1s);
  EXPECT_TRUE(eventually([] { return count_lines("RECV session_failed code=manifest.total_size_mismatch") == 1; }));
  const SenderRun run = finish(sender);
  EXPECT_EQ(run.errors.size(), 1u);
}

}  // namespace
}  // namespace tarnuvo::receive::testing
