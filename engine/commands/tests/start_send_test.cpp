/*
 * Tests the start of a send and the decisions on incoming offers and conflicts, in three settings.
 * The selection tests call start_send without an engine, so just the checks and the new entry in
 * the shared dashboard state are seen. The loopback tests run whole transfers between two engines,
 * following the sender's task id on one side and the offer id on the other. The decision tests
 * play the waiting session themselves: they put a oneshot sender into the context's pending map,
 * list the matching offer or request, decide it and read the receiver.
 */
#include <functional>

#include <gtest/gtest.h>

#include "tarnuvo/async/channel.hpp"
#include "tarnuvo/files/leases.hpp"
#include "tarnuvo/state/decisions.hpp"
#include "tarnuvo/state/offers_devices.hpp"
#include "transfer_command_fixture.hpp"

namespace tarnuvo::commands {
namespace {

using namespace testing;
using state::DashboardErrorCode;
using state::StartSendCommand;

// Valid in every respect, so that a case which changes one thing is judged by that change alone.
StartSendCommand plain_send(std::string peer = "peer-1") {
  StartSendCommand command;
  command.peer_id = std::move(peer);
  command.content_kind = 1;
  command.items.push_back(files::SelectedFileMetadata{"/tmp/a.bin", "a.bin", 10, false, false, false});
  return command;
}

files::SelectedFileMetadata text_item(std::uint64_t size, bool clipboard = false, std::string name = "note.txt") {
  // An item counts as text unless it comes from the clipboard under a name without ".txt";
  // text_item(100, true, "shot.jpg") is thus a clipboard item that is not text.
  return files::SelectedFileMetadata{"/tmp/" + name, name, size, false, !clipboard || name.ends_with(".txt"),
                                     clipboard};
}

// The change is applied to a fresh plain_send(), and no expected code means that the send is
// accepted.
struct SelectionCase {
  const char* label;
  std::function<void(StartSendCommand&)> change;
  std::optional<DashboardErrorCode> expected;
};

class StartSendSelectionTest : public ::testing::Test {
 protected:
  // The device list is shared by the whole process, so it is cleared first. The three devices
  // differ in what start_send looks at: peer-1 is reachable and has an identity, peer-off is
  // unreachable, and fallback-7 is reachable without an identity.
  void SetUp() override {
    clear_engine_state();
    list_device("peer-1", "Peer", true, std::string(64, 'a'));
    list_device("peer-off", "Away", false);
    list_device("fallback-7", "Fallback", true);
  }
};

TEST_F(StartSendSelectionTest, SelectionCasesAnswerTheirCodeAndOnlyAcceptedOnesAddATask) {
  // Limits are tested in pairs, the largest value accepted and the next one refused, so that a
  // limit moved by one shows up.
  const auto invalid = DashboardErrorCode::invalid_selection;
  const std::vector<SelectionCase> cases = {
      {"plain file", [](auto&) {}, std::nullopt},
      {"100000 items", [](auto& c) { c.items.assign(100000, c.items.front()); }, std::nullopt},
      {"100001 items", [](auto& c) { c.items.assign(100001, c.items.front()); }, invalid},
      {"no item", [](auto& c) { c.items.clear(); }, invalid},
      {"path of 10240 bytes", [](auto& c) { c.items[0].path = "/" + std::string(10239, 'p'); }, std::nullopt},
      {"path of 10241 bytes", [](auto& c) { c.items[0].path = "/" + std::string(10240, 'p'); }, invalid},
      {"path with a zero byte", [](auto& c) { c.items[0].path = std::string("/a\0b", 4); }, invalid},
      {"empty name", [](auto& c) { c.items[0].name.clear(); }, invalid},
      {"name with a slash", [](auto& c) { c.items[0].name = "a/b"; }, invalid},
      {"name with a backslash", [](auto& c) { c.items[0].name = "a\\b"; }, invalid},
      {"name of 255 bytes", [](auto& c) { c.items[0].name = std::string(255, 'n'); }, std::nullopt},
      {"name of 256 bytes", [](auto& c) { c.items[0].name = std::string(256, 'n'); }, invalid},
      {"text of 1 MiB", [](auto& c) { c.content_kind = 3; c.items = {text_item(1048576)}; }, std::nullopt},
      {"text of 1 MiB and a byte", [](auto& c) { c.content_kind = 3; c.items = {text_item(1048577)}; }, invalid},
      {"empty text", [](auto& c) { c.content_kind = 3; c.items = {text_item(0)}; }, invalid},
      {"text with a second item",
       [](auto& c) {
         c.content_kind = 3;
         // The right side is built before the assignment, so front() is still the plain file.
         c.items = {text_item(5), c.items.front()};
       },
       invalid},
      {"clipboard shot.PNG of 32 MiB",
       [](auto& c) {
         c.content_kind = 4;
         // 33554432 is 32 * 1048576, the largest size accepted. The ending in capitals shows that
         // the case of ".PNG" does not matter.
         c.items = {text_item(33554432, true, "shot.PNG")};
       },
       std::nullopt},
      {"clipboard image over 32 MiB",
       [](auto& c) {
         c.content_kind = 4;
         c.items = {text_item(33554433, true, "shot.png")};
       },
       invalid},
      {"clipboard shot.jpg",
       [](auto& c) {
         c.content_kind = 4;
         // Small enough to pass the size limit, so it is the ending that gets it refused.
         c.items = {text_item(100, true, "shot.jpg")};
       },
       invalid},
      {"kind 2 without a folder", [](auto& c) { c.content_kind = 2; }, invalid},
      {"kind 0 with a folder",
       [](auto& c) {
         c.content_kind = 0;
         c.items[0].is_directory = true;
         // The size is set to 0 because a folder with a size is refused on its own; the kind has
         // to be the one thing wrong here.
         c.items[0].size = 0;
       },
       invalid},
      {"kind 5", [](auto& c) { c.content_kind = 5; }, invalid},
      {"folder of size 1",
       [](auto& c) {
         c.content_kind = 2;
         c.items[0].is_directory = true;
         // Kind and folder flag agree, which leaves the size as the one fault.
         c.items[0].size = 1;
       },
       invalid},
      {"sizes beyond 64 bits",
       [](auto& c) {
         c.items.push_back(c.items.front());
         // The second item keeps its 10 bytes, so the sum of 2^64 - 1 and 10 would wrap round to
         // 9. The overflow must be noticed, not passed on as a small total.
         c.items[0].size = ~std::uint64_t{0};
       },
       invalid},
      {"peer id of 129 bytes", [](auto& c) { c.peer_id = std::string(129, 'p'); }, DashboardErrorCode::peer_unavailable},
      {"listed but unreachable", [](auto& c) { c.peer_id = "peer-off"; }, DashboardErrorCode::peer_unavailable},
      {"not listed", [](auto& c) { c.peer_id = "peer-9"; }, DashboardErrorCode::peer_unavailable},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.label);
    StartSendCommand command = plain_send();
    item.change(command);
    // Read anew for each case, since the tasks of accepted cases stay in the list.
    const std::uint64_t before = current_revision();
    const std::size_t tasks = state::dashboard_snapshot().transfer_tasks.size();
    const auto result = start_send(nullptr, command);
    EXPECT_EQ(result.error, item.expected);
    if (item.expected) {
      // A refused selection changes nothing, not even the revision.
      EXPECT_EQ(result.snapshot.revision, before);
      EXPECT_EQ(result.snapshot.transfer_tasks.size(), tasks);
      continue;
    }
    ASSERT_EQ(result.snapshot.transfer_tasks.size(), tasks + 1);
    const auto& task = result.snapshot.transfer_tasks.front();
    // The id takes its number from the revision that the new task produced: a snapshot at revision
    // 7 has "outgoing-7" in front.
    EXPECT_EQ(task.transfer_id, "outgoing-" + std::to_string(result.snapshot.revision));
    EXPECT_EQ(result.snapshot.revision, before + 1);
    EXPECT_EQ(task.status, state::TransferTaskStatus::preparing);
    // The task carries the identity from the device list, not the key "peer-1" the command named.
    EXPECT_EQ(task.peer_device_id, std::string(64, 'a'));
    // The first item gives the task its name, and the full path is not shown.
    EXPECT_EQ(task.local_path, command.items.front().name);
    EXPECT_EQ(task.file_count, command.items.size());
  }
}

TEST_F(StartSendSelectionTest, FolderSizesDoNotCountAndAFallbackTargetGivesAnEmptyPeerId) {
  StartSendCommand command = plain_send("fallback-7");
  command.content_kind = 2;
  // Kind 2 needs at least one folder but allows files beside it.
  command.items.push_back(files::SelectedFileMetadata{"/tmp/dir", "dir", 0, true, false, false});
  command.items.push_back(files::SelectedFileMetadata{"/tmp/b.bin", "b.bin", 5, false, false, false});
  const auto result = start_send(nullptr, command);
  ASSERT_FALSE(result.error);
  const auto& task = result.snapshot.transfer_tasks.front();
  // The device was listed without an identity, so the id stays empty while the name is still
  // filled in.
  EXPECT_EQ(task.peer_device_id, "");
  EXPECT_EQ(task.peer_name, "Fallback");
  // The files have 10 and 5 bytes, and the folder adds nothing.
  EXPECT_EQ(task.total_bytes, 15u);
  EXPECT_EQ(task.send_type, 2);
}

TEST_F(StartSendSelectionTest, BackToBackSendsGetRisingIdsNewestFirst) {
  const auto first = start_send(nullptr, plain_send());
  const auto second = start_send(nullptr, plain_send());
  ASSERT_FALSE(first.error);
  ASSERT_FALSE(second.error);
  const std::string n = first.snapshot.transfer_tasks.front().transfer_id;
  const std::string m = second.snapshot.transfer_tasks.front().transfer_id;
  // The first 9 characters are "outgoing-". The rest is compared as a number, because as text "10"
  // would sort before "9".
  EXPECT_GT(std::stoull(m.substr(9)), std::stoull(n.substr(9)));
  EXPECT_EQ(second.snapshot.transfer_tasks[1].transfer_id, n);
}

TEST_F(StartSendSelectionTest, LeaseItemsAreCheckedByLeaseAndRelativeName) {
  auto token = files::register_native_directory_lease("commands-lease-1");
  ASSERT_TRUE(token) << token.error().code();
  StartSendCommand command = plain_send();
  // With a lease the path holds the token, and the name says where the item lies below the leased
  // folder.
  command.items[0].path = *token;
  // 150 + 1 + 149 bytes. The slash and the length over 255 would both be refused for an item with
  // a plain path.
  command.items[0].name = std::string(150, 'd') + "/" + std::string(149, 'f');  // 300 bytes, relative
  EXPECT_FALSE(start_send(nullptr, command).error);
  // The relative name must not climb out of the leased folder.
  command.items[0].name = "../escape";
  EXPECT_EQ(start_send(nullptr, command).error, DashboardErrorCode::invalid_selection);
  // The token has the right form and the name is plain, so the refusal comes from the missing
  // registration.
  command.items[0].path = "native-dir:v1:not-registered";
  command.items[0].name = "a";
  EXPECT_EQ(start_send(nullptr, command).error, DashboardErrorCode::invalid_selection);
  files::release_native_directory_lease(*token);
}

// ---------------------------------------------------------------- engines

class StartSendLoopbackTest : public LoopbackCommandTest {};

TEST_F(StartSendLoopbackTest, AFolderSentByCommandArrivesWhole) {
  const fs::path tree = dir_.path() / "album";
  // The tree has a file at the top and one in a subfolder, so the comparison at the end also
  // covers the nested path.
  send::testing::write_bytes(tree / "a.bin", 70000, 1);
  send::testing::write_bytes(tree / "sub" / "b.bin", 1234, 2);
  auto result = start_send(context_, folder_command(tree, target()));
  ASSERT_FALSE(result.error);
  const std::string id = result.snapshot.transfer_tasks.front().transfer_id;
  EXPECT_TRUE(logged("SEND command_accepted transfer_id=" + id));
  EXPECT_TRUE(logged("SEND command_returned transfer_id=" + id));
  // The selection is kept under the transfer id by the time the command returns.
  EXPECT_TRUE(context_->retained_sources.with([&](auto& map) { return map.contains(id); }));

  // The sender's task does not move on by itself; the offer has to be answered on the server's
  // side, under the server's own id.
  auto offer = shown_offer();
  ASSERT_TRUE(offer);
  const auto decided = decide_incoming(server_->context, {*offer, state::DashboardIncomingAction::accept,
                                                          state::DashboardConflictPolicy::rename});
  ASSERT_FALSE(decided.error);
  EXPECT_EQ(decided.snapshot.transfer_tasks.front().transfer_id, *offer);
  // Accepting creates the receive task at once, before a local path is known.
  EXPECT_EQ(decided.snapshot.transfer_tasks.front().local_path, "");
  // The comma expression dumps the collected lines just when the assertion fails, and then streams
  // an empty string.
  ASSERT_TRUE(reaches(id, state::TransferTaskStatus::completed)) << (dump_lines(), "");
  EXPECT_EQ(send::testing::b3sum_tree(tree), send::testing::b3sum_tree(received_ / "album"));
}

// A text and a clipboard image: sent by command, accepted with a policy the
// offer overrides, and the file each side then hands out is the same.
TEST_F(StartSendLoopbackTest, TextAndClipboardImageArriveAndBothSidesHandOutTheSameFile) {
  struct Piece {
    const char* label;
    std::string name;
    std::string bytes;
    std::uint8_t kind;
    bool text;
  };
  const std::vector<Piece> pieces = {
      {"text", "note.txt", "hello there, \xC3\xA9t\xC3\xA9", 3, true},
      {"clipboard image", "shot.PNG", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(70000, 'i'), 4, false},
  };
  for (const auto& piece : pieces) {
    SCOPED_TRACE(piece.label);
    // Each piece gets its own folder, named after its label.
    const fs::path source = dir_.path() / "outbox" / piece.label / piece.name;
    fs::create_directories(source.parent_path());
    std::ofstream(source, std::ios::binary) << piece.bytes;
    StartSendCommand command;
    command.peer_id = target();
    command.content_kind = piece.kind;
    command.items.push_back(files::SelectedFileMetadata{source.string(), piece.name, piece.bytes.size(), false,
                                                        piece.text, piece.kind == 4});
    const auto started = start_send(context_, command);
    ASSERT_FALSE(started.error);
    const std::string id = started.snapshot.transfer_tasks.front().transfer_id;
    auto offer = shown_offer();
    ASSERT_TRUE(offer);
    const auto decided = decide_incoming(server_->context, {*offer, state::DashboardIncomingAction::accept,
                                                            state::DashboardConflictPolicy::skip});
    ASSERT_FALSE(decided.error);
    // The command asked for skip. Texts and clipboard images are taken with rename, and the task
    // shows the policy in force.
    EXPECT_EQ(decided.snapshot.transfer_tasks.front().conflict_policy, state::DashboardConflictPolicy::rename);
    ASSERT_TRUE(reaches(id, state::TransferTaskStatus::completed)) << (dump_lines(), "");
    // Each engine moves its own task, so the sender being done does not mean that the receiver is.
    ASSERT_TRUE(reaches(*offer, state::TransferTaskStatus::completed));
    auto sent = text_transfer_path(context_, id);
    ASSERT_TRUE(sent) << sent.error().step();
    std::optional<std::string> received;
    // The path is polled because it need not be there the moment the task shows completed.
    connections::testing::eventually([&] {
      auto path = text_transfer_path(server_->context, *offer);
      if (path) received = *path;
      return received.has_value();
    });
    // On failure the path is asked for once more, just to print the step at which it fails.
    ASSERT_TRUE(received) << text_transfer_path(server_->context, *offer).error().step();
    // Without names the output is the digest alone, so files at different paths can be compared by
    // it.
    const auto sum = [](const std::string& path) {
      auto run = tarnuvo::testing::run_command("b3sum --no-names " + tarnuvo::testing::shell_quote(path));
      EXPECT_EQ(run.exit_code, 0);
      return run.output;
    };
    EXPECT_EQ(sum(*sent), sum(*received));
    EXPECT_EQ(sum(*sent), sum(source.string()));
  }
}

TEST_F(StartSendLoopbackTest, ARejectedOfferFailsTheSendAndMakesNoReceiveTask) {
  const fs::path tree = dir_.path() / "refused";
  send::testing::write_bytes(tree / "a.bin", 100, 3);
  const auto started = start_send(context_, folder_command(tree, target()));
  ASSERT_FALSE(started.error);
  const std::string id = started.snapshot.transfer_tasks.front().transfer_id;
  auto offer = shown_offer();
  ASSERT_TRUE(offer);
  EXPECT_FALSE(decide_incoming(server_->context, {*offer, state::DashboardIncomingAction::reject, {}}).error);
  // The checks below look for something that must be absent, so they wait until the refusal has
  // reached the sender.
  ASSERT_TRUE(reaches(id, state::TransferTaskStatus::failed)) << (dump_lines(), "");
  EXPECT_FALSE(listed_task(*offer));
  EXPECT_FALSE(fs::exists(received_ / "refused"));
}

TEST_F(StartSendLoopbackTest, ATargetThatIsThisDeviceIsRefused) {
  state::RouteEntry self;
  // The route has no address at all; this engine's own device id is enough to recognise it.
  self.identity = state::RouteIdentity::device_id(client_->identity.device_id());
  context_->paired_devices.with([&](auto& routes) { routes.insert_or_assign("self-key", self); });
  // Listed as reachable, so that the send is not refused earlier as peer_unavailable.
  list_device("self-key", "Me", true);
  const std::uint64_t before = current_revision();
  const auto result = start_send(context_, plain_send("self-key"));
  EXPECT_EQ(result.error, DashboardErrorCode::self_connection);
  EXPECT_EQ(result.snapshot.revision, before + 1);  // the line only
  EXPECT_TRUE(result.snapshot.transfer_tasks.empty());
  EXPECT_TRUE(logged("SEND rejected_self_route target_id=self-key"));
}

// --------------------------------------------------------------- decisions

// A session's waiting entry, as the receiving side enters it.
struct WaitingOffer {
  // Holds the receiving end, which the caller must keep while it expects a decision.
  async::OneshotReceiver<state::OfferDecision> receiver;
};

// Enters the sender in the pending map before the offer is listed, so that a listed offer already
// has its session waiting. The peer's device id is stored beside the sender.
WaitingOffer wait_for_offer(state::EngineContext& context, const state::IncomingOffer& offer) {
  auto channel = async::make_oneshot<state::OfferDecision>();
  context.pending_offer_decisions.with([&](auto& pending) {
    pending[offer.offer_id] =
        std::make_shared<state::OfferDecisionSender>(state::OfferDecisionSender{std::move(channel.sender), offer.peer_device_id});
  });
  state::push_incoming_offer(offer);
  return WaitingOffer{std::move(channel.receiver)};
}

state::IncomingOffer an_offer(std::string id, bool text = false) {
  state::IncomingOffer offer;
  offer.offer_id = std::move(id);
  offer.peer_name = "Sender";
  // 64 hex digits, a full device id of 32 bytes. The block test finds the same text again in the
  // trust store and in the device list.
  offer.peer_device_id = std::string(64, 'b');
  offer.file_count = 1;
  offer.primary_file_name = "first.bin";
  offer.total_size = 42;
  offer.is_text = text;
  // Matches the kinds used for sending: 3 for a text, 1 for files.
  offer.send_type = text ? 3 : 1;
  return offer;
}

class DecisionTest : public LocalEngineTest {};

TEST_F(DecisionTest, PoliciesReachTheWaitingSessionAndTheTask) {
  struct PolicyCase {
    const char* label;
    bool text;
    state::DashboardIncomingAction action;
    state::DashboardConflictPolicy asked;
    bool accepted;
    state::DashboardConflictPolicy sent;
    std::optional<std::string> reason;
  };
  using A = state::DashboardIncomingAction;
  using P = state::DashboardConflictPolicy;
  // A text offer turns skip into rename; the other policies pass through as asked, even with a
  // refusal. Reject and block both answer "not accepted", and block alone adds a rejection code.
  const std::vector<PolicyCase> cases = {
      {"text offer with skip", true, A::accept, P::skip, true, P::rename, std::nullopt},
      {"file offer with ask", false, A::accept, P::ask, true, P::ask, std::nullopt},
      {"reject", false, A::reject, P::overwrite, false, P::overwrite, std::nullopt},
      {"block", false, A::block, P::ask, false, P::ask, std::string("identity.device_blocked")},
  };
  int n = 0;
  for (const auto& item : cases) {
    SCOPED_TRACE(item.label);
    const std::string id = "incoming-" + std::to_string(++n);
    auto waiting = wait_for_offer(*context_, an_offer(id, item.text));
    const auto result = decide_incoming(context_, {id, item.action, item.asked});
    EXPECT_FALSE(result.error);
    EXPECT_TRUE(result.snapshot.incoming_offers.empty());
    // Does not wait, so the decision must have been sent by the time decide_incoming returned.
    auto sent = waiting.receiver.try_receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->accepted, item.accepted);
    EXPECT_EQ(sent->policy, item.sent);
    EXPECT_EQ(sent->rejection_code, item.reason);
    const auto task = listed_task(id);
    // A receive task exists exactly for the accepted offers.
    EXPECT_EQ(task.has_value(), item.accepted);
    if (task) {
      EXPECT_EQ(task->conflict_policy, item.sent);
      EXPECT_EQ(task->local_path, "");
      EXPECT_EQ(task->direction, state::TransferDirection::receive);
    }
    // The first decision used the offer up, so repeating it finds nothing to decide.
    EXPECT_EQ(decide_incoming(context_, {id, item.action, item.asked}).error, DashboardErrorCode::offer_unavailable);
  }
}

