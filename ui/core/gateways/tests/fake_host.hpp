#pragma once
// The main program's side of the desktop and screenshot channels for tests,
// answering as the host does: refusals carry only a code, unknown methods
// are not implemented, and every call is recorded.
#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>
#include <string>
#include <vector>

#include "tarnuvo/ui/channel/method_channel.hpp"

namespace tarnuvo::ui::testing {

// Runs the event loop until `done` holds or 5 s pass.
template <class F>
bool spinUntil(F done) {
  QDeadlineTimer deadline(5000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

inline void spinALittle() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

class FakeHost {
 public:
  struct Call {
    std::string channel;
    MethodCall call;
  };

  explicit FakeHost(BinaryMessenger& messenger);
  ~FakeHost();

  // Removes the host's handler of a channel (as at shut-down, or a host
  // that never registered it).
  void releaseDesktop();
  void releaseScreenshot();

  // Sends an "event" (or another method) from the host to the UI.
  void sendDesktop(std::string method, Value arguments, std::function<void(MethodResult)> done = nullptr);
  void sendScreenshot(std::string method, Value arguments, std::function<void(MethodResult)> done = nullptr);

  std::vector<std::string> methods(const std::string& channel) const;

  std::vector<Call> calls;
  std::vector<std::string> openPaths;               // consumeOpenPaths queue
  std::vector<std::string> shownNotifications;      // ids shown and not cancelled
  std::string hotkeyAnswer = "ok";                  // after a valid registerHotkey
  // Answers startCapture; by default the user cancels.
  std::function<void(const Value& arguments, MethodResponder responder)> onStartCapture;

 private:
  void desktop(MethodCall call, MethodResponder responder);
  void screenshot(MethodCall call, MethodResponder responder);

  MethodChannel desktop_;
  MethodChannel screenshot_;
};

}  // namespace tarnuvo::ui::testing
