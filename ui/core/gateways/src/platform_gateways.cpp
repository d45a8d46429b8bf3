/*
 * Sends notification requests to the host over the desktop channel, and ties the share-draft and
 * connection-link gateways to the process-wide messenger. Showing and cancelling both go through
 * invoke, which reduces the channel's answer to success or a channel error.
 */
#include "tarnuvo/ui/gateways/platform_gateways.hpp"

namespace tarnuvo::ui {

NativeIncomingNotificationGateway::NativeIncomingNotificationGateway()
    : NativeIncomingNotificationGateway(BinaryMessenger::process()) {}

NativeIncomingNotificationGateway::NativeIncomingNotificationGateway(BinaryMessenger& messenger)
    : channel_(messenger, Side::ui, kDesktopChannel) {}

// done may be empty. It receives an error only when the channel call itself failed.
void NativeIncomingNotificationGateway::invoke(std::string method, Value arguments, NotificationDone done) {
  channel_.invoke(std::move(method), std::move(arguments), [done = std::move(done)](MethodResult result) {
    if (!done) return;
    if (!result) {
      done(fail(std::move(result.error())));
    } else {
      done({});  // the host's refusals and a missing handler are ignored
    }
  });
}

void NativeIncomingNotificationGateway::showIncoming(std::string id, std::string title, std::string body,
                                                     NotificationDone done) {
  // An empty id sends nothing and counts as success. done is posted instead of called directly, so
  // a caller sees the same late completion as with a real request.
  if (id.empty()) {
    channel_.messenger().post([done = std::move(done)] {
      if (done) done({});
    });
    return;
  }
  invoke("showIncomingNotification",
         ValueMap{{"id", Value(std::move(id))}, {"title", Value(std::move(title))}, {"body", Value(std::move(body))}},
         std::move(done));
}

void NativeIncomingNotificationGateway::cancelIncoming(std::string id, NotificationDone done) {
  if (id.empty()) {
    // As in showIncoming, an empty id completes later with success and the host is not asked.
    channel_.messenger().post([done = std::move(done)] {
      if (done) done({});
    });
    return;
  }
  invoke("cancelIncomingNotification", ValueMap{{"id", Value(std::move(id))}}, std::move(done));
}

NativeShareDraftGateway::NativeShareDraftGateway() : events_(BinaryMessenger::process()) {}
NativeConnectionLinkGateway::NativeConnectionLinkGateway() : events_(BinaryMessenger::process()) {}

}  // namespace tarnuvo::ui
