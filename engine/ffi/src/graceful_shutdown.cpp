/*
 * Asks running discovery to stop and waits for its yes or no, at most kGracefulShutdownLimit. With
 * nothing to stop, the answer is true.
 */
#include "tarnuvo/ffi/graceful_shutdown.hpp"

#include "tarnuvo/ffi/engine_context.hpp"
#include "tarnuvo/ffi/engine_thread.hpp"

namespace tarnuvo::ffi {

bool request_graceful_shutdown() {
  const std::shared_ptr<EngineContext> context = installed_engine_context();
  if (!context) return true;
  if (context->native_discovery) return true;
  // Moving the pointer out leaves the held one null, so a later call returns true without sending
  // again.
  std::shared_ptr<DiscoveryShutdownSender> sender =
      context->discovery_shutdown.with([](std::shared_ptr<DiscoveryShutdownSender>& held) { return std::move(held); });
  if (!sender) return true;
  auto ack = async::make_oneshot<bool>();
  if (!sender->sender.try_send(std::move(ack.sender))) return false;
  auto answer = ack.receiver.receive_blocking(kGracefulShutdownLimit);
  return answer && *answer;
}

}  // namespace tarnuvo::ffi
