/*
 * Connects three method channels to tables that are searched by method name on each call. Handlers
 * can therefore be added, replaced or removed after the channels are set up. The channel callbacks
 * refer to the tables inside the object, so the destructor detaches them before any member goes
 * away.
 */
#include "tarnuvo/host/host_channels.hpp"

namespace tarnuvo::host {

void MethodTable::set(const std::string& method, ui::MethodCallHandler handler) {
  // Empty handlers are never stored, so a method that has() reports is one dispatch can call.
  if (handler) {
    handlers_[method] = std::move(handler);
  } else {
    handlers_.erase(method);
  }
}

bool MethodTable::has(const std::string& method) const { return handlers_.contains(method); }

void MethodTable::dispatch(ui::MethodCall call, ui::MethodResponder responder) const {
  auto found = handlers_.find(call.method);
  if (found == handlers_.end()) {
    responder.not_implemented();
    return;
  }
  // A handler may replace itself in the table while it runs.
  ui::MethodCallHandler handler = found->second;
  handler(std::move(call), std::move(responder));
}

namespace {

// Captures the table by reference: it must stay in place for as long as the callback is installed.
void serve(const ui::MethodChannel& channel, const MethodTable& table) {
  channel.set_method_call_handler([&table](ui::MethodCall call, ui::MethodResponder responder) {
    table.dispatch(std::move(call), std::move(responder));
  });
}

}  // namespace

HostChannels::HostChannels(ui::BinaryMessenger& messenger)
    : desktop_(messenger, ui::Side::host, ui::kDesktopChannel),
      clipboard_(messenger, ui::Side::host, ui::kClipboardChannel),
      screenshot_(messenger, ui::Side::host, ui::kScreenshotChannel) {
  serve(desktop_, desktopTable_);
  serve(clipboard_, clipboardTable_);
  serve(screenshot_, screenshotTable_);
}

HostChannels::~HostChannels() {
  desktop_.set_method_call_handler(nullptr);
  clipboard_.set_method_call_handler(nullptr);
  screenshot_.set_method_call_handler(nullptr);
}

// The null last argument stands for the reply callback, so the outcome goes unseen here.
void HostChannels::sendDesktopEvent(ui::ValueMap event) const {
  desktop_.invoke("event", ui::Value(std::move(event)), nullptr);
}

}  // namespace tarnuvo::host
