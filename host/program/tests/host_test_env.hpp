#pragma once
// The UI's side of the channels in a host test: calls the host's desktop
// methods and records the events the host sends.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/ui/channel/method_channel.hpp"

namespace tarnuvo::host::testing {

class UiSide {
 public:
  explicit UiSide(ui::BinaryMessenger& messenger) : desktop_(messenger, ui::Side::ui, ui::kDesktopChannel) {
    desktop_.set_method_call_handler([this](ui::MethodCall call, ui::MethodResponder responder) {
      if (call.method == "event") events.push_back(call.arguments);
      responder.success();
    });
  }
  ~UiSide() { desktop_.set_method_call_handler(nullptr); }

  ui::MethodReply call(std::string method, ui::Value arguments = {}) {
    std::optional<ui::MethodResult> result;
    desktop_.invoke(std::move(method), std::move(arguments), [&](ui::MethodResult r) { result = std::move(r); });
    pump([&] { return result.has_value(); });
    if (!result || !*result) return ui::ReplyError{"test.no_answer", std::nullopt, {}};
    return **result;
  }

  // Calls `method` without waiting: the cell holds the reply once it came.
  std::shared_ptr<std::optional<ui::MethodReply>> start(std::string method, ui::Value arguments = {}) {
    auto reply = std::make_shared<std::optional<ui::MethodReply>>();
    desktop_.invoke(std::move(method), std::move(arguments), [reply](ui::MethodResult r) {
      *reply = r ? *r : ui::MethodReply(ui::ReplyError{"test.no_answer", std::nullopt, {}});
    });
    return reply;
  }

  // The event types received so far, in order.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& event : events) {
      const ui::Value* type = event.as_map() ? event.as_map()->find("type") : nullptr;
      out.push_back(type && type->as_text() ? *type->as_text() : "?");
    }
    return out;
  }

  template <class F>
  static bool pump(F ready, int ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!ready()) {
      if (timer.elapsed() > ms) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
  }
  // Lets queued calls run without waiting for anything in particular.
  static void settle() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  }

  std::vector<ui::Value> events;

 private:
  ui::MethodChannel desktop_;
};

inline std::string errorCode(const ui::MethodReply& reply) {
  const auto* error = std::get_if<ui::ReplyError>(&reply);
  return error ? error->code : std::string();
}

inline bool succeeded(const ui::MethodReply& reply) { return std::holds_alternative<ui::ReplySuccess>(reply); }

}  // namespace tarnuvo::host::testing
