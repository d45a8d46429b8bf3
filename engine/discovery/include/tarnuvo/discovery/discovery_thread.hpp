#pragma once
// The discovery thread "tarnuvo-discovery" of a desktop engine: it keeps the
// device announced with a current advertisement, hands every browse event to
// `apply_discovery_observation`, asks for a verification pass every 5 s,
// restarts the provider (with back-off after failures) when the
// advertisement changed or the browse broke, refreshes the browse after a
// network change, and shuts the provider down on a stop request so that
// peers learn that the device left.
//
// The stop request is the sending end of a one-shot reply; the graceful
// shutdown sends it through the context's `discovery_shutdown` slot.
#include <chrono>
#include <cstddef>
#include <string_view>

#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/discovery/error.hpp"
#include "tarnuvo/discovery/mdns_provider.hpp"
#include "tarnuvo/discovery/probes.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace tarnuvo::discovery {

inline constexpr std::string_view kDiscoveryThread = "tarnuvo-discovery";
inline constexpr std::chrono::seconds kVerificationInterval{5};
inline constexpr std::size_t kVerificationLimit = 32;
inline constexpr std::chrono::milliseconds kEventWait{250};
inline constexpr std::chrono::seconds kFirstRestartBackoff{1};
inline constexpr std::chrono::seconds kLongestRestartBackoff{30};

// The platform word of the advertised capability "platform-...".
inline constexpr std::string_view kPlatformCapability = "platform-linux";

struct DiscoveryThreadEnvironment {
  // How providers are made; empty members: the real responder on port 5353.
  ProviderOptions provider;
  // The clock of the verification schedule and of the back-off waits; empty:
  // the system timers.
  async::Timers timers;
  // Starts the thread; empty: a thread of the context's thread group.
  ThreadStarter start_thread;
};

// The environment kept in `services` (its `discovery_thread` member), made
// with the defaults when it holds none yet; tests replace its members.
DiscoveryThreadEnvironment& discovery_thread_environment_in(runtime::EngineServices& services);
// The environment of the context's engine services, else one fixed record of
// defaults that nobody can change.
const DiscoveryThreadEnvironment& discovery_thread_environment_of(const state::EngineContext& context);

// The advertisement of this device: its display name, the capabilities
// "tls", "blake3", "files-v1", "platform-linux" and, with the relay server
// switched on, "relay-v1", the listener's current port (else the port bound
// at start-up) and `id`.
Advertisement local_advertisement(state::EngineContext& context, const DiscoveryId& id);

// Starts a provider with `local_advertisement`.
Result<MdnsProvider, DiscoveryError> build_advertisement(state::EngineContext& context, const DiscoveryId& id);

// Starts the provider, fills the context's stop slot and starts the
// discovery thread, which also ends (shutting its provider down) when the
// engine stops. `Provider`/`InvalidField` from the provider, or
// `ThreadStart` (the provider is shut down again and the slot emptied).
Result<void, DiscoveryError> start_discovery_thread(std::shared_ptr<state::EngineContext> context, DiscoveryId id);

// Discovery threads started and not yet ended; a bounded wait for none.
std::size_t live_discovery_threads();
bool wait_for_discovery_threads(std::chrono::nanoseconds limit);

}  // namespace tarnuvo::discovery