// The session stopped waiting (timed out or its peer left) while the offer
// was still listed: no task may be made that nobody moves on.
TEST_F(DecisionTest, AcceptWithoutAWaitingSessionRemovesTheOfferAndMakesNoTask) {
  // Listed without an entry in the pending map, unlike the offers made by wait_for_offer.
  state::push_incoming_offer(an_offer("incoming-50"));
  const std::uint64_t before = current_revision();
  const auto result = decide_incoming(context_, {"incoming-50", state::DashboardIncomingAction::accept,
                                                 state::DashboardConflictPolicy::rename});
  EXPECT_EQ(result.error, DashboardErrorCode::offer_unavailable);
  EXPECT_TRUE(result.snapshot.incoming_offers.empty());
  EXPECT_FALSE(listed_task("incoming-50"));
  EXPECT_EQ(result.snapshot.revision, before + 2);  // the decision line, then the removal
  // Nothing may stay behind under the id that a later cancel or pause could find.
  EXPECT_FALSE(context_->transfer_controls.with([](auto& c) { return c.contains("incoming-50"); }));
}

TEST_F(DecisionTest, BlockWithoutAWaitingSessionStillBlocksTheDevice) {
  state::push_incoming_offer(an_offer("incoming-51"));
  const auto result = decide_incoming(context_, {"incoming-51", state::DashboardIncomingAction::block,
                                                 state::DashboardConflictPolicy::ask});
  // The answer is still an error, because no session could be told; the block itself is carried
  // out all the same.
  EXPECT_EQ(result.error, DashboardErrorCode::offer_unavailable);
  const auto blocked = context_->trust_store->with_lock(
      [](identity::TrustStore& store) { return identity::blocked_device_ids(store); });
  ASSERT_EQ(blocked.size(), 1u);
  // The device to block is known from the offer alone.
  EXPECT_EQ(to_hex(blocked.front()), std::string(64, 'b'));
  const auto shown = state::dashboard_snapshot().blocked_devices;
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown.front().device_id, std::string(64, 'b'));
  // The block has to be in the database as well, not just in the open trust store and the
  // dashboard.
  EXPECT_EQ(send::testing::sqlite_of(engine_->dir, "SELECT trust_state FROM devices;"), "blocked\n");
}

