/*
 * Carries messages and replies as tasks queued on the messenger's event loop. `send` queues
 * `deliver`, which looks up the handler, wraps the reply callback in a shared PendingCall and runs
 * the handler with a responder for it; the first answer queues the callback. Nothing here takes a
 * lock, so handlers, answers and registration belong on the messenger's thread.
 */
#include "tarnuvo/ui/channel/messenger.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <vector>

namespace tarnuvo::ui {

namespace detail {

// One received message waiting for its answer. The responders own it; the
// handler's registration only watches it. Dropped unanswered, it answers
// "not implemented" itself.
struct PendingCall {
  QPointer<BinaryMessenger> messenger;
  BinaryReplyHandler on_reply;
  bool answered = false;

  bool answer(Bytes reply) {
    if (answered) return false;
    // Set first, so that a later answer, the destructor's included, returns false and queues
    // nothing.
    answered = true;
    // Without a messenger there is no queue to use: the call counts as answered, but `on_reply`
    // does not run.
    if (messenger.isNull()) return true;
    messenger->post([on_reply = std::move(on_reply), reply = std::move(reply)]() mutable {
      if (on_reply) on_reply(std::move(reply));
    });
    return true;
  }

  ~PendingCall() { answer(not_implemented_reply()); }
};

}  // namespace detail

bool BinaryResponder::reply(Bytes reply) const {
  return call_ != nullptr && call_->answer(std::move(reply));
}

// A default-made responder has no call and counts as answered, in line with `reply` returning
// false for it.
bool BinaryResponder::answered() const { return call_ == nullptr || call_->answered; }

struct BinaryMessenger::Registration {
  BinaryHandler handler;
  std::vector<std::weak_ptr<detail::PendingCall>> pending;

  void release_pending() {
    for (auto& weak : pending) {
      // lock() yields nothing once the responders are gone, and by then the call has answered
      // itself.
      if (auto call = weak.lock()) call->answer(not_implemented_reply());
    }
    pending.clear();
  }
};

BinaryMessenger::BinaryMessenger(QObject* parent) : QObject(parent) {}

BinaryMessenger::~BinaryMessenger() = default;

BinaryMessenger& BinaryMessenger::process() {
  static BinaryMessenger* instance = new BinaryMessenger(QCoreApplication::instance());
  return *instance;
}

void BinaryMessenger::set_handler(Side side, const std::string& channel, BinaryHandler handler) {
  const auto key = std::make_pair(side, channel);
  auto it = handlers_.find(key);
  if (!handler) {
    if (it == handlers_.end()) return;
    // The local pointer keeps the registration alive past the erase, and the channel is already
    // free when its open calls are answered.
    auto registration = std::move(it->second);
    handlers_.erase(it);
    registration->release_pending();
    return;
  }
  if (it == handlers_.end()) {
    auto registration = std::make_shared<Registration>();
    registration->handler = std::move(handler);
    handlers_.emplace(key, std::move(registration));
  } else {
    // A replaced handler's calls stay with their responders.
    it->second->handler = std::move(handler);
  }
}

bool BinaryMessenger::has_handler(Side side, const std::string& channel) const {
  return handlers_.contains(std::make_pair(side, channel));
}

void BinaryMessenger::send(Side to, const std::string& channel, Bytes message,
                           BinaryReplyHandler on_reply) {
  post([this, to, channel, message = std::move(message), on_reply = std::move(on_reply)]() mutable {
    deliver(to, channel, std::move(message), std::move(on_reply));
  });
}

void BinaryMessenger::deliver(Side to, const std::string& channel, Bytes message,
                              BinaryReplyHandler on_reply) {
  auto call = std::make_shared<detail::PendingCall>();
  call->messenger = this;
  call->on_reply = std::move(on_reply);
  // Looked up on delivery, not on sending, so a handler installed in between still gets the
  // message.
  auto it = handlers_.find(std::make_pair(to, channel));
  if (it == handlers_.end()) {
    call->answer(not_implemented_reply());
    return;
  }
  // Keep the registration alive while its handler runs: the handler may
  // release or replace itself.
  std::shared_ptr<Registration> registration = it->second;
  // Forgets calls whose responders are gone, or the list would grow with each message.
  std::erase_if(registration->pending, [](const auto& weak) { return weak.expired(); });
  registration->pending.push_back(call);
  // Runs a copy, because the handler may call set_handler and overwrite the stored one while it is
  // still executing.
  BinaryHandler handler = registration->handler;
  handler(std::move(message), BinaryResponder(std::move(call)));
}

void BinaryMessenger::post(std::function<void()> task) {
  // A queued connection waits for the event loop even on the same thread. Tasks still waiting when
  // this object is destroyed are discarded.
  QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

}  // namespace tarnuvo::ui
