/*
 * Carries out two device commands from the dashboard: lifting a block, and turning automatic
 * receiving on or off for a device. Both change persistent storage first and reach the engine
 * state last, through run_state_command. Unblocking goes through the database, the trust store and
 * the reloaded block list, and wakes the relay clients only when all of that succeeded. A rule
 * change is written, then all rules are read back from storage and replace the engine's list, so
 * the dashboard shows what was stored.
 */
#include "tarnuvo/commands/trust_commands.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/relay/relay_state.hpp"
#include "tarnuvo/state/command_result.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/offers_devices.hpp"
#include "tarnuvo/state/peer_trust.hpp"
#include "tarnuvo/storage/devices.hpp"

namespace tarnuvo::commands {

namespace {

using state::DashboardErrorCode;

// The unblock steps in their order; false at the first that failed.
bool unblock_steps(state::EngineContext& context, std::string_view device_id) {
  const std::optional<Bytes32> id = parse_hex32(device_id);
  if (!id) return false;
  // Both stores must be present before either is changed, so a missing trust store leaves the
  // database untouched.
  bool ok = context.database != nullptr && context.trust_store != nullptr;
  if (ok) {
    ok = context.database
             ->with([&](storage::Connection& db) { return storage::unblock_device_record(db, *id); })
             .has_value();
  }
  if (ok) {
    ok = context.trust_store->with_lock([&](identity::TrustStore& store) {
      // A block whose removal could not be saved stays in force in memory
      // too, as the file still holds it.
      const auto held = store.entries.find(*id);
      // A copy is needed because removing the entry can invalidate the iterator, and the copy is
      // what gets put back if the removal fails.
      const std::optional<identity::TrustEntry> before =
          held != store.entries.end() ? std::optional(held->second) : std::nullopt;
      if (identity::remove_blocked_entry(store, *id)) return true;
      if (before) store.entries.insert_or_assign(*id, *before);
      return false;
    });
  }
  // Runs even after a failed step, so the block list in memory is read again whatever the steps
  // above managed to change.
  const bool reloaded = state::reload_blocked_devices(context).has_value();
  if (!ok || !reloaded) return false;
  relay::wake_relay_clients(context);
  return true;
}

std::vector<state::DashboardAutoReceiveRule> rules_of(const std::vector<storage::AutoReceiveRuleRecord>& rows) {
  std::vector<state::DashboardAutoReceiveRule> rules;
  rules.reserve(rows.size());
  for (const storage::AutoReceiveRuleRecord& row : rows) {
    // The id becomes hex text here because the engine's device list is matched by text, not by
    // bytes.
    rules.push_back({to_hex(row.device_id), row.display_name, row.enabled, row.max_total_bytes, row.max_entry_count});
  }
  return rules;
}

std::int64_t now_millis(const state::EngineContext& context) {
  return state::unix_millis_or_max(*state::clock_of(context));
}

// Enabling: the device row and the rule, stored one after the other.
// Nothing without a pinned key and a verified device-list entry.
std::optional<DashboardErrorCode> enable_rule(state::EngineContext& context, const Bytes32& id,
                                              std::string_view id_text) {
  // The key and the name come from two places under two separate locks, taken one after the other
  // and never nested. Both must be found, or the rule is refused before anything is written.
  const std::optional<Bytes32> key = context.trust_store->with_lock(
      [&](const identity::TrustStore& store) { return identity::verified_public_key(store, id); });
  std::optional<std::string> name;
  {
    auto engine = state::lock_engine_state();
    const auto it = std::find_if(engine->devices.begin(), engine->devices.end(), [&](const state::DashboardDevice& d) {
      return d.verified && d.identity == id_text;
    });
    if (it != engine->devices.end()) name = it->name;
  }
  if (!key || !name) return DashboardErrorCode::auto_receive_not_verified;
  auto stored = context.database->with([&](storage::Connection& db) -> Result<void, storage::StorageError> {
    storage::DeviceRecord row;
    row.device_id = id;
    row.display_name = *name;
    row.public_key = *key;
    row.trust_state = storage::DeviceTrustState::verified;
    row.last_seen_at = now_millis(context);
    // The device row goes first and a failure returns at once, so no rule is written for a device
    // whose row could not be stored.
    if (auto device = storage::upsert_device(db, row); !device) return device;
    return storage::set_auto_receive_rule_record(db, id, true, now_millis(context));
  });
  if (!stored) return DashboardErrorCode::auto_receive_unavailable;
  return std::nullopt;
}

}  // namespace

// Cuts an id down for the log without splitting a character. Text shorter than the limit gives an
// empty string; text of exactly the limit is returned whole.
std::string short_id_text(std::string_view text) {
  if (text.size() < state::kShortDeviceIdChars) return {};
  // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80. For example
  // 0xA9 & 0xC0 is 0x80, meaning the cut would fall inside a character, while 0x41 & 0xC0 is 0x40
  // and the cut is fine.
  if (text.size() > state::kShortDeviceIdChars &&
      (static_cast<unsigned char>(text[state::kShortDeviceIdChars]) & 0xC0) == 0x80) {
    return {};
  }
  return std::string(text.substr(0, state::kShortDeviceIdChars));
}

state::DashboardCommandResult unblock_device(std::shared_ptr<state::EngineContext> context,
                                             std::string_view device_id) {
  // A null context skips the steps and is reported like any failed unblock; the attempt is logged
  // either way.
  const bool ok = context && unblock_steps(*context, device_id);
  // The id is logged even when it did not parse, so it may be arbitrary text and passes through
  // short_id_text and diagnostic_value first.
  state::log_engine_event("TRUST unblock identity=" + state::diagnostic_value(short_id_text(device_id)) +
                          " ok=" + (ok ? "true" : "false"));
  return state::run_state_command([&](state::EngineState&) {
    return state::CommandChange{false, ok ? std::nullopt : std::optional(DashboardErrorCode::unblock_unavailable),
                                true};
  });
}

state::DashboardCommandResult set_auto_receive_rule(std::shared_ptr<state::EngineContext> context,
                                                    const state::SetAutoReceiveRuleCommand& command) {
  using enum DashboardErrorCode;
  if (!context) return state::unchanged_command_result(auto_receive_unavailable);
  const std::optional<Bytes32> id = parse_hex32(command.device_id);
  if (!id) return state::unchanged_command_result(auto_receive_invalid_identity, true);
  if (!context->database || !context->trust_store) {
    return state::unchanged_command_result(auto_receive_unavailable, true);
  }

  // Only enabling demands a verified device. Disabling just writes the rule, so it also works for
  // a device that is no longer verified or listed.
  if (command.enabled) {
    if (auto refused = enable_rule(*context, *id, command.device_id)) {
      return state::unchanged_command_result(*refused, true);
    }
  } else {
    auto stored = context->database->with(
        [&](storage::Connection& db) { return storage::set_auto_receive_rule_record(db, *id, false, now_millis(*context)); });
    if (!stored) return state::unchanged_command_result(auto_receive_unavailable, true);
  }

  // If this read fails the command reports an error although the rule is already stored; the
  // engine's list then stays as it was.
  auto rows = context->database->with([](storage::Connection& db) { return storage::list_auto_receive_rules(db); });
  if (!rows) return state::unchanged_command_result(auto_receive_unavailable, true);
  std::vector<state::DashboardAutoReceiveRule> rules = rules_of(*rows);
  std::set<std::string> covered;
  for (const state::DashboardAutoReceiveRule& rule : rules) covered.insert(rule.device_id);

  return state::run_state_command([&](state::EngineState& engine) {
    // The comparison has to come before the move on the next line, which leaves the local list
    // without its contents.
    bool changed = engine.auto_receive_rules != rules;
    engine.auto_receive_rules = std::move(rules);
    for (state::DashboardDevice& device : engine.devices) {
      const bool flag = covered.contains(device.identity);
      changed = changed || device.auto_receive != flag;
      device.auto_receive = flag;
    }
    // Setting a rule to what it already was changes nothing in the engine, so it adds no
    // diagnostic line.
    if (changed) {
      state::append_diagnostic_line(engine, std::string("AUTO_RECEIVE ") + (command.enabled ? "enabled" : "disabled") +
                                                " identity=" + command.device_id.substr(0, state::kShortDeviceIdChars));
    }
    return state::CommandChange{changed, std::nullopt, true};
  });
}

}  // namespace tarnuvo::commands
