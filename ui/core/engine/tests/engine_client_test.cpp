// The engine client over the fake engine library: start-up, calls and their
// answer frames, streams, the facade's mapping and the discovery events.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "fake_engine_control.hpp"
#include "tarnuvo/interface_codec/snapshot_codec.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/ui/engine/model_mapping.hpp"
#include "tarnuvo/ui/engine/native_engine_api.hpp"

namespace tarnuvo::ui {
namespace {

using testing::FakeEngine;
using testing::fakeEngineFolder;
using testing::spinALittle;
using testing::spinUntil;
namespace fn = engine_function;

// Builds a success answer as the kind byte 0 followed by the wire encoding of the value. The tests
// either script it as the answer to a function or post it to an open stream port.
template <class T>
std::vector<std::uint8_t> successFrame(const T& value) {
  wire::WireWriter out;
  out.u8(0);
  wire::encode(out, value);
  return out.take();
}

// A frame whose payload is a single text, under a kind byte chosen by the caller. In these tests 0
// is a text result, 1 an error text and 3 a failure report.
std::vector<std::uint8_t> textFrame(std::uint8_t kind, std::string_view text) {
  wire::WireWriter out;
  out.u8(kind);
  out.text(text);
  return out.take();
}

// Takes the full unsigned range, so a test can answer with values that no signed 64-bit integer
// holds.
std::vector<std::uint8_t> u64Frame(std::uint64_t value) {
  wire::WireWriter out;
  out.u8(0);
  out.u64(value);
  return out.take();
}

// Turns recorded argument bytes back into the command they encode. A failed decode is reported
// without stopping the test and gives T{}, so the field checks that follow still run, on default
// values.
template <class T>
T decodeArguments(const std::vector<std::uint8_t>& bytes) {
  auto decoded = wire::decode_exactly<T>(bytes);
  EXPECT_TRUE(decoded.has_value());
  return decoded.value_or(T{});
}

// Waits for a callback's one answer.
template <class T>
struct Answer {
  // Empty until the callback has run, which is what get() waits for.
  std::optional<Result<T, EngineCallError>> value;
  // The callback keeps a pointer to this object, so an Answer has to stay alive and in place until
  // its answer has arrived.
  ApiDone<T> done() {
    return [this](Result<T, EngineCallError> result) { value = std::move(result); };
  }
  // Spins until the answer is there. If it never comes, the expectation fails and a
  // not-initialized error is returned, so the caller never reads an empty optional.
  Result<T, EngineCallError> get() {
    EXPECT_TRUE(spinUntil([&] { return value.has_value(); }));
    return value.value_or(fail(EngineCallError::notInitialized()));
  }
};

// Something valid for the dashboard start to answer with. No test compares these fields, so they
// matter only in that they decode.
wire::DashboardEngineInitialization initialization() {
  return {std::string(32, 'a'), "Quiet Heron", 53317};
}

// Members are destroyed in reverse order, so the client goes before the library it was built on,
// and both go before the preferences, the debug lines and the folder that the platform callbacks
// use. Keep that order when adding members.
struct ClientTest : ::testing::Test {
  FakeEngine fake;
  tarnuvo::testing::TempDir dir;
  // The client gets only the address of this object, and tests report diagnostics straight into
  // it, before or after the start.
  ReceivePreferences preferences{nullptr, nullptr};
  std::vector<std::string> debugLines;
  // Counts the requests for the support folder, which shows whether a start reached its folder
  // step and whether a retry repeated it.
  int supportLookups = 0;
  // Read when the downloads folder is asked for, not when the client is built, so a test can still
  // change it between SetUp and the start.
  bool hasDownloads = true;
  std::unique_ptr<EngineLibrary> library;
  std::unique_ptr<EngineClient> client;

  void SetUp() override {
    // As the engine keeps it once started; the preferences store in it.
    std::filesystem::create_directories(dir / "support");
    // A test that needs another variant calls open again, which replaces this client and library.
    open("good");
  }

  void open(const char* variant) {
    // The old client has to go first, because it was built on the library that the next line
    // replaces.
    client.reset();
    library = std::make_unique<EngineLibrary>(fakeEngineFolder(variant));
    StartupPlatform platform;
    platform.supportDirectory = [this] {
      ++supportLookups;
      return dir / "support";
    };
    platform.downloadsDirectory = [this]() -> std::optional<std::filesystem::path> {
      // No value here is what sends the receive folder to Documents instead.
      if (!hasDownloads) return std::nullopt;
      return dir / "Downloads";
    };
    platform.documentsDirectory = [this] { return dir / "Documents"; };
    platform.localeName = [] { return std::string("de_DE"); };
    // The locale is made part of the name, so that the name seen by the engine also proves which
    // locale was passed: de_DE gives name-for-de_DE.
    platform.deviceName = [](std::string_view locale) { return "name-for-" + std::string(locale); };
    platform.preferences = &preferences;
    platform.debugLine = [this](const std::string& line) { debugLines.push_back(line); };
    client = std::make_unique<EngineClient>(*library, std::move(platform));
  }

