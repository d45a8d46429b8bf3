#pragma once
// A named method channel over the messenger: calls and replies as values of
// the standard message codec.
#include <functional>
#include <string>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/ui/channel/messenger.hpp"

namespace tarnuvo::ui {

inline constexpr const char* kDesktopChannel = "tarnuvo/desktop";
inline constexpr const char* kClipboardChannel = "tarnuvo/clipboard";
inline constexpr const char* kScreenshotChannel = "tarnuvo/screenshot";

// The answer handle of a received call; answers at most once.
class MethodResponder {
 public:
  MethodResponder() = default;
  explicit MethodResponder(BinaryResponder responder) : responder_(std::move(responder)) {}

  void success(Value value = Value()) const;
  void error(std::string code, std::optional<std::string> message = std::nullopt,
             Value details = Value()) const;
  void not_implemented() const;
  bool answered() const { return responder_.answered(); }

 private:
  void send(const MethodReply& reply) const;
  BinaryResponder responder_;
};

using MethodCallHandler = std::function<void(MethodCall call, MethodResponder responder)>;
// A reply, or a local failure: the call could not be encoded or the reply
// could not be decoded.
using MethodResult = Result<MethodReply, ChannelError>;
using MethodResultHandler = std::function<void(MethodResult result)>;

class MethodChannel {
 public:
  // `local` is the side this end of the channel lives on.
  MethodChannel(BinaryMessenger& messenger, Side local, std::string name);

  const std::string& name() const { return name_; }
  BinaryMessenger& messenger() const { return *messenger_; }

  // Calls `method` on the other side; `done` runs once, later, never inside
  // this call.
  void invoke(std::string method, Value arguments, MethodResultHandler done) const;

  // Installs the handler of calls from the other side; empty releases it.
  void set_method_call_handler(MethodCallHandler handler) const;

 private:
  BinaryMessenger* messenger_;
  Side local_;
  std::string name_;
};

}  // namespace tarnuvo::ui
