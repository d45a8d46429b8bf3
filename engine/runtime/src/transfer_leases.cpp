#include "tarnuvo/runtime/transfer_leases.hpp"

#include <memory>
#include <string>
#include <vector>

#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/files/leases.hpp"

namespace tarnuvo::runtime {

bool retained_command_has_leases(const state::RetainedSendCommand& command) {
  for (const RetainedSelectionEntry& entry : command.selection) {
    if (files::is_lease_token(entry.path)) return true;
  }
  return false;
}

void release_transfer_leases(state::EngineContext& context, std::string_view transfer_id) {
  const std::string owner(transfer_id);
  // Only the taking-out happens under the lock.
  std::shared_ptr<state::RetainedSendCommand> command =
      context.retained_sources.with([&](auto& retained) -> std::shared_ptr<state::RetainedSendCommand> {
        const auto it = retained.find(owner);
        if (it == retained.end()) return nullptr;
        auto taken = std::move(it->second);
        retained.erase(it);
        return taken;
      });
  if (!command) return;

  if (const auto& release = services_of(context).release_staged_package) release(context, owner, *command);
  if (!retained_command_has_leases(*command)) return;

  files::release_leases_for(owner);
  std::shared_ptr<const async::RuntimeHandle> runtime = context.runtime_handle.get();
  // The folder release waits on the platform for each lease, so it runs on
  // the runtime's blocking pool rather than on a task thread.
  if (runtime && runtime->spawn_blocking([owner] { files::release_selection_leases(owner); },
                                         "release_selection_leases")) {
    return;
  }
  // No running runtime: a claimed folder lease can be given back by nobody
  // else, so a thread of its own releases it.
  files::release_selection_leases_on_thread(*context.threads, owner);
}

}  // namespace tarnuvo::runtime
