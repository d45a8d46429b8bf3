// The interface over the real engine library, copied beside this program as
// the build copies it beside the main program, with HOME and the XDG
// folders in a temporary folder. One test: the library and the engine are
// the process's, so the steps run in order in one process.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/ui/core/support_paths.hpp"
#include "tarnuvo/ui/engine/native_engine_api.hpp"

namespace tarnuvo::ui {
namespace {

template <class F>
bool spinUntil(F done, int ms = 30'000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

template <class T>
Result<T, EngineCallError> await(std::function<void(ApiDone<T>)> start) {
  std::optional<Result<T, EngineCallError>> answer;
  start([&](Result<T, EngineCallError> r) { answer = std::move(r); });
  EXPECT_TRUE(spinUntil([&] { return answer.has_value(); }));
  return answer.value_or(fail(EngineCallError::notInitialized()));
}

// The engine's threads run until the process ends: the test ends the
// process itself, with its verdict, instead of letting the leak check at
// exit walk a running engine.
struct EndProcessWithVerdict {
  ~EndProcessWithVerdict() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
};

TEST(RealEngine, StartsFromTheProgramFolderAndServesTheFacade) {
  EndProcessWithVerdict endProcess;
  tarnuvo::testing::TempDir home;
  for (const char* name : {"Downloads", ".local/share", ".config", ".cache"}) {
    std::filesystem::create_directories(home / name);
  }
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);

  const std::filesystem::path support = support_directory();
  ASSERT_EQ(support.string().rfind(home.path().string(), 0), 0u) << support;
  std::filesystem::create_directories(support);
  // A plain file named as the receive folder: the engine refuses it.
  tarnuvo::testing::write_file(home / "not-a-folder", "x");
  tarnuvo::testing::write_file(support / "receive-directory", (home / "not-a-folder").string());

  ReceivePreferences::instance().reportDiagnostic("buffered-before-start");
  NativeEngineApi api;
  auto refused = await<Done>([&](auto done) { api.initialize(done); });
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().startupCode(), nullptr) << refused.error().describe();
  EXPECT_EQ(*refused.error().startupCode(), "dashboard.receive_directory") << refused.error().describe();

  // Retry with the stored choice gone: the default folder in Downloads.
  std::filesystem::remove(support / "receive-directory");
  auto ready = await<Done>([&](auto done) { api.initialize(done); });
  ASSERT_TRUE(ready) << ready.error().describe();
  EXPECT_EQ(EngineLibrary::process().opens(), 1);

  auto version = await<std::string>([&](auto done) { api.engineVersion(done); });
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "0.1.0");

  auto snapshot = await<SnapshotPtr>([&](auto done) { api.dashboardSnapshot(done); });
  ASSERT_TRUE(snapshot) << snapshot.error().describe();
  EXPECT_EQ((*snapshot)->receiveDirectory.rfind((home / "Downloads").string(), 0), 0u)
      << (*snapshot)->receiveDirectory;
  EXPECT_GT((*snapshot)->listenerPort, 0);
  EXPECT_EQ((*snapshot)->localDeviceId.size(), 32u);
  const auto& lines = (*snapshot)->diagnostics;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("RECEIVE buffered-before-start") != std::string::npos;
  })) << "the diagnostic buffered before start is in the first snapshot: "
      << ::testing::PrintToString(lines);

  auto stream = api.watchDashboard();
  std::vector<SnapshotPtr> streamed;
  auto subscription = stream.listen([&](const SnapshotPtr& s) { streamed.push_back(s); });
  ASSERT_TRUE(spinUntil([&] { return !streamed.empty(); })) << "the watch sends the current snapshot";
  EXPECT_GE(streamed[0]->revision, (*snapshot)->revision);

  // The UI's arguments pass the engine's own decoders: refusals come back as
  // command results, not failure reports.
  auto send = await<DashboardCommandResult>([&](auto done) {
    api.startSend(std::string(32, 'f'), {SelectedFileMetadata{"/nonexistent", "x", 1, false, false, false, std::nullopt}}, 1, done);
  });
  ASSERT_TRUE(send) << send.error().describe();
  EXPECT_TRUE(send->error.has_value());
  auto decided = await<DashboardCommandResult>(
      [&](auto done) { api.decideConflict(ConflictDecision::skip, "no-such-conflict", done); });
  ASSERT_TRUE(decided) << decided.error().describe();
  EXPECT_EQ(decided->error, DashboardErrorCode::conflictUnavailable);
  auto incoming = await<DashboardCommandResult>(
      [&](auto done) { api.decideIncoming(IncomingAction::reject, ConflictPolicy::rename, "no-such-offer", done); });
  ASSERT_TRUE(incoming) << incoming.error().describe();
  EXPECT_EQ(incoming->error, DashboardErrorCode::offerUnavailable);
  auto control = await<DashboardCommandResult>(
      [&](auto done) { api.controlTransfer(TransferControlAction::pause, "no-such-transfer", done); });
  ASSERT_TRUE(control) << control.error().describe();
  auto rule = await<DashboardCommandResult>([&](auto done) { api.setAutoReceiveRule("nobody", true, done); });
  ASSERT_TRUE(rule) << rule.error().describe();
  auto records = await<DashboardCommandResult>(
      [&](auto done) { api.clearTransferRecords(TransferDirection::receive, done); });
  ASSERT_TRUE(records) << records.error().describe();
  auto textPath = await<std::string>([&](auto done) { api.textTransferPath("no-such-transfer", done); });
  ASSERT_FALSE(textPath);
  EXPECT_EQ(textPath.error().kind, EngineCallErrorKind::engine_error) << textPath.error().describe();
  auto network = await<Done>([&](auto done) { api.notifyNetworkChanged(done); });
  EXPECT_TRUE(network) << network.error().describe();
  auto status = await<Done>([&](auto done) { api.notifyDiscoveryStatus(DiscoveryStatus::ready, done); });
  EXPECT_TRUE(status);
  auto details = await<FallbackConnectionDetails>([&](auto done) { api.fallbackConnectionDetails(done); });
  if (details) {
    EXPECT_FALSE(details->connectionText.empty());
  }

  subscription.cancel();
  EXPECT_TRUE(EngineLibrary::process().shutdownIfLoaded());
  EXPECT_FALSE(EngineLibrary::process().shutdownIfLoaded());
}

}  // namespace
}  // namespace tarnuvo::ui
