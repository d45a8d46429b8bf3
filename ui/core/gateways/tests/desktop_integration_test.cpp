// The desktop gateway against a host that answers as the main program does.
#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "tarnuvo/ui/gateways/desktop_integration.hpp"

namespace tarnuvo::ui {
namespace {

using testing::FakeHost;
using testing::spinALittle;
using testing::spinUntil;

// Member order matters. The host and the gateway use the messenger, so it comes first. The
// subscription comes last and is therefore destroyed first, while the vector its callback writes
// to still exists.
struct DesktopFixture : ::testing::Test {
  BinaryMessenger messenger;
  FakeHost host{messenger};
  NativeDesktopIntegration gateway{messenger};
  std::vector<DesktopEvent> seen;
  Broadcast<DesktopEvent>::Subscription subscription =
      gateway.events().listen([this](const DesktopEvent& e) { seen.push_back(e); });
};

using DesktopCalls = DesktopFixture;

// Each row pairs a gateway call with the exact method call the host must record. The rows marked
// as refused expect success as well, because the gateway does not pass a host's refusal on to
// done.
TEST_F(DesktopCalls, EachCallSendsItsMapAndCompletesEvenWhenRefused) {
  struct Case {
    const char* name;
    std::function<void(DesktopDone)> call;
    MethodCall expected;
  };
  const std::vector<Case> cases = {
      {"title", [&](DesktopDone d) { gateway.setWindowTitle("Tarnuvo", d); },
       {"setWindowTitle", ValueMap{{"title", Value("Tarnuvo")}}}},
      {"empty title, refused", [&](DesktopDone d) { gateway.setWindowTitle("", d); },
       {"setWindowTitle", ValueMap{{"title", Value("")}}}},
      {"configure", [&](DesktopDone d) { gateway.configure("/home/u/Downloads", 53317, d); },
       {"configure", ValueMap{{"receiveDirectory", Value("/home/u/Downloads")}, {"listenerPort", Value(53317)}}}},
      {"configure port 0, refused", [&](DesktopDone d) { gateway.configure("/r", 0, d); },
       {"configure", ValueMap{{"receiveDirectory", Value("/r")}, {"listenerPort", Value(0)}}}},
      {"open folder", [&](DesktopDone d) { gateway.openReceiveDirectory("/r", d); },
       {"openReceiveDirectory", ValueMap{{"path", Value("/r")}}}},
      {"reveal, refused", [&](DesktopDone d) { gateway.revealPath("", d); },
       {"revealPath", ValueMap{{"path", Value("")}}}},
      {"network help", [&](DesktopDone d) { gateway.openNetworkHelp(d); }, {"openNetworkHelp", Value()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host is shared by all rows, so earlier calls are cleared to let the count of one below
    // hold for this row alone.
    host.calls.clear();
    std::optional<Result<void, ChannelError>> result;
    c.call([&](Result<void, ChannelError> r) { result = r; });
    // The answer comes later, so the test waits for it. ASSERT ends the test on a timeout, before
    // an empty optional is read.
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(result->has_value());
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].call, c.expected);
  }
}

// With the host's handler released, both requests still succeed, and the list of paths comes back
// empty instead of as an error.
TEST_F(DesktopCalls, WithoutAHostHandlerCallsCompleteNormally) {
  host.releaseDesktop();
  std::optional<Result<void, ChannelError>> configured;
  gateway.configure("/r", 1, [&](Result<void, ChannelError> r) { configured = r; });
  std::optional<Result<std::vector<std::string>, ChannelError>> paths;
  gateway.consumeOpenPaths([&](auto r) { paths = r; });
  ASSERT_TRUE(spinUntil([&] { return configured.has_value() && paths.has_value(); }));
  EXPECT_TRUE(configured->has_value());
  ASSERT_TRUE(paths->has_value());
  EXPECT_TRUE((*paths)->empty());
}

// Both requests go out before either answer is awaited. The first takes the whole queue unchanged,
// including the relative and the empty path, so the second finds nothing left.
TEST_F(DesktopCalls, ConsumeOpenPathsTakesTheQueueOnce) {
  host.openPaths = {"relative/a.txt", "/abs/b", ""};
  std::vector<Result<std::vector<std::string>, ChannelError>> results;
  gateway.consumeOpenPaths([&](auto r) { results.push_back(r); });
  gateway.consumeOpenPaths([&](auto r) { results.push_back(r); });
  ASSERT_TRUE(spinUntil([&] { return results.size() == 2; }));
  EXPECT_EQ(results[0], (std::vector<std::string>{"relative/a.txt", "/abs/b", ""}));
  EXPECT_EQ(results[1], std::vector<std::string>{});
}

// A list keeps its texts and drops other values, so "a", 5, "b" and null give "a" and "b". Null,
// an error reply and not implemented all mean no paths. A map or a text is reported as an error
// that names the expected and the received kind.
TEST_F(DesktopCalls, ConsumeOpenPathsReadsTheReplyByKind) {
  struct Case {
    const char* name;
    MethodReply reply;
    Result<std::vector<std::string>, ChannelError> expected;
  };
  const std::vector<Case> cases = {
      {"texts and others", ReplySuccess{ValueList{Value("a"), Value(5), Value("b"), Value()}},
       std::vector<std::string>{"a", "b"}},
      {"null", ReplySuccess{Value()}, std::vector<std::string>{}},
      {"error reply", ReplyError{"boom", std::nullopt, Value()}, std::vector<std::string>{}},
      {"not implemented", ReplyNotImplemented{}, std::vector<std::string>{}},
      {"a map", ReplySuccess{ValueMap{}}, fail(ChannelError::unexpected_reply("list", "map"))},
      {"a text", ReplySuccess{Value("a")}, fail(ChannelError::unexpected_reply("list", "text"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the place of the fake host's handler, and the next row replaces it again. The channel
    // object is a temporary, so the handler has to stay registered with the messenger after this
    // statement ends.
    MethodChannel(messenger, Side::host, kDesktopChannel)
        .set_method_call_handler([&](MethodCall, MethodResponder r) {
          // A reply holds one alternative at a time, so just one of these three lines answers the
          // call.
          if (const auto* ok = std::get_if<ReplySuccess>(&c.reply)) r.success(ok->value);
          if (const auto* err = std::get_if<ReplyError>(&c.reply)) r.error(err->code);
          if (std::holds_alternative<ReplyNotImplemented>(c.reply)) r.not_implemented();
        });
    std::optional<Result<std::vector<std::string>, ChannelError>> result;
    gateway.consumeOpenPaths([&](auto r) { result = r; });
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, c.expected);
  }
}

using DesktopEvents = DesktopFixture;

// Rows without an expected event must be dropped, though the host still gets its answer. In a list
// of paths the number is skipped but the empty text is kept. The restricted flag must be a real
// boolean: the text "true" and the number 1 are both refused.
TEST_F(DesktopEvents, HostEventsBecomeEventsOnlyWhenWellFormed) {
  struct Case {
    const char* name;
    std::string method;
    Value arguments;
    std::optional<DesktopEvent> expected;
  };
  const std::vector<Case> cases = {
      {"paths with a number among them", "event",
       ValueMap{{"type", Value("filesDropped")}, {"paths", ValueList{Value("/a"), Value(5), Value("")}}},
       DesktopEvent{DesktopEventType::filesDropped, {"/a", ""}, std::nullopt}},
      {"no paths", "event", ValueMap{{"type", Value("filesDropped")}}, std::nullopt},
      {"paths not a list", "event", ValueMap{{"type", Value("filesDropped")}, {"paths", Value("/a")}}, std::nullopt},
      {"open paths ready", "event", ValueMap{{"type", Value("openPathsReady")}},
       DesktopEvent{DesktopEventType::openPathsReady, {}, std::nullopt}},
      {"network changed", "event", ValueMap{{"type", Value("networkChanged")}},
       DesktopEvent{DesktopEventType::networkChanged, {}, std::nullopt}},
      {"resumed", "event", ValueMap{{"type", Value("resumed")}}, DesktopEvent{DesktopEventType::resumed, {}, std::nullopt}},
      {"firewall allowed", "event", ValueMap{{"type", Value("firewallAllowed")}},
       DesktopEvent{DesktopEventType::firewallAllowed, {}, std::nullopt}},
      {"firewall restricted", "event", ValueMap{{"type", Value("firewallStatus")}, {"restricted", Value(true)}},
       DesktopEvent{DesktopEventType::firewallStatusChanged, {}, true}},
      {"firewall open", "event", ValueMap{{"type", Value("firewallStatus")}, {"restricted", Value(false)}},
       DesktopEvent{DesktopEventType::firewallStatusChanged, {}, false}},
      {"restricted as text", "event", ValueMap{{"type", Value("firewallStatus")}, {"restricted", Value("true")}},
       std::nullopt},
      {"restricted as a number", "event", ValueMap{{"type", Value("firewallStatus")}, {"restricted", Value(1)}},
       std::nullopt},
      {"restricted missing", "event", ValueMap{{"type", Value("firewallStatus")}}, std::nullopt},
      {"unknown type", "event", ValueMap{{"type", Value("windowFocused")}}, std::nullopt},
      {"type not a text", "event", ValueMap{{"type", Value(1)}}, std::nullopt},
      {"arguments not a map", "event", ValueList{Value("resumed")}, std::nullopt},
      {"another method", "resumed", ValueMap{{"type", Value("resumed")}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's listener appends to this vector across rows, so it is emptied before each one.
    seen.clear();
    std::optional<MethodResult> reply;
    host.sendDesktop(c.method, c.arguments, [&](MethodResult r) { reply = r; });
    ASSERT_TRUE(spinUntil([&] { return reply.has_value(); }));
    // The event goes out after the reply, so the test lets a little more work run. Without this,
    // the check for no events could pass before a wrong one had arrived.
    spinALittle();
    EXPECT_EQ(**reply, MethodReply(ReplySuccess{}));  // every host call is answered
    if (c.expected) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0], *c.expected);
    } else {
      EXPECT_TRUE(seen.empty());
    }
  }
}

// A second listener and the reply callbacks write into one shared list, so their relative order
// can be compared. The fixture's own listener separately checks that the events keep the order in
// which they were sent.
TEST_F(DesktopEvents, AHundredEventsArriveInOrderEachAfterItsCallWasAnswered) {
  std::vector<std::string> order;
  auto second = gateway.events().listen([&](const DesktopEvent& e) { order.push_back("event " + e.paths[0]); });
  for (int i = 0; i < 100; ++i) {
    // The reply callback captures this text by copy, because the local is gone by the time the
    // reply arrives.
    const std::string n = std::to_string(i);
    host.sendDesktop("event", ValueMap{{"type", Value("filesDropped")}, {"paths", ValueList{Value(n)}}},
                     [&order, n](MethodResult) { order.push_back("reply " + n); });
  }
  // Sending alone must deliver nothing; events arrive only once the test starts waiting.
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(spinUntil([&] { return seen.size() == 100; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i].paths, std::vector<std::string>{std::to_string(i)});
  // 100 replies and 100 events make 200 entries.
  ASSERT_TRUE(spinUntil([&] { return order.size() == 200; }));
  // Only the order within a pair is checked: "reply 7" must stand before "event 7", while other
  // pairs may lie in between.
  for (int i = 0; i < 100; ++i) {
    const auto reply = std::find(order.begin(), order.end(), "reply " + std::to_string(i));
    const auto event = std::find(order.begin(), order.end(), "event " + std::to_string(i));
    EXPECT_LT(reply, event) << i;  // the handler had answered before the event went out
  }
}

// The second listener joins after "resumed" was delivered and must not receive it afterwards. The
// fixture's subscription is cancelled before the next event, so its list stays at one entry.
TEST_F(DesktopEvents, LateAndCancelledListenersMissEvents) {
  std::optional<MethodResult> reply;
  host.sendDesktop("event", ValueMap{{"type", Value("resumed")}}, [&](MethodResult r) { reply = r; });
  ASSERT_TRUE(spinUntil([&] { return seen.size() == 1; }));
  std::vector<DesktopEvent> late;
  auto lateSubscription = gateway.events().listen([&](const DesktopEvent& e) { late.push_back(e); });
  subscription.cancel();
  host.sendDesktop("event", ValueMap{{"type", Value("networkChanged")}});
  // Waiting for the late listener shows that the second event has gone out, which gives the
  // unchanged count of seen its meaning.
  ASSERT_TRUE(spinUntil([&] { return late.size() == 1; }));
  EXPECT_EQ(late[0].type, DesktopEventType::networkChanged);
  EXPECT_EQ(seen.size(), 1u);
}

// Works on the process-wide messenger instead of a fixture's own. Equal addresses show that one
// object is shared, and has_handler shows that creating it registered a handler on the ui side of
// the desktop channel.
TEST(DesktopInstance, TheProcessGatewayIsCreatedOnceOnTheProcessMessenger) {
  NativeDesktopIntegration& first = NativeDesktopIntegration::instance();
  EXPECT_EQ(&first, &NativeDesktopIntegration::instance());
  EXPECT_TRUE(BinaryMessenger::process().has_handler(Side::ui, kDesktopChannel));
}

}  // namespace
}  // namespace tarnuvo::ui