TEST_F(DecisionTest, NoEngineOrUnknownOfferAnswersOfferUnavailableAndLogsTheDecision) {
  // Without an engine there is no pending map to look in, yet the decision line is written.
  const auto without = decide_incoming(nullptr, {"incoming-x", state::DashboardIncomingAction::reject, {}});
  EXPECT_EQ(without.error, DashboardErrorCode::offer_unavailable);
  EXPECT_TRUE(logged("RECV offer_decision transfer_id=incoming-x decision=reject"));
  // A session that waits for an offer not listed yet keeps waiting.
  auto channel = async::make_oneshot<state::OfferDecision>();
  // Just the pending entry is made; no offer is pushed, so the dashboard does not know
  // "incoming-y".
  context_->pending_offer_decisions.with([&](auto& pending) {
    pending["incoming-y"] = std::make_shared<state::OfferDecisionSender>(
        state::OfferDecisionSender{std::move(channel.sender), std::string(64, 'c')});
  });
  EXPECT_EQ(decide_incoming(context_, {"incoming-y", state::DashboardIncomingAction::accept, {}}).error,
            DashboardErrorCode::offer_unavailable);
  // The sender must stay in the map. Taking it out would cut off the session before its offer
  // could be shown.
  EXPECT_TRUE(context_->pending_offer_decisions.with([](auto& p) { return p.contains("incoming-y"); }));
}