  // Runs one initialize through to its answer. The engine's answers have to be scripted before
  // this, since the calls are made while it spins.
  Result<Done, EngineCallError> start() {
    Answer<Done> answer;
    client->initialize(answer.done());
    return answer.get();
  }

  // An ASSERT in a helper leaves only the helper, so after a failed start the calling test still
  // runs on and its own checks fail as well.
  void startReady() {
    fake.script(fn::kInitializeDashboardEngine, successFrame(initialization()));
    ASSERT_TRUE(start());
  }
};

// SetUp has already opened the good variant, and each pass replaces it. The lookup counter is not
// reset between the passes, so the 0 at the end holds for both variants together.
TEST_F(ClientTest, AnEngineOfAnotherInterfaceStopsBeforeAnyCall) {
  for (const char* variant : {"wrong_hash", "incomplete"}) {
    SCOPED_TRACE(variant);
    // Calls are counted through a control object made for this variant, not through the fixture's
    // own one.
    FakeEngine other(variant);
    open(variant);
    auto result = start();
    ASSERT_FALSE(result);
    // The start-up code is a pointer that may be null, so this has to stop the test before the
    // next line reads through it.
    ASSERT_NE(result.error().startupCode(), nullptr);
    EXPECT_EQ(*result.error().startupCode(), "startup.unexpected");
    EXPECT_EQ(other.calls(), 0) << "no initialize_engine";
    EXPECT_EQ(supportLookups, 0);
  }
}

// Both initialize calls are made before either answer is awaited, so the second one meets a
// start-up that is still under way. A count of one for each engine call then shows that it joined
// the first.
TEST_F(ClientTest, TwoCallersShareOneStartUpAndALaterCallTouchesNothing) {
  fake.script(fn::kInitializeDashboardEngine, successFrame(initialization()));
  Answer<Done> first;
  Answer<Done> second;
  client->initialize(first.done());
  NativeEngineApi other(*client);  // a second facade shares the start-up
  other.initialize(second.done());
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(fake.calls(fn::kInitializeEngine), 1);
  EXPECT_EQ(fake.calls(fn::kInitializeDashboardEngine), 1);
  EXPECT_EQ(supportLookups, 1);

  // The total over all functions is compared, so a repeated start may not make even an unrelated
  // engine call.
  const int before = fake.calls();
  EXPECT_TRUE(start());
  EXPECT_EQ(fake.calls(), before);

  const auto config = decodeArguments<wire::DashboardEngineConfig>(fake.lastCall(fn::kInitializeDashboardEngine).arguments);
  EXPECT_EQ(config.support_directory, (dir / "support").string());
  // A search backwards from position 0 can only match at the very start, so this tests for a
  // prefix. The folder may be Downloads itself or lie anywhere below it.
  EXPECT_EQ(config.receive_directory.rfind((dir / "Downloads").string(), 0), 0u) << config.receive_directory;
  EXPECT_EQ(config.default_display_name, "name-for-de_DE");
  EXPECT_FALSE(config.native_discovery);
  EXPECT_FALSE(config.prefer_relay);
}

TEST_F(ClientTest, WithoutDownloadsTheReceiveFolderIsMadeInDocuments) {
  // This works although SetUp has already built the client, because the platform callback reads
  // the flag only when it is asked.
  hasDownloads = false;
  startReady();
  const auto config = decodeArguments<wire::DashboardEngineConfig>(fake.lastCall(fn::kInitializeDashboardEngine).arguments);
  EXPECT_EQ(config.receive_directory.rfind((dir / "Documents").string(), 0), 0u) << config.receive_directory;
  // The fixture creates only the support folder, so a receive folder that exists now was made
  // during the start.
  EXPECT_TRUE(std::filesystem::is_directory(config.receive_directory));
}

TEST_F(ClientTest, RetryAfterADashboardFailureRepeatsFoldersAndDashboardOnly) {
  // The code sits inside a sentence. The start-up error has to pick out
  // dashboard.receive_directory and leave the words around it.
  fake.script(fn::kInitializeDashboardEngine,
              textFrame(1, "listener failed: dashboard.receive_directory is not a folder"));
  auto failed = start();
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().startupCode(), nullptr);
  EXPECT_EQ(*failed.error().startupCode(), "dashboard.receive_directory");

