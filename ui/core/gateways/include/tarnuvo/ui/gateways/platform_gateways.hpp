#pragma once
// The small platform gateways of the shell: operating-system notifications
// for incoming offers (over the desktop channel), and the facilities this
// platform does not have, which answer neutral values at once.
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/ui/channel/method_channel.hpp"
#include "tarnuvo/ui/gateways/broadcast.hpp"
#include "tarnuvo/ui/gateways/selected_file.hpp"

namespace tarnuvo::ui {

using NotificationDone = std::function<void(Result<void, ChannelError>)>;

class IncomingNotificationGateway {
 public:
  virtual ~IncomingNotificationGateway() = default;
  virtual void showIncoming(std::string id, std::string title, std::string body, NotificationDone done) = 0;
  virtual void cancelIncoming(std::string id, NotificationDone done) = 0;
};

// An empty id sends nothing; a missing host handler and an error reply
// count as done; a local channel failure reaches the caller.
class NativeIncomingNotificationGateway final : public IncomingNotificationGateway {
 public:
  NativeIncomingNotificationGateway();  // on the process's messenger
  explicit NativeIncomingNotificationGateway(BinaryMessenger& messenger);
  void showIncoming(std::string id, std::string title, std::string body, NotificationDone done) override;
  void cancelIncoming(std::string id, NotificationDone done) override;

 private:
  void invoke(std::string method, Value arguments, NotificationDone done);
  MethodChannel channel_;
};

class NotificationPermissionGateway {
 public:
  virtual ~NotificationPermissionGateway() = default;
  virtual bool isRequestRequired() = 0;
  virtual bool requestPermission() = 0;
};

class NativeNotificationPermissionGateway final : public NotificationPermissionGateway {
 public:
  bool isRequestRequired() override { return false; }
  bool requestPermission() override { return true; }
};

// A signal without a value.
using Signal = std::monostate;

class ShareDraftGateway {
 public:
  virtual ~ShareDraftGateway() = default;
  virtual std::optional<std::vector<SelectedFileMetadata>> consumePendingDraft() = 0;
  virtual Broadcast<Signal>& events() = 0;
  virtual void dispose() = 0;
};

// No items are shared from other programs on this platform.
class NativeShareDraftGateway final : public ShareDraftGateway {
 public:
  NativeShareDraftGateway();
  explicit NativeShareDraftGateway(BinaryMessenger& messenger) : events_(messenger) {}
  std::optional<std::vector<SelectedFileMetadata>> consumePendingDraft() override { return std::nullopt; }
  Broadcast<Signal>& events() override { return events_; }
  void dispose() override { events_.close(); }

 private:
  Broadcast<Signal> events_;
};

class ConnectionLinkGateway {
 public:
  virtual ~ConnectionLinkGateway() = default;
  virtual std::optional<std::string> consumePendingLink() = 0;
  virtual Broadcast<Signal>& events() = 0;
  virtual void dispose() = 0;
};

// The operating system hands over no connection links on this platform.
class NativeConnectionLinkGateway final : public ConnectionLinkGateway {
 public:
  NativeConnectionLinkGateway();
  explicit NativeConnectionLinkGateway(BinaryMessenger& messenger) : events_(messenger) {}
  std::optional<std::string> consumePendingLink() override { return std::nullopt; }
  Broadcast<Signal>& events() override { return events_; }
  void dispose() override { events_.close(); }

 private:
  Broadcast<Signal> events_;
};

// This platform has no per-app permission page; completes at once.
inline void openAppPermissionSettings() {}

}  // namespace tarnuvo::ui
