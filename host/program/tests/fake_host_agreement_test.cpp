// The UI's tests answer desktop calls with a stand-in host (FakeHost); here
// the same calls go to the real window's handler and to the stand-in, and
// both must answer alike: the same kind of reply and the same error code.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "host_test_env.hpp"
#include "tarnuvo/host/host_window.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::host {
namespace {

// Reduces a reply to what the two hosts must share: "not implemented", "error " plus the code, or
// "success". Success values and error messages are left out, so two successes carrying different
// values still count as alike.
std::string describe(const ui::MethodReply& reply) {
  if (std::holds_alternative<ui::ReplyNotImplemented>(reply)) return "not implemented";
  if (const auto* error = std::get_if<ui::ReplyError>(&reply)) return "error " + error->code;
  return "success";
}

TEST(FakeHostAgreement, TheStandInAnswersAsTheRealHandler) {
  tarnuvo::testing::TempDir dir;
  std::filesystem::create_directories(dir / "folder");
  tarnuvo::testing::write_file(dir / "file.txt", "x");
  // The link points at a real folder, so a handler that follows links and one that looks at the
  // link itself would answer differently.
  std::filesystem::create_directory_symlink(dir / "folder", dir / "link");
  const std::string folder = (dir / "folder").string();

  ui::BinaryMessenger realMessenger;
  HostChannels channels(realMessenger);
  testing::UiSide real(realMessenger);
  HostWindowHooks hooks;
  // The hooks keep the real window from opening anything on the desktop. `showItem` reports
  // success at once, so `revealPath` gets its answer without a file manager.
  hooks.openUrl = [](const QUrl&) {};
  hooks.showItem = [](const QString&, QObject*, std::function<void(bool)> done) { done(true); };
  HostWindow host(channels, {}, std::move(hooks), {"0.1.0", ""});

  ui::BinaryMessenger fakeMessenger;
  ui::testing::FakeHost fake(fakeMessenger);
  testing::UiSide standIn(fakeMessenger);

  using ui::Value;
  using ui::ValueMap;
  // The calls run in this order against the same two hosts, so whatever a host keeps from one call
  // is there for the next. Many sit just past a limit: ports 0 and 65536 around the range 1 to
  // 65535, a title of 65 letters, an id of 129 bytes.
  const std::pair<std::string, Value> calls[] = {
      {"configure", ValueMap{{"receiveDirectory", Value(folder)}, {"listenerPort", Value(53317)}}},
      {"configure", ValueMap{{"receiveDirectory", Value(folder)}, {"listenerPort", Value::int64(53317)}}},
      {"configure", ValueMap{{"receiveDirectory", Value(folder)}, {"listenerPort", Value(0)}}},
      {"configure", ValueMap{{"receiveDirectory", Value(folder)}, {"listenerPort", Value(65536)}}},
      {"configure", ValueMap{{"receiveDirectory", Value(folder)}}},
      {"configure", ValueMap{{"receiveDirectory", Value("")}, {"listenerPort", Value(1)}}},
      {"setWindowTitle", ValueMap{{"title", Value("Tarnuvo")}}},
      {"setWindowTitle", ValueMap{{"title", Value(std::string(65, 't'))}}},
      {"setWindowTitle", ValueMap{{"title", Value("")}}},
      {"openReceiveDirectory", ValueMap{{"path", Value(folder)}}},
      {"openReceiveDirectory", ValueMap{{"path", Value((dir / "file.txt").string())}}},
      {"openReceiveDirectory", ValueMap{{"path", Value((dir / "link").string())}}},
      {"openReceiveDirectory", ValueMap{{"path", Value((dir / "missing").string())}}},
      {"openReceiveDirectory", ValueMap{{"path", Value("")}}},
      {"revealPath", ValueMap{{"path", Value((dir / "file.txt").string())}}},
      {"revealPath", ValueMap{{"path", Value("")}}},
      {"openNetworkHelp", Value()},
      {"consumeOpenPaths", Value()},
      {"showIncomingNotification", ValueMap{{"id", Value("a")}, {"title", Value("t")}, {"body", Value("b")}}},
      {"showIncomingNotification",
       ValueMap{{"id", Value(std::string(129, 'i'))}, {"title", Value("t")}, {"body", Value("b")}}},
      {"showIncomingNotification", ValueMap{{"id", Value("a")}, {"title", Value("")}, {"body", Value("b")}}},
      {"cancelIncomingNotification", ValueMap{{"id", Value(std::string(129, 'i'))}}},
      {"cancelIncomingNotification", ValueMap{{"id", Value("a")}}},
      {"noSuchMethod", Value()},
  };
  // The method name alone does not identify a failing case, since "configure" occurs six times;
  // index 4, for example, is the one without a port.
  int index = 0;
  for (const auto& [method, arguments] : calls) {
    EXPECT_EQ(describe(standIn.call(method, arguments)), describe(real.call(method, arguments)))
        << "call " << index << ": " << method;
    ++index;
  }
}

}  // namespace
}  // namespace tarnuvo::host
