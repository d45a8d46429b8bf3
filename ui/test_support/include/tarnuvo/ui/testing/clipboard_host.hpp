#pragma once
// The main program's end of the clipboard channel as the offscreen UI tests
// need it, on the process's messenger: a text handed to "writeClipboard"
// goes onto the application's clipboard and is answered "ok"; while
// `refusal` is set the clipboard is left as it is and the call is answered
// with that word, as when another program kept the clipboard.
#include <QClipboard>
#include <QGuiApplication>

#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/ui/channel/messenger.hpp"
#include "tarnuvo/ui/channel/method_channel.hpp"

namespace tarnuvo::ui::testing {

class ClipboardHostStandIn {
 public:
  ClipboardHostStandIn() {
    channel_.set_method_call_handler([this](MethodCall call, MethodResponder responder) {
      const ValueMap* arguments = call.arguments.as_map();
      const Value* text = arguments != nullptr ? arguments->find("text") : nullptr;
      if (call.method != "writeClipboard" || text == nullptr || text->as_text() == nullptr) {
        return responder.success(Value("error:failed"));
      }
      texts.push_back(*text->as_text());
      if (refusal) return responder.success(Value(*refusal));
      QGuiApplication::clipboard()->setText(QString::fromStdString(*text->as_text()));
      responder.success(Value("ok"));
    });
  }
  ~ClipboardHostStandIn() { channel_.set_method_call_handler(nullptr); }
  ClipboardHostStandIn(const ClipboardHostStandIn&) = delete;
  ClipboardHostStandIn& operator=(const ClipboardHostStandIn&) = delete;

  std::optional<std::string> refusal;
  std::vector<std::string> texts;  // every text asked for, refused ones too

 private:
  MethodChannel channel_{BinaryMessenger::process(), Side::host, kClipboardChannel};
};

}  // namespace tarnuvo::ui::testing