TEST_F(DecisionTest, ConflictDecisionsReachTheSessionOnceAndStaleRequestsGoWithoutARevision) {
  auto channel = async::make_oneshot<state::DashboardConflictDecision>();
  context_->pending_conflict_decisions.with([&](auto& pending) {
    // As with offers, the sender is entered before the request is listed.
    pending["conflict-1"] = std::make_shared<state::ConflictDecisionSender>(
        state::ConflictDecisionSender{std::move(channel.sender)});
  });
  state::push_conflict_request({"conflict-1", "linux", "a.txt", 0});
  const auto decided = decide_conflict(context_, {"conflict-1", state::DashboardConflictDecision::rename});
  EXPECT_FALSE(decided.error);
  EXPECT_TRUE(decided.snapshot.conflict_requests.empty());
  auto sent = channel.receiver.try_receive();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, state::DashboardConflictDecision::rename);

  // No sender is entered for this one, as if its session had gone.
  state::push_conflict_request({"conflict-2", "linux", "b.txt", 0});
  // Read after the push, so a difference could only come from the decision.
  const std::uint64_t before = current_revision();
  const auto stale = decide_conflict(context_, {"conflict-2", state::DashboardConflictDecision::skip});
  EXPECT_EQ(stale.error, DashboardErrorCode::conflict_unavailable);
  EXPECT_TRUE(stale.snapshot.conflict_requests.empty());
  // The request is taken off the list without a new revision, whereas a stale offer moves the
  // revision on by two.
  EXPECT_EQ(stale.snapshot.revision, before);
}

}  // namespace
}  // namespace tarnuvo::commands
