/*
 * Builds the engine's shared context from its setup and keeps one installed instance in a
 * process-wide slot guarded by a mutex. Install, lookup and uninstall deal in shared ownership, so
 * a caller that has looked the context up keeps it alive after an uninstall. The small accessors
 * read the optional environment: clock and file system fall back to the common ones, timers and
 * open-file budget to null.
 */
#include "tarnuvo/state/engine_context.hpp"

#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/state/diagnostics.hpp"

namespace tarnuvo::state {
namespace {

struct ContextSlot {
  std::mutex mutex;
  std::shared_ptr<EngineContext> holder;  // read and written under the mutex
};

ContextSlot& context_slot() {
  // Allocated once and never freed, so the slot and its mutex stay usable for threads that still
  // run while static objects are destroyed.
  static ContextSlot* slot = new ContextSlot();
  return *slot;
}

}  // namespace

std::string_view transfer_control_state_name(TransferControlState state) {
  switch (state) {
    case TransferControlState::running: return "Running";
    case TransferControlState::paused: return "Paused";
    case TransferControlState::dormant: return "Dormant";
    case TransferControlState::cancelled: return "Cancelled";
  }
  return "Running";
}

// Members are initialised in the order the class declares them, not in the order of this list. The
// display name is copied first and moved second, and the thread group reads the env member after
// it has taken over setup.env, so the declarations must keep that order.
EngineContext::EngineContext(EngineContextSetup setup)
    : local_device_id(std::move(setup.local_device_id)),
      initial_display_name(setup.initial_display_name),
      initial_listener_port(setup.initial_listener_port),
      support_directory(std::move(setup.support_directory)),
      receive_directory(std::move(setup.receive_directory)),
      identity(std::move(setup.identity)),
      tls_certificate(std::move(setup.tls_certificate)),
      database(std::move(setup.database)),
      trust_store(std::move(setup.trust_store)),
      display_name(std::move(setup.initial_display_name)),
      listener_port(setup.initial_listener_port),
      relay(std::move(setup.relay)),
      task_permits(async::Semaphore::create(kTaskPermits)),
      wake_signal(std::make_shared<async::WakeSignal>()),
      transfer_control_signal(std::make_shared<async::WakeSignal>()),
      local_discovery_id(setup.local_discovery_id),
      peer_table(std::move(setup.peer_table)),
      native_discovery(setup.native_discovery),
      prefer_relay(setup.prefer_relay),
      env(std::move(setup.env)),
      threads(std::make_shared<ThreadGroup>(env && env->clock ? env->clock : Clock::system())) {}

std::shared_ptr<const Clock> clock_of(const EngineContext& context) {
  if (context.env && context.env->clock) return context.env->clock;
  return Clock::system();
}

namespace {
FileSystem& file_system_or_common(const EngineEnv* env) {
  if (env != nullptr && env->file_system) return *env->file_system;
  return file_system();
}
}  // namespace

FileSystem& file_system_of(const EngineEnv& env) { return file_system_or_common(&env); }

FileSystem& file_system_of(const EngineContext& context) { return file_system_or_common(context.env.get()); }

async::Timers timers_of(const EngineContext& context) { return context.env ? context.env->timers : nullptr; }

std::shared_ptr<OpenFileBudget> open_files_of(const EngineContext& context) {
  return context.env ? context.env->open_files : nullptr;
}

bool install_engine_context(std::shared_ptr<EngineContext> context) {
  if (!context) return false;
  ContextSlot& slot = context_slot();
  std::lock_guard<std::mutex> guard(slot.mutex);
  // The first install wins: a second one is refused until the current holder has been uninstalled.
  if (slot.holder) return false;
  slot.holder = std::move(context);
  return true;
}

std::shared_ptr<EngineContext> installed_engine_context() {
  ContextSlot& slot = context_slot();
  std::lock_guard<std::mutex> guard(slot.mutex);
  return slot.holder;
}

bool uninstall_engine_context(const EngineContext& context) {
  ContextSlot& slot = context_slot();
  std::shared_ptr<EngineContext> released;  // let go outside the lock
  // Declared after released, so the guard is destroyed first and the mutex is already free if
  // dropping the last reference runs the context's destructor.
  std::lock_guard<std::mutex> guard(slot.mutex);
  // Compares addresses, so a late call for an earlier context cannot remove its successor.
  if (slot.holder.get() != &context) return false;
  released = std::move(slot.holder);
  return true;
}

std::string next_conflict_request_id(EngineContext& context) {
  // fetch_add returns the value before the increment: a counter at 7 gives conflict-7, the next
  // call conflict-8.
  return "conflict-" + std::to_string(context.offer_counter.fetch_add(1));
}

}  // namespace tarnuvo::state
