#pragma once
// The main program's ends of the three method channels the UI calls:
// "tarnuvo/desktop", "tarnuvo/clipboard" and "tarnuvo/screenshot".
//
// Each channel answers through a table of method name -> handler that the
// parts of the program fill (the window, the clipboard, the screenshots). A
// method nobody registered gets the channel's not-implemented answer. All of
// it lives on the UI thread.
#include <map>
#include <string>

#include "tarnuvo/ui/channel/method_channel.hpp"

namespace tarnuvo::host {

class MethodTable {
 public:
  // Installs `handler` for `method`, replacing an earlier one; an empty
  // handler removes the method.
  void set(const std::string& method, ui::MethodCallHandler handler);
  bool has(const std::string& method) const;

  // Hands `call` to its handler; an unknown method answers not-implemented.
  void dispatch(ui::MethodCall call, ui::MethodResponder responder) const;

 private:
  std::map<std::string, ui::MethodCallHandler, std::less<>> handlers_;
};

class HostChannels {
 public:
  // Registers the host ends on `messenger` at once; destruction releases
  // them, which completes unanswered calls as not implemented.
  explicit HostChannels(ui::BinaryMessenger& messenger = ui::BinaryMessenger::process());
  ~HostChannels();
  HostChannels(const HostChannels&) = delete;
  HostChannels& operator=(const HostChannels&) = delete;

  MethodTable& desktop() { return desktopTable_; }
  MethodTable& clipboard() { return clipboardTable_; }
  MethodTable& screenshot() { return screenshotTable_; }

  // Calls the UI's "event" method on the desktop channel with `event`; no
  // answer is awaited.
  void sendDesktopEvent(ui::ValueMap event) const;

 private:
  MethodTable desktopTable_;
  MethodTable clipboardTable_;
  MethodTable screenshotTable_;
  ui::MethodChannel desktop_;
  ui::MethodChannel clipboard_;
  ui::MethodChannel screenshot_;
};

}  // namespace tarnuvo::host