  fake.script(fn::kInitializeDashboardEngine, successFrame(initialization()));
  EXPECT_TRUE(start());
  // What succeeded the first time is kept: one library open, one host installation and one engine
  // start. Only the folder lookup and the dashboard call have run twice.
  EXPECT_EQ(library->opens(), 1);
  EXPECT_EQ(fake.hostInstalls(), 1);
  EXPECT_EQ(fake.calls(fn::kInitializeEngine), 1);
  EXPECT_EQ(fake.calls(fn::kInitializeDashboardEngine), 2);
  EXPECT_EQ(supportLookups, 2);
}

TEST_F(ClientTest, AFailedEngineStartIsCalledAgainOnRetry) {
  // The text holds two codes, and storage.locked is the one expected below, because engine is not
  // an area that start-up codes are taken from.
  fake.script(fn::kInitializeEngine, textFrame(3, "engine.job_failed: storage.locked"));
  auto failed = start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(*failed.error().startupCode(), "storage.locked");
  // Still 0, which shows that the folders are looked up only after the engine itself has started.
  EXPECT_EQ(supportLookups, 0);
  // This scripts only the dashboard's answer, so the second engine start has to succeed without a
  // new script of its own.
  startReady();
  EXPECT_EQ(fake.calls(fn::kInitializeEngine), 2);
  EXPECT_EQ(library->opens(), 1);
}

TEST_F(ClientTest, DiagnosticsBufferedBeforeStartReachTheEngineInOrder) {
  preferences.reportDiagnostic("first");
  preferences.reportDiagnostic("second");
  startReady();
  // The buffered lines are sent apart from the start's own answer, so their arrival has to be
  // awaited before the log is read.
  ASSERT_TRUE(spinUntil([&] { return fake.calls(fn::kRecordReceiveDiagnostic) == 2; }));
  std::vector<std::string> lines;
  for (const auto& call : fake.callLog()) {
    // The log also holds the start-up calls, so only the diagnostics are picked out, in the order
    // in which they were made.
    if (call.function != fn::kRecordReceiveDiagnostic) continue;
    wire::WireReader in(call.arguments);
    lines.push_back(in.text());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
  // Once started, a diagnostic reaches the engine without another initialize.
  preferences.reportDiagnostic("later");
  EXPECT_TRUE(spinUntil([&] { return fake.calls(fn::kRecordReceiveDiagnostic) == 3; }));
}

TEST_F(ClientTest, AnswerFramesAreReadByTheirFirstByte) {
  startReady();
  EngineBridge& bridge = client->bridge();
  struct Case {
    const char* name;
    std::int32_t function;
    std::vector<std::uint8_t> frame;
    // Decides whether the row expects a failure at all, and of which kind.
    std::optional<EngineCallErrorKind> error;  // none: success
    std::string text;                          // the error's text
  };
  // The status index of a task: the one byte where two snapshots that differ
  // only in that status differ; set to 8, one past the last status.
  wire::DashboardSnapshot oneTask;
  // Both snapshots hold exactly one task, so the status is the only thing that can make their
  // encodings differ.
  oneTask.transfer_tasks.emplace_back();
  oneTask.transfer_tasks[0].status = wire::TransferTaskStatus::preparing;
  auto statusEight = successFrame(oneTask);
  oneTask.transfer_tasks[0].status = wire::TransferTaskStatus::cancelled;
  const auto cancelled = successFrame(oneTask);
  // The mismatch below is given no end for the second frame, so it would read past it if that
  // frame were shorter.
  ASSERT_EQ(statusEight.size(), cancelled.size());
  const auto at = std::mismatch(statusEight.begin(), statusEight.end(), cancelled.begin()).first;
  // Guards the write that follows: with two equal frames the iterator would be the end and could
  // not be written through.
  ASSERT_NE(at, statusEight.end());
  *at = 8;
  // A complete, valid snapshot with one byte too many, which shows that the decoder must use up
  // the whole frame.
  auto trailing = successFrame(wire::DashboardSnapshot{});
  trailing.push_back(0);
  // The frames are raw bytes. In the UTF-8 row, 0 means success, 1 0 0 0 is the text length 1 with
  // the low byte first, and 0xff is a byte that UTF-8 never contains. Where the expected text is
  // empty, only the kind of error is checked.
  const Case cases[] = {
      {"text error of a text-error function", fn::kTextTransferPath, textFrame(1, "text.preview_unavailable"),
       EngineCallErrorKind::engine_error, "text.preview_unavailable"},
      {"text path", fn::kTextTransferPath, textFrame(0, "/r/a.txt"), std::nullopt, ""},
      {"failure report", fn::kTextTransferPath, textFrame(3, "wire.short_read"), EngineCallErrorKind::failure_report,
       "engine.failure_report: wire.short_read"},
      {"stream end on a call", fn::kTextTransferPath, {2}, EngineCallErrorKind::protocol_fault,
       "engine.protocol_fault: frame byte 2"},
      {"unknown byte", fn::kTextTransferPath, {9}, EngineCallErrorKind::protocol_fault,
       "engine.protocol_fault: frame byte 9"},
      {"malformed UTF-8", fn::kTextTransferPath, {0, 1, 0, 0, 0, 0xff}, EngineCallErrorKind::protocol_fault, ""},
      {"empty frame", fn::kTextTransferPath, {}, EngineCallErrorKind::protocol_fault, ""},
      {"byte 1 without an error value", fn::kStartSend, textFrame(1, "peer"), EngineCallErrorKind::protocol_fault,
       ""},
      {"status index 8", fn::kDashboardSnapshot, statusEight, EngineCallErrorKind::protocol_fault, ""},
      {"trailing byte", fn::kDashboardSnapshot, trailing, EngineCallErrorKind::protocol_fault, ""},
      {"truncated", fn::kDashboardSnapshot, {0, 1, 2}, EngineCallErrorKind::protocol_fault, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script(c.function, c.frame);
    std::optional<EngineCallError> error;
    bool answered = false;
    // Generic because the three calls below answer with different result types, while the test
    // needs only the error.
    auto record = [&](auto result) {
      answered = true;
      if (!result) error = result.error();
    };
    // The row's function selects the bridge call. A row with a function not named here would fall
    // through to the dashboard snapshot and wait for the wrong answer, so a new function needs its
    // own branch.
    if (c.function == fn::kTextTransferPath) {
      bridge.textTransferPath("t1", record);
    } else if (c.function == fn::kStartSend) {
      bridge.startSend({}, record);
    } else {
      bridge.dashboardSnapshot(record);
    }
    ASSERT_TRUE(spinUntil([&] { return answered; }));
    ASSERT_EQ(error.has_value(), c.error.has_value());
    if (!error) continue;
    EXPECT_EQ(error->kind, *c.error);
    if (!c.text.empty()) {
      EXPECT_EQ(error->describe(), c.text);
    }
  }
  // The totals also cover the start-up frames and the malformed ones, so a failed decode has to
  // free its frame too.
  EXPECT_EQ(fake.framesFreed(), fake.framesPosted()) << "each frame freed once";
}

TEST_F(ClientTest, CallsBeforeTheLibraryLoadsFailAndSendNothing) {
  std::optional<EngineCallError> error;
  // No start has been made, so the bridge has to answer by itself, and it does so through the
  // event loop and not before the call returns.
  client->bridge().engineVersion([&](Result<std::string, EngineCallError> r) { error = r.error(); });
  EXPECT_FALSE(error) << "never inside the call";
  ASSERT_TRUE(spinUntil([&] { return error.has_value(); }));
  EXPECT_EQ(error->kind, EngineCallErrorKind::not_initialized);
  EXPECT_EQ(fake.calls(), 0);
}

TEST_F(ClientTest, SixtyFourBitValuesStayExactInCallsAndAreHeldInTheModel) {
  startReady();
  fake.script(fn::kClearPrivateCache, u64Frame(18446744073709551615ull));
  std::optional<std::uint64_t> raw;
  // A failed call is recorded as 0, which ends the wait and then fails the comparison below.
  client->bridge().clearPrivateCache([&](Result<std::uint64_t, EngineCallError> r) { raw = r.value_or(0); });
  ASSERT_TRUE(spinUntil([&] { return raw.has_value(); }));
  EXPECT_EQ(*raw, 18446744073709551615ull);

  NativeEngineApi api(*client);
  struct Case {
    std::uint64_t engine;
    std::int64_t model;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The first value is above the signed range and is held at the maximum, 9223372036854775807. The
  // second is exactly that maximum and passes unchanged, as does 0.
  for (const Case c : {Case{18446744073709551615ull, kMax}, Case{9223372036854775807ull, kMax}, Case{0, 0}}) {
    fake.script(fn::kClearPrivateCache, u64Frame(c.engine));
    Answer<std::int64_t> freed;
    api.clearPrivateCache(freed.done());
    // No row expects -1, so a failed call cannot pass for a result.
    EXPECT_EQ(freed.get().value_or(-1), c.model);

    wire::DashboardSnapshot snapshot;
    // The revision follows the same rule as the freed size, so the same rows serve for both.
    snapshot.revision = c.engine;
    fake.script(fn::kDashboardSnapshot, successFrame(snapshot));
    Answer<SnapshotPtr> mapped;
    api.dashboardSnapshot(mapped.done());
    auto got = mapped.get();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->revision, c.model);
  }
}

TEST_F(ClientTest, CommandResultsMapByName) {
  startReady();
  NativeEngineApi api(*client);
  wire::DashboardCommandResult engine;
  // The clients are default values, since only the length of the two lists is compared.
  engine.snapshot.relay.online_clients.resize(2);
  engine.snapshot.relay.authorized_clients.resize(2);
  engine.snapshot.relay.saved_relays.push_back({std::string(32, 'b'), "home relay", {"10.0.0.1:9"}, true, "ok"});
  engine.snapshot.devices.push_back({"d1", "Laptop", "Linux", {"10.0.0.2:5"}, true, true, "id", false, "", true});
  fake.script(fn::kRefreshDashboard, successFrame(engine));
  Answer<DashboardCommandResult> plain;
  api.refreshDashboard(plain.done());
  auto first = plain.get();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->error);
  EXPECT_EQ(first->snapshot->relay.onlineClients.size(), 2u);
  EXPECT_EQ(first->snapshot->relay.authorizedClients.size(), 2u);
  ASSERT_EQ(first->snapshot->relay.savedRelays.size(), 1u);
  EXPECT_EQ(first->snapshot->relay.savedRelays[0].name, "home relay");
  ASSERT_EQ(first->snapshot->devices.size(), 1u);
  EXPECT_EQ(first->snapshot->devices[0].addresses, std::vector<std::string>{"10.0.0.2:5"});

  // A refused command still comes as a success frame, kind byte 0, with the error code inside the
  // result. The call therefore succeeds, and the refusal is read from the result's own error
  // field.
  engine.error = wire::DashboardErrorCode::relay_not_found;
  fake.script(fn::kRefreshDashboard, successFrame(engine));
  Answer<DashboardCommandResult> refused;
  api.refreshDashboard(refused.done());
  auto second = refused.get();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->error, DashboardErrorCode::relayNotFound);
}

TEST_F(ClientTest, ArgumentsCarryTheEngineValuesOfTheSameName) {
  startReady();
  NativeEngineApi api(*client);
  // All three commands answer with the same result type. An empty result is enough, because only
  // the recorded arguments are examined.
  for (std::int32_t function : {fn::kDecideConflict, fn::kDecideIncoming, fn::kStartSend}) {
    fake.script(function, successFrame(wire::DashboardCommandResult{}));
  }
  Answer<DashboardCommandResult> conflict;
  api.decideConflict(ConflictDecision::skip, "c1", conflict.done());
  ASSERT_TRUE(conflict.get());
  // The bytes are decoded as the engine's own type and compared with its enumerators, so a value
  // mapped to the wrong neighbour would show.
  const auto decided = decodeArguments<wire::DecideConflictCommand>(fake.lastCall(fn::kDecideConflict).arguments);
  EXPECT_EQ(decided.conflict_id, "c1");
  EXPECT_EQ(decided.decision, wire::DashboardConflictDecision::skip);

  Answer<DashboardCommandResult> incoming;
  api.decideIncoming(IncomingAction::block, ConflictPolicy::skip, "o1", incoming.done());
  ASSERT_TRUE(incoming.get());
  const auto offer = decodeArguments<wire::DecideIncomingCommand>(fake.lastCall(fn::kDecideIncoming).arguments);
  EXPECT_EQ(offer.action, wire::DashboardIncomingAction::block);
  // Skip exists both as a conflict decision and as a conflict policy. They are separate
  // enumerations on each side, so both are checked.
  EXPECT_EQ(offer.conflict_policy, wire::DashboardConflictPolicy::skip);

  SelectedFileMetadata text{"/s/outgoing-text/t.txt", "t.txt", 12, false, true, false, "My note"};
  Answer<DashboardCommandResult> send;
  api.startSend("peer", {text}, 3, send.done());
  ASSERT_TRUE(send.get());
  const auto command = decodeArguments<wire::StartSendCommand>(fake.lastCall(fn::kStartSend).arguments);
  EXPECT_EQ(command.peer_id, "peer");
  // The content kind is passed on as a plain number, without an enumeration between.
  EXPECT_EQ(command.content_kind, 3);
  ASSERT_EQ(command.items.size(), 1u);
  EXPECT_EQ(command.items[0].path, text.path);
  EXPECT_EQ(command.items[0].name, "t.txt");
  EXPECT_EQ(command.items[0].size, 12u);
  EXPECT_TRUE(command.items[0].is_text);

  // Every value of every enumeration the UI sends, by name.
  EXPECT_EQ(toEngine(ConflictPolicy::ask), wire::DashboardConflictPolicy::ask);
  EXPECT_EQ(toEngine(ConflictPolicy::rename), wire::DashboardConflictPolicy::rename);
  EXPECT_EQ(toEngine(ConflictPolicy::overwrite), wire::DashboardConflictPolicy::overwrite);
  EXPECT_EQ(toEngine(ConflictDecision::overwrite), wire::DashboardConflictDecision::overwrite);
  EXPECT_EQ(toEngine(ConflictDecision::rename), wire::DashboardConflictDecision::rename);
  EXPECT_EQ(toEngine(TransferControlAction::pause), wire::DashboardTransferAction::pause);
  EXPECT_EQ(toEngine(TransferControlAction::resume), wire::DashboardTransferAction::resume);
  EXPECT_EQ(toEngine(TransferControlAction::cancel), wire::DashboardTransferAction::cancel);
  EXPECT_EQ(toEngine(DiscoveryStatus::wirelessDataDenied), wire::DiscoveryStatus::wireless_data_denied);
  // The discovery status is mapped in both directions, so it is checked in both.
  EXPECT_EQ(toModel(wire::DiscoveryStatus::wireless_data_denied), DiscoveryStatus::wirelessDataDenied);
  EXPECT_EQ(toEngine(TransferDirection::receive), wire::TransferDirection::receive);
  EXPECT_EQ(toModel(wire::TransferTaskStatus::awaiting_acceptance), TransferTaskStatus::awaitingAcceptance);
  EXPECT_EQ(toModel(wire::DashboardErrorCode::unblock_unavailable), DashboardErrorCode::unblockUnavailable);
}

// Works for calls whose arguments are all texts, with the port last: for "t2" followed by a port
// it reads both and keeps the second. With no text at all the conversion throws, which fails the
// test.
std::int64_t streamPortOf(const testing::FakeCall& call) {
  // The stream argument is the last text: the port in decimal.
  wire::WireReader in(call.arguments);
  std::string last;
  while (in.remaining() > 0 && in.ok()) last = in.text();
  return std::stoll(last);
}

TEST_F(ClientTest, AStreamKeepsWhatArrivesBeforeItsListenerAndEndsByTwoOrByAnError) {
  startReady();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> last;
    // No value means a plain end, without an error.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"end", {2}, std::nullopt},
      {"error", textFrame(1, "details.unknown_transfer"), "details.unknown_transfer"},
      {"failure report", textFrame(3, "engine.job_failed"), "engine.failure_report: engine.job_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The watch is sent to the engine without anybody listening yet, which is what lets frames
    // arrive early.
    auto stream = client->bridge().watchDashboard();
    ASSERT_TRUE(spinUntil([&] { return fake.calls(fn::kWatchDashboard) > 0; }));
    const auto port = streamPortOf(fake.lastCall(fn::kWatchDashboard));
    wire::DashboardSnapshot snapshot;
    snapshot.revision = 1;
    // Post answers 1 when the port took the frame and 0 when it refused it.
    ASSERT_EQ(fake.post(port, successFrame(snapshot)), 1);
    snapshot.revision = 2;
    ASSERT_EQ(fake.post(port, successFrame(snapshot)), 1);
    // Gives the two frames time to reach the stream while it still has no listener, so that they
    // really have to be kept.
    spinALittle();
    std::vector<std::uint64_t> revisions;
    // The outer optional tells whether the stream has ended at all, the inner one whether it ended
    // with an error.
    std::optional<std::optional<EngineCallError>> end;
    auto subscription = stream.listen([&](const wire::DashboardSnapshot& s) { revisions.push_back(s.revision); },
                                      [&](std::optional<EngineCallError> e) { end = std::move(e); });
    ASSERT_TRUE(spinUntil([&] { return revisions.size() == 2; }));
    EXPECT_EQ(revisions, (std::vector<std::uint64_t>{1, 2}));
    ASSERT_EQ(fake.post(port, c.last), 1);
    ASSERT_TRUE(spinUntil([&] { return end.has_value(); }));
    EXPECT_EQ(end->has_value(), c.error.has_value());
    // Both sides are checked so that a mismatch, already reported by the line above, does not lead
    // to reading an empty optional.
    if (c.error && *end) {
      EXPECT_EQ((*end)->describe(), *c.error);
    }
    EXPECT_EQ(fake.post(port, {2}), 0) << "the port closed with the end";
  }
  EXPECT_EQ(fake.framesFreed(), fake.framesPosted());
}

TEST_F(ClientTest, ARefusedWatchEndsWithItsReportAndACancelClosesThePort) {
  startReady();
  // The engine answers the watch itself with a failure report, and the stream has to pass that on
  // as its end.
  fake.script(fn::kWatchTransferDetails, textFrame(3, "wire.invalid_stream_port"));
  auto refused = client->bridge().watchTransferDetails("t1");
  std::optional<std::optional<EngineCallError>> end;
  auto subscription = refused.listen([](const wire::TransferDetailSnapshot&) {},
                                     [&](std::optional<EngineCallError> e) { end = std::move(e); });
  ASSERT_TRUE(spinUntil([&] { return end.has_value(); }));
  ASSERT_TRUE(end->has_value());
  EXPECT_EQ((*end)->kind, EngineCallErrorKind::failure_report);

  auto watched = client->bridge().watchTransferDetails("t2");
  // The refused watch was the first call, so the second one brings the count to 2.
  ASSERT_TRUE(spinUntil([&] { return fake.calls(fn::kWatchTransferDetails) == 2; }));
  const auto call = fake.lastCall(fn::kWatchTransferDetails);
  wire::WireReader in(call.arguments);
  EXPECT_EQ(in.text(), "t2") << "the transfer id comes first";
  // The port is read by a fresh reader from the start of the arguments, so the id already read
  // above does not matter.
  const auto port = streamPortOf(call);
  auto listening = watched.listen([](const wire::TransferDetailSnapshot&) {});
  spinALittle();
  listening.cancel();
  // Nothing is awaited after the cancel, so the port has to be closed by the time cancel returns.
  EXPECT_EQ(fake.post(port, successFrame(wire::TransferDetailSnapshot{})), 0);
}

TEST_F(ClientTest, AFacadeStreamWaitsForStartUpAndEndsWithItsFailure) {
  NativeEngineApi api(*client);
  fake.script(fn::kInitializeDashboardEngine, textFrame(1, "dashboard.listener_bind failed"));
  auto failing = api.watchDashboard();
  EXPECT_EQ(fake.calls(), 0) << "nothing happens before somebody listens";
  std::optional<std::optional<EngineCallError>> end;
  auto first = failing.listen([](const SnapshotPtr&) {}, [&](std::optional<EngineCallError> e) { end = std::move(e); });
  ASSERT_TRUE(spinUntil([&] { return end.has_value(); }));
  ASSERT_TRUE(end->has_value());
  EXPECT_EQ(*(*end)->startupCode(), "dashboard.listener_bind");
  // The start-up failed, so the watch itself must never have been sent to the engine.
  EXPECT_EQ(fake.calls(fn::kWatchDashboard), 0);

  // A failed start-up is not remembered as final: the next stream that gets a listener tries it
  // again.
  fake.script(fn::kInitializeDashboardEngine, successFrame(initialization()));
  auto watching = api.watchDashboard();
  std::vector<std::int64_t> revisions;
  auto second = watching.listen([&](const SnapshotPtr& s) { revisions.push_back(s->revision); });
  ASSERT_TRUE(spinUntil([&] { return fake.calls(fn::kWatchDashboard) == 1; }));
  EXPECT_GT(fake.calls(fn::kInitializeDashboardEngine), 1) << "the watch waited for the start-up";
  wire::DashboardSnapshot snapshot;
  snapshot.revision = 18446744073709551615ull;
  ASSERT_EQ(fake.post(streamPortOf(fake.lastCall(fn::kWatchDashboard)), successFrame(snapshot)), 1);
  ASSERT_TRUE(spinUntil([&] { return revisions.size() == 1; }));
  // The facade's stream holds large revisions at the signed maximum, just as its single calls do.
  EXPECT_EQ(revisions[0], std::numeric_limits<std::int64_t>::max());
}

Value event(std::initializer_list<MapEntry> entries) { return Value(ValueMap(entries)); }
// A complete resolved event for one instance. The number 7 stands among the addresses on purpose,
// as an entry that is not text and has to be left out.
Value resolved(const std::string& instance) {
  return event({{"type", Value("resolved")},
                {"instance", Value(instance)},
                {"id", Value(std::string(32, 'c'))},
                {"name", Value("Phone")},
                {"addresses", Value(ValueList{Value("10.0.0.3:4"), Value(std::int32_t{7}), Value("[fe80::1]:4")})},
                {"capabilities", Value(ValueList{Value("relay")})}});
}

TEST_F(ClientTest, DiscoveryEventsCoalesceByKeyAndArriveInOrder) {
  startReady();
  NativeDiscoveryEvents& events = client->discoveryEvents();
  const Value network = event({{"type", Value("networkChanged")}});
  const Value status = event({{"type", Value("status")}, {"status", Value("denied")}});
  const Value removedA = event({{"type", Value("removed")}, {"instance", Value("A")}});
  struct Case {
    const char* name;
    std::vector<Value> added;
    std::vector<std::int32_t> calls;  // the engine functions reached, in order
  };
  // One past the longest instance that is taken, which is 1024.
  const std::string longName(1025, 'x');
  // Pending events are merged before they are sent. A resolved and a removed event for A share a
  // key, so only the removal is sent. With A, status, A the first A is dropped and the second
  // queued behind the status, giving the status call and then one ingestion.
  const Case cases[] = {
      {"three network changes", {network, network, network}, {fn::kNativeNetworkChanged}},
      {"resolved then removed", {resolved("A"), removedA}, {fn::kRemoveNativeDiscovery}},
      {"a network change drops services", {resolved("A"), resolved("B"), network}, {fn::kNativeNetworkChanged}},
      {"a repeated key moves to the end",
       {resolved("A"), status, resolved("A")},
       {fn::kSetNativeDiscoveryStatus, fn::kIngestNativeDiscovery}},
      {"an instance of 1025 units is ignored", {resolved(longName)}, {}},
      {"an instance of 1024 units is taken", {resolved(std::string(1024, 'x'))}, {fn::kIngestNativeDiscovery}},
      {"unknown type and non-map ignored", {event({{"type", Value("other")}}), Value("text"), Value()}, {}},
      {"an unknown status does nothing", {event({{"type", Value("status")}, {"status", Value("off")}})}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log of the start-up and of the previous row, so the whole log can be compared.
    fake.reset();
    int delivered = 0;
    // The batch is added without returning to the event loop, so the events are still pending
    // together and can be merged.
    for (const Value& e : c.added) events.add(e, [&] { ++delivered; });
    // The callback runs once for each added event, even for one that was ignored or replaced by a
    // later one.
    ASSERT_TRUE(spinUntil([&] { return delivered == static_cast<int>(c.added.size()); }));
    std::vector<std::int32_t> calls;
    for (const auto& call : fake.callLog()) calls.push_back(call.function);
    EXPECT_EQ(calls, c.calls);
  }
  fake.reset();
  int done = 0;
  events.add(resolved("A"), [&] { ++done; });
  ASSERT_TRUE(spinUntil([&] { return done == 1; }));
  const auto observation =
      decodeArguments<wire::NativeDiscoveryObservation>(fake.lastCall(fn::kIngestNativeDiscovery).arguments);
  EXPECT_EQ(observation.addresses, (std::vector<std::string>{"10.0.0.3:4", "[fe80::1]:4"}));
  EXPECT_EQ(observation.capabilities, std::vector<std::string>{"relay"});
  // The event carries no lifetime, so the 30 seconds are set on this side of the call.
  EXPECT_EQ(observation.ttl_seconds, 30u);
}

TEST_F(ClientTest, AFullQueueDropsNewKeysButTakesPendingOnes) {
  // Not started: every delivery fails quietly, and the drain has not run
  // while the queue fills, since it starts by a queued call.
  NativeDiscoveryEvents& events = client->discoveryEvents();
  // Each instance name is a key of its own, so nothing is merged and the queue fills to its limit
  // of 512.
  for (int i = 0; i < 512; ++i) events.add(resolved("i" + std::to_string(i)));
  EXPECT_EQ(events.pending(), 512u);
  events.add(resolved("one too many"));
  EXPECT_EQ(events.pending(), 512u);
  ASSERT_EQ(debugLines.size(), 1u);
  EXPECT_EQ(debugLines[0], "Discovery event delivery failed: discovery.event_queue_full");
  // i7 is already waiting, so the new event replaces it: the size stays at 512 and no second line
  // is written.
  events.add(resolved("i7"));
  EXPECT_EQ(events.pending(), 512u);
  EXPECT_EQ(debugLines.size(), 1u);
  // An empty queue alone would not show that the drain has ended, so both are awaited.
  ASSERT_TRUE(spinUntil([&] { return events.pending() == 0 && !events.draining(); }));
}

TEST_F(ClientTest, ARepeatedIngestionFailureIsWrittenOnce) {
  startReady();
  NativeDiscoveryEvents& events = client->discoveryEvents();
  // Waits for each event before the next is added. All of them use the key A and would otherwise
  // be merged into one delivery.
  auto ingestOnce = [&](std::vector<std::uint8_t> answer) {
    fake.script(fn::kIngestNativeDiscovery, std::move(answer));
    int done = 0;
    events.add(resolved("A"), [&] { ++done; });
    ASSERT_TRUE(spinUntil([&] { return done == 1; }));
  };
  ingestOnce(textFrame(1, "discovery.invalid_observation"));
  ingestOnce(textFrame(1, "discovery.invalid_observation"));
  // A success between the failures makes the same failure worth reporting again. Of the three
  // failures the first and the last are written and the second is silent, which gives two lines.
  ingestOnce({0});
  ingestOnce(textFrame(1, "discovery.invalid_observation"));
  EXPECT_EQ(debugLines, (std::vector<std::string>{"Native discovery failed: discovery.invalid_observation",
                                                  "Native discovery failed: discovery.invalid_observation"}));
}

TEST_F(ClientTest, NetworkChangeRefreshesAndStatusIgnoresTheEngineAnswer) {
  startReady();
  NativeEngineApi api(*client);
  fake.script(fn::kRefreshDashboard, successFrame(wire::DashboardCommandResult{}));
  Answer<Done> changed;
  api.notifyNetworkChanged(changed.done());
  EXPECT_TRUE(changed.get());
  std::vector<std::int32_t> order;
  // The start-up calls are in the same log, so only the two functions whose order matters are
  // kept.
  for (const auto& call : fake.callLog()) {
    if (call.function == fn::kNativeNetworkChanged || call.function == fn::kRefreshDashboard) {
      order.push_back(call.function);
    }
  }
  EXPECT_EQ(order, (std::vector<std::int32_t>{fn::kNativeNetworkChanged, fn::kRefreshDashboard}));

  // The engine refuses the status with an error text, yet the facade's call is expected to
  // succeed.
  fake.script(fn::kSetNativeDiscoveryStatus, textFrame(1, "discovery.unavailable"));
  Answer<Done> status;
  api.notifyDiscoveryStatus(DiscoveryStatus::denied, status.done());
  EXPECT_TRUE(status.get());
}

}  // namespace
}  // namespace tarnuvo::ui
