// The messenger and method channels: replies come later and once, a side
// without a handler answers "not implemented", and released or dropped calls
// never leave their sender waiting.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include "tarnuvo/ui/channel/method_channel.hpp"

namespace tarnuvo::ui {
namespace {

// Runs the event loop until `done` holds or 5 s pass.
template <class F>
bool spin_until(F done) {
  QDeadlineTimer deadline(5000);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  // Evaluated once more, so that a condition met in the last round counts and a timeout comes out
  // as false instead of a hang.
  return done();
}

void spin_a_little() {
  // Several rounds, because one queued task may queue the next: first the delivery, then the
  // reply. Tests use it to give an unwanted extra reply time to show up.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

struct Fixture : ::testing::Test {
  BinaryMessenger messenger;
  // Both ends share the messenger and the name and differ only in side, so what one invokes
  // reaches the other's handler. The messenger is declared first because the channels are built
  // from it.
  MethodChannel ui{messenger, Side::ui, "test/channel"};
  MethodChannel host{messenger, Side::host, "test/channel"};
};

using ChannelTiming = Fixture;

TEST_F(ChannelTiming, NeitherTheCallNorItsReplyRunsInsideInvoke) {
  bool handler_returned = false;
  bool reply_inside_handler = false;
  std::optional<MethodResult> result;
  host.set_method_call_handler([&](MethodCall call, MethodResponder responder) {
    EXPECT_EQ(call.method, "echo");
    responder.success(call.arguments);  // answered inside the handler...
    // Had the answer called back directly, `result` would already be set at this point.
    reply_inside_handler = result.has_value();
    handler_returned = true;
  });
  bool handler_had_returned = false;
  ui.invoke("echo", Value("hello"), [&](MethodResult r) {
    // Takes the flag's state at the moment the reply arrives, which shows whether the handler was
    // finished by then.
    handler_had_returned = handler_returned;
    result = std::move(r);
  });
  EXPECT_FALSE(handler_returned);
  EXPECT_FALSE(result.has_value());
  ASSERT_TRUE(spin_until([&] { return result.has_value(); }));
  // ...yet the reply arrives by a later, queued call.
  EXPECT_FALSE(reply_inside_handler);
  EXPECT_TRUE(handler_had_returned);
  ASSERT_TRUE(result->has_value());
  // The first star opens the optional, the second the Result inside it, leaving the decoded reply.
  EXPECT_EQ(**result, MethodReply(ReplySuccess{Value("hello")}));
}

TEST_F(ChannelTiming, ASideWithoutAHandlerAnswersNotImplemented) {
  std::optional<MethodResult> result;
  // No handler is installed in this test, so `deliver` finds no registration and gives the answer
  // itself.
  ui.invoke("configure", Value(), [&](MethodResult r) { result = std::move(r); });
  EXPECT_FALSE(result.has_value());
  ASSERT_TRUE(spin_until([&] { return result.has_value(); }));
  EXPECT_EQ(**result, MethodReply(ReplyNotImplemented{}));
}

TEST_F(ChannelTiming, AReleasedHostCompletesItsPendingCallsAsNotImplemented) {
  std::vector<MethodResponder> held;
  // The stored copies keep the calls open. Without them each responder would be dropped on return
  // and the call would complete before the release under test.
  host.set_method_call_handler([&](MethodCall, MethodResponder responder) { held.push_back(responder); });
  std::vector<MethodResult> results;
  for (int i = 0; i < 3; ++i) {
    ui.invoke("startCapture", Value(), [&](MethodResult r) { results.push_back(std::move(r)); });
  }
  ASSERT_TRUE(spin_until([&] { return held.size() == 3; }));
  // Shows that an open call stays open: no reply comes while its responder is merely held.
  spin_a_little();
  EXPECT_TRUE(results.empty());

  // `held` still owns the three calls; the release reaches them through the registration's weak
  // references.
  host.set_method_call_handler(nullptr);  // shut-down
  EXPECT_TRUE(results.empty());            // completions are queued, not run inside
  ASSERT_TRUE(spin_until([&] { return results.size() == 3; }));
  for (const auto& r : results) EXPECT_EQ(*r, MethodReply(ReplyNotImplemented{}));

  // A late answer from the released handler is ignored: at most one reply.
  held[0].success(Value("late"));
  spin_a_little();
  EXPECT_EQ(results.size(), 3u);
  EXPECT_TRUE(held[0].answered());
}

TEST_F(ChannelTiming, ADroppedResponderAndASecondAnswerLeaveExactlyOneReply) {
  host.set_method_call_handler([&](MethodCall call, MethodResponder responder) {
    if (call.method == "twice") {
      responder.success(Value(1));
      // Comes after the first answer, so the call refuses it and no second reply is queued.
      responder.error("again");
    }
    // "drop": the responder goes away unanswered.
  });
  std::vector<MethodResult> twice, dropped;
  ui.invoke("twice", Value(), [&](MethodResult r) { twice.push_back(std::move(r)); });
  ui.invoke("drop", Value(), [&](MethodResult r) { dropped.push_back(std::move(r)); });
  ASSERT_TRUE(spin_until([&] { return twice.size() == 1 && dropped.size() == 1; }));
  // Both replies are in by now; a surplus reply to "twice" would arrive during these rounds and
  // break the counts below.
  spin_a_little();
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(*twice[0], MethodReply(ReplySuccess{Value(1)}));
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(*dropped[0], MethodReply(ReplyNotImplemented{}));
}

TEST_F(ChannelTiming, RepliesMayCompleteInAnyOrderAsTheHostAnswers) {
  std::vector<MethodResponder> held;
  host.set_method_call_handler([&](MethodCall, MethodResponder responder) { held.push_back(responder); });
  std::vector<std::string> order;
  ui.invoke("first", Value(), [&](MethodResult) { order.push_back("first"); });
  ui.invoke("second", Value(), [&](MethodResult) { order.push_back("second"); });
  ASSERT_TRUE(spin_until([&] { return held.size() == 2; }));
  // Answered in reverse. Replies are queued as the answers are given, so "second" comes out ahead
  // of "first".
  held[1].success();
  held[0].success();
  ASSERT_TRUE(spin_until([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
}

using ChannelFaults = Fixture;

TEST_F(ChannelFaults, AMalformedReplyReachesTheCallerAsAnError) {
  // Registered on the messenger directly, under the host's side and name, to return raw bytes that
  // a MethodResponder would not produce.
  messenger.set_handler(Side::host, "test/channel", [](Bytes, BinaryResponder responder) {
    responder.reply(Bytes{0, 6, 9, 0, 0, 0});  // success with a text cut short
  });
  std::optional<MethodResult> result;
  ui.invoke("x", Value(), [&](MethodResult r) { result = std::move(r); });
  ASSERT_TRUE(spin_until([&] { return result.has_value(); }));
  ASSERT_FALSE(result->has_value());
  // The reply's 0 means success, 6 a text, and 9, 0, 0, 0 its length. No text bytes follow, so the
  // count check sees 9 against 0 left and reports this kind rather than `truncated`.
  EXPECT_EQ(result->error().kind, ChannelErrorKind::count_too_large);
}

TEST_F(ChannelFaults, AMalformedCallIsAnsweredWithTheCodecsCode) {
  bool handled = false;
  host.set_method_call_handler([&](MethodCall, MethodResponder) { handled = true; });
  std::optional<MethodReply> reply;
  // Sent as raw bytes because encode_call would refuse this name: 6 marks a text, 1, 0, 0, 0 is
  // its length, 0xFF never occurs in UTF-8, and the last 0 stands for null arguments.
  messenger.send(Side::host, "test/channel", Bytes{6, 1, 0, 0, 0, 0xFF, 0}, [&](Bytes bytes) {
    auto decoded = decode_reply(bytes);
    // A failed assertion leaves only this lambda; `reply` then stays empty and the wait below
    // fails.
    ASSERT_TRUE(decoded);
    reply = *decoded;
  });
  ASSERT_TRUE(spin_until([&] { return reply.has_value(); }));
  EXPECT_FALSE(handled);
  EXPECT_EQ(*reply, MethodReply(ReplyError{"channel.invalid_utf8", std::nullopt, Value()}));
}

TEST_F(ChannelFaults, ACallThatCannotBeEncodedFailsLaterNotInside) {
  std::optional<MethodResult> result;
  // The text's single byte 0xFF is invalid UTF-8, so encoding fails and nothing is sent. The error
  // comes from the task that `invoke` posts.
  ui.invoke("x", Value(std::string("\xFF")), [&](MethodResult r) { result = std::move(r); });
  EXPECT_FALSE(result.has_value());
  ASSERT_TRUE(spin_until([&] { return result.has_value(); }));
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, ChannelErrorKind::invalid_utf8);
}

TEST_F(ChannelFaults, AReplyValueTheCodecCannotCarryBecomesAnErrorReply) {
  host.set_method_call_handler([&](MethodCall, MethodResponder responder) {
    // C0 80 is an overlong form of U+0000, which UTF-8 forbids. Encoding the success fails, and
    // the responder sends the codec's code in its place.
    responder.success(Value(std::string("\xC0\x80")));
  });
  std::optional<MethodResult> result;
  ui.invoke("x", Value(), [&](MethodResult r) { result = std::move(r); });
  ASSERT_TRUE(spin_until([&] { return result.has_value(); }));
  // The exchange itself worked, so the fault appears as a ReplyError inside a good result, unlike
  // the local ChannelError of a call that could not be encoded.
  EXPECT_EQ(**result, MethodReply(ReplyError{"channel.invalid_utf8", std::nullopt, Value()}));
}

TEST_F(ChannelFaults, CallsFromTheHostReachTheUiSide) {
  std::vector<std::string> seen;
  ui.set_method_call_handler([&](MethodCall call, MethodResponder responder) {
    seen.push_back(call.method);
    responder.success();
  });
  std::optional<MethodResult> result;
  // The roles are swapped: invoked on the host's end, the call goes to Side::ui and is counted in
  // `seen` there.
  host.invoke("event", ValueMap{{"type", Value("resumed")}}, [&](MethodResult r) { result = std::move(r); });
  ASSERT_TRUE(spin_until([&] { return result.has_value(); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"event"}));
  // `success` without an argument sends null, which equals the value of a default ReplySuccess.
  EXPECT_EQ(**result, MethodReply(ReplySuccess{}));
}

}  // namespace
}  // namespace tarnuvo::ui
