/*
 * Checks how HostChannels routes calls by channel and method name, with both ends of each channel
 * in one process on a shared messenger. A test puts a handler in a channel's table, calls it from
 * the UI side and pumps the Qt event loop until the reply arrives. The other tests cover what
 * becomes of an open call when the channels go away, and events sent the opposite way.
 */
#include "tarnuvo/host/host_channels.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <optional>

namespace tarnuvo::host {
namespace {

// Opens a UI-side channel for a single call and pumps for up to 5 seconds. The outer optional
// stays empty if nothing came back; the MethodResult inside can itself be empty, so callers test
// both layers before reading the reply.
std::optional<ui::MethodResult> call(ui::BinaryMessenger& messenger, const char* channel, std::string method,
                                     ui::Value arguments = {}) {
  ui::MethodChannel ui(messenger, ui::Side::ui, channel);
  std::optional<ui::MethodResult> result;
  ui.invoke(std::move(method), std::move(arguments), [&](ui::MethodResult r) { result = std::move(r); });
  QElapsedTimer timer;
  timer.start();
  while (!result && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return result;
}

bool notImplemented(const std::optional<ui::MethodResult>& result) {
  return result && *result && std::holds_alternative<ui::ReplyNotImplemented>(**result);
}

TEST(HostChannelsTest, EachChannelAnswersFromItsOwnTable) {
  ui::BinaryMessenger messenger;
  HostChannels channels(messenger);
  // The handler adds a prefix to its argument, so "clip:x" proves that the argument went in and
  // the reply came out of this very handler.
  channels.clipboard().set("readText", [](ui::MethodCall call, ui::MethodResponder responder) {
    responder.success(ui::Value("clip:" + *call.arguments.as_text()));
  });

  auto read = call(messenger, ui::kClipboardChannel, "readText", ui::Value("x"));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(std::get<ui::ReplySuccess>(**read).value, ui::Value("clip:x"));
  // The same name on another channel, and unknown names, are not implemented.
  EXPECT_TRUE(notImplemented(call(messenger, ui::kDesktopChannel, "readText")));
  EXPECT_TRUE(notImplemented(call(messenger, ui::kScreenshotChannel, "startCapture")));
  // Method names are matched with their case: "readtext" does not find "readText".
  EXPECT_TRUE(notImplemented(call(messenger, ui::kClipboardChannel, "readtext")));

  // An empty handler removes the method again.
  channels.clipboard().set("readText", nullptr);
  EXPECT_FALSE(channels.clipboard().has("readText"));
  EXPECT_TRUE(notImplemented(call(messenger, ui::kClipboardChannel, "readText", ui::Value("x"))));
}

TEST(HostChannelsTest, ReleasingTheChannelsCompletesUnansweredCalls) {
  ui::BinaryMessenger messenger;
  std::optional<ui::MethodResult> result;
  ui::MethodChannel ui(messenger, ui::Side::ui, ui::kScreenshotChannel);
  {
    HostChannels channels(messenger);
    channels.screenshot().set("startCapture", [](ui::MethodCall, ui::MethodResponder) {});  // never answers
    ui.invoke("startCapture", {}, [&](ui::MethodResult r) { result = std::move(r); });
    // Gives the call a chance to reach the handler before the block's end destroys the channels.
    QCoreApplication::processEvents();
  }
  QElapsedTimer timer;
  timer.start();
  while (!result && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  // A caller whose call was dropped gets "not implemented" and does not wait for ever.
  EXPECT_TRUE(notImplemented(result));
  // The host side must also be unregistered, or the messenger would keep a handler belonging to
  // destroyed channels.
  EXPECT_FALSE(messenger.has_handler(ui::Side::host, ui::kScreenshotChannel));
}

TEST(HostChannelsTest, EventsReachTheUiSideOfTheDesktopChannel) {
  ui::BinaryMessenger messenger;
  HostChannels channels(messenger);
  ui::MethodChannel ui(messenger, ui::Side::ui, ui::kDesktopChannel);
  std::vector<ui::MethodCall> calls;
  ui.set_method_call_handler([&](ui::MethodCall c, ui::MethodResponder r) {
    calls.push_back(c);
    r.success();
  });
  channels.sendDesktopEvent(ui::ValueMap{{"type", ui::Value("resumed")}});
  QElapsedTimer timer;
  timer.start();
  while (calls.empty() && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_EQ(calls.size(), 1u);
  // The method name is fixed as "event"; what happened stands in the map's "type", which travels
  // as the arguments.
  EXPECT_EQ(calls[0].method, "event");
  EXPECT_EQ(calls[0].arguments, ui::Value(ui::ValueMap{{"type", ui::Value("resumed")}}));
}

}  // namespace
}  // namespace tarnuvo::host
