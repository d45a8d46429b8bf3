/*
 * Puts method calls on top of the byte messenger. `invoke` encodes a call, sends it to the
 * opposite side and decodes the reply for `done`; an installed handler is wrapped so that it
 * receives decoded calls and a responder that encodes its answer. Two ends meet only if they share
 * the messenger and the channel name.
 */
#include "tarnuvo/ui/channel/method_channel.hpp"

namespace tarnuvo::ui {

void MethodResponder::send(const MethodReply& reply) const {
  auto bytes = encode_reply(reply);
  if (!bytes) {
    // A value this codec cannot carry: the caller learns of it as an error
    // reply with the codec's code, never as a silent success.
    bytes = encode_reply(ReplyError{std::string(bytes.error().code()), std::nullopt, Value()});
  }
  // A false result, meaning the call was answered before, is dropped, so a second answer has no
  // effect.
  responder_.reply(std::move(*bytes));
}

void MethodResponder::success(Value value) const { send(ReplySuccess{std::move(value)}); }

void MethodResponder::error(std::string code, std::optional<std::string> message,
                            Value details) const {
  send(ReplyError{std::move(code), std::move(message), std::move(details)});
}

void MethodResponder::not_implemented() const { send(ReplyNotImplemented{}); }

MethodChannel::MethodChannel(BinaryMessenger& messenger, Side local, std::string name)
    : messenger_(&messenger), local_(local), name_(std::move(name)) {}

void MethodChannel::invoke(std::string method, Value arguments, MethodResultHandler done) const {
  auto message = encode_call(MethodCall{std::move(method), std::move(arguments)});
  if (!message) {
    // Queued like a real reply, as calling `done` here would run it inside `invoke`.
    messenger_->post([done = std::move(done), error = message.error()]() mutable {
      if (done) done(fail(std::move(error)));
    });
    return;
  }
  const Side to = local_ == Side::ui ? Side::host : Side::ui;
  // Captures `done` but not this channel, which may therefore be gone when the reply arrives.
  messenger_->send(to, name_, std::move(*message), [done = std::move(done)](Bytes reply) {
    if (done) done(decode_reply(reply));
  });
}

void MethodChannel::set_method_call_handler(MethodCallHandler handler) const {
  if (!handler) {
    messenger_->set_handler(local_, name_, nullptr);
    return;
  }
  messenger_->set_handler(
      local_, name_,
      [handler = std::move(handler)](Bytes message, BinaryResponder binary) {
        MethodResponder responder(std::move(binary));
        auto call = decode_call(message);
        // The handler never sees a malformed call; the sender gets the codec's code as an error
        // reply.
        if (!call) {
          responder.error(std::string(call.error().code()));
          return;
        }
        handler(std::move(*call), std::move(responder));
      });
}

}  // namespace tarnuvo::ui
