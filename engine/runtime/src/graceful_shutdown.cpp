/*
 * Asks discovery to stop by handing a one-shot reply channel to the stored sender, then waits a
 * bounded time for the answer. True also covers having nothing to stop; false means the request
 * was not accepted or no true answer came.
 */
#include "tarnuvo/runtime/graceful_shutdown.hpp"

#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/runtime/engine_thread.hpp"

#include "answer_wait.hpp"

namespace tarnuvo::runtime {

bool request_graceful_shutdown() {
  const std::shared_ptr<state::EngineContext> context = state::installed_engine_context();
  if (!context) return true;
  if (context->native_discovery) return true;
  // Moving the pointer out empties the slot, so a later call finds no sender and returns true at
  // once.
  std::shared_ptr<state::DiscoveryShutdownSender> sender =
      context->discovery_shutdown.with([](std::shared_ptr<state::DiscoveryShutdownSender>& held) { return std::move(held); });
  if (!sender) return true;
  auto ack = async::make_oneshot<bool>();
  if (!sender->sender.try_send(std::move(ack.sender))) return false;
  auto answer = detail::wait_for_answer(std::move(ack.receiver), session_timers_of(*context),
                                        kGracefulShutdownLimit);
  return answer && *answer;
}

}  // namespace tarnuvo::runtime
