/*
 * Holds the one engine context of the process and lets transfers wait until they may run. A
 * context is installed once through a slot and then read without the mutex. Waiting is built on
 * WakeSignal: a caller arms a ticket, checks its condition, and waits on that ticket, in this
 * order, so a change made in between is not missed. wait_until_transfer_runnable follows that
 * pattern for the control state and the background block.
 */
#include "tarnuvo/ffi/engine_context.hpp"

#include "tarnuvo/ffi/diagnostics.hpp"

namespace tarnuvo::ffi {
namespace {

struct ContextSlot {
  std::mutex install_mutex;
  std::shared_ptr<EngineContext> holder;       // written once, under the mutex
  std::atomic<EngineContext*> installed{nullptr};  // published after `holder`
};

// The slot is allocated once and never deleted, so threads still running at process exit can use
// it.
ContextSlot& context_slot() {
  static ContextSlot* slot = new ContextSlot();
  return *slot;
}

}  // namespace

WakeSignal::Ticket WakeSignal::arm() const {
  // If this returns 7 and a notify then makes the generation 8, waiting on 7 returns at once.
  std::lock_guard<std::mutex> guard(mutex_);
  return generation_;
}

void WakeSignal::notify_all() {
  {
    // The count changes under the mutex, so a waiter cannot test the old value and then fall
    // asleep past the notification.
    std::lock_guard<std::mutex> guard(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

bool WakeSignal::wait_for(Ticket ticket, std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // True when the generation moved, false when the time ran out first; the predicate absorbs
  // spurious wake-ups.
  return changed_.wait_for(lock, timeout, [&] { return generation_ != ticket; });
}

void WakeSignal::wait(Ticket ticket) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return generation_ != ticket; });
}

std::string_view transfer_control_state_name(TransferControlState state) {
  switch (state) {
    case TransferControlState::running: return "Running";
    case TransferControlState::paused: return "Paused";
    case TransferControlState::dormant: return "Dormant";
    case TransferControlState::cancelled: return "Cancelled";
  }
  return "Running";
}

// The display name is copied first and moved out later, so initial_display_name must stay declared
// before display_name: members are initialised in declaration order.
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
      task_permits(std::move(setup.task_permits)),
      local_discovery_id(setup.local_discovery_id),
      peer_table(std::move(setup.peer_table)),
      native_discovery(setup.native_discovery),
      prefer_relay(setup.prefer_relay) {}

bool install_engine_context(std::shared_ptr<EngineContext> context) {
  if (!context) return false;
  ContextSlot& slot = context_slot();
  std::lock_guard<std::mutex> guard(slot.install_mutex);
  if (slot.installed.load(std::memory_order_acquire) != nullptr) return false;
  slot.holder = std::move(context);
  // The release store pairs with the acquire load in installed_engine_context, which makes holder
  // visible to readers that take no lock.
  slot.installed.store(slot.holder.get(), std::memory_order_release);
  return true;
}

std::shared_ptr<EngineContext> installed_engine_context() {
  ContextSlot& slot = context_slot();
  if (slot.installed.load(std::memory_order_acquire) == nullptr) return nullptr;
  return slot.holder;  // never written again once published
}

TransferControlState transfer_control_state(const EngineContext& context, std::string_view transfer_id) {
  return context.transfer_controls.with([&](const auto& controls) {
    const auto it = controls.find(std::string(transfer_id));
    // A transfer without an entry counts as running.
    return it == controls.end() ? TransferControlState::running : it->second;
  });
}

Result<void, std::string> wait_until_transfer_runnable(EngineContext& context, std::string_view transfer_id) {
  bool logged = false;
  for (;;) {
    const WakeSignal::Ticket ticket = context.transfer_control_signal.arm();
    const TransferControlState state = transfer_control_state(context, transfer_id);
    const bool blocked = context.background_blocked.load();
    // Tested before the background block, so a cancelled or dormant transfer leaves even while
    // blocked.
    if (state == TransferControlState::dormant || state == TransferControlState::cancelled) {
      return fail(std::string("transfer.cancelled"));
    }
    if (state == TransferControlState::running && !blocked) return {};
    if (!logged) {
      logged = true;
      std::string line = "CONTROL waiting transfer_id=";
      line += transfer_id;
      line += " state=";
      line += transfer_control_state_name(state);
      line += blocked ? " background_blocked=true" : " background_blocked=false";
      log_engine_event(line);
    }
    // There is no timeout: whoever changes the control state or background_blocked must notify
    // this signal.
    context.transfer_control_signal.wait(ticket);
  }
}

std::string next_conflict_request_id(EngineContext& context) {
  return "conflict-" + std::to_string(context.conflict_counter.fetch_add(1));
}

}  // namespace tarnuvo::ffi
