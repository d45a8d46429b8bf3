#pragma once
// In-process carrier of encoded channel messages between the UI and the main
// program's host code, both on the UI thread.
//
// Each side registers at most one handler per channel name. A message sent to
// a side reaches its handler later, by a queued call, never inside `send`; the
// reply reaches the sender the same way, at most once. A side without a
// handler answers "not implemented". When a handler is released (set to
// nothing, as at shut-down) every call it has not answered completes as not
// implemented, and so does a call whose responder is dropped unanswered, so
// no sender waits for ever.
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "tarnuvo/ui/channel/codec.hpp"

namespace tarnuvo::ui {

enum class Side { ui, host };

namespace detail {
struct PendingCall;
}

// The one-shot answer handle of a received message; copies share the call.
class BinaryResponder {
 public:
  BinaryResponder() = default;
  explicit BinaryResponder(std::shared_ptr<detail::PendingCall> call) : call_(std::move(call)) {}

  // Sends the encoded reply; false when the call was already answered.
  bool reply(Bytes reply) const;
  bool answered() const;

 private:
  std::shared_ptr<detail::PendingCall> call_;
};

using BinaryHandler = std::function<void(Bytes message, BinaryResponder responder)>;
using BinaryReplyHandler = std::function<void(Bytes reply)>;

class BinaryMessenger : public QObject {
  Q_OBJECT
 public:
  explicit BinaryMessenger(QObject* parent = nullptr);
  ~BinaryMessenger() override;

  // The process's messenger, created on first use on the UI thread.
  static BinaryMessenger& process();

  // Installs `handler` for messages that `side` receives on `channel`; an
  // empty handler releases the channel and completes its unanswered calls as
  // not implemented.
  void set_handler(Side side, const std::string& channel, BinaryHandler handler);
  bool has_handler(Side side, const std::string& channel) const;

  // Sends `message` to `to` on `channel`; `on_reply` runs once, later.
  void send(Side to, const std::string& channel, Bytes message, BinaryReplyHandler on_reply);

  // Runs `task` later on this messenger's thread (after the current call).
  void post(std::function<void()> task);

 private:
  struct Registration;
  void deliver(Side to, const std::string& channel, Bytes message, BinaryReplyHandler on_reply);

  std::map<std::pair<Side, std::string>, std::shared_ptr<Registration>> handlers_;
};

}  // namespace tarnuvo::ui
