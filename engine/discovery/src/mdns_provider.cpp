/*
 * Announces one service over mDNS, browses for others of the same type and turns browse events
 * into discovery events. start_mdns_provider registers first and browses second, then hands the
 * responder, the event receiver and the granted name to an MdnsProvider, on which the other
 * functions work. Receiving fills tracked_ with the instances seen, and verify_mdns_service walks
 * that set in turns to have them checked again. Once shut_down_ is set or responder_ is null, as
 * after a move, these calls return success or an empty result without touching the network.
 */
#include "tarnuvo/discovery/mdns_provider.hpp"

#include <algorithm>
#include <iterator>

#include "tarnuvo/discovery/mdns_responder.hpp"

namespace tarnuvo::discovery {
namespace {

using namespace std::chrono_literals;

// Longest single wait on the event channel, so that a deadline on an
// injected clock is noticed soon after that clock passes it.
constexpr std::chrono::nanoseconds kWaitSlice = 50ms;

// Turns the time left into one wait: 2 s left gives 50 ms, 20 ms gives 20 ms, and a deadline
// already passed gives 0, which merely polls the channel.
std::chrono::nanoseconds clamp_wait(std::chrono::nanoseconds left) {
  return std::clamp(left, std::chrono::nanoseconds(0), kWaitSlice);
}

}  // namespace

MdnsProvider& MdnsProvider::operator=(MdnsProvider&& other) noexcept {
  if (this != &other) {
    // The service held so far must be withdrawn while its name and responder are still here; the
    // moves below overwrite both. Without the self check this would shut down the very responder
    // being assigned.
    release();
    own_full_name_ = std::move(other.own_full_name_);
    responder_ = std::move(other.responder_);
    events_ = std::move(other.events_);
    tracked_ = std::move(other.tracked_);
    cursor_ = other.cursor_;
    shut_down_ = other.shut_down_;
    clock_ = std::move(other.clock_);
    verify_limit_ = other.verify_limit_;
  }
  return *this;
}

MdnsProvider::~MdnsProvider() { release(); }

// Runs from the destructor and the noexcept move assignment, so a failed shutdown is dropped
// rather than reported. The shutdown comes first because it needs responder_ and own_full_name_
// intact.
void MdnsProvider::release() {
  if (responder_) (void)shutdown_mdns_provider(*this);
  responder_.reset();
  events_.close();
  tracked_.clear();
}

Result<MdnsProvider, DiscoveryError> start_mdns_provider(const Advertisement& advertisement, ProviderOptions options) {
  if (!options.create) {
    options.create = []() -> Result<std::unique_ptr<MdnsFacility>, MdnsFailure> {
      auto responder = MdnsResponder::create({});
      if (!responder) return fail(responder.error());
      return std::unique_ptr<MdnsFacility>(std::move(*responder));
    };
  }
  auto responder = options.create();
  if (!responder) return fail(DiscoveryError::provider("start", responder.error()));
  // From here on the responder is released (shut down) on every failure.
  struct Release {
    // Refers to the caller's pointer instead of owning it, so once the responder is moved into the
    // provider this is null and the destructor does nothing.
    std::unique_ptr<MdnsFacility>& held;
    ~Release() {
      if (held) (void)held->shutdown();
    }
  } release{*responder};

  if (auto valid = validate_advertisement(advertisement); !valid) return fail(valid.error());
  auto names = advertised_names(advertisement);
  ServiceRegistration service{std::string(kServiceType), names.instance_name, names.host_name, advertisement.port,
                              names.txt};
  auto full_name = (*responder)->register_service(std::move(service));
  if (!full_name) {
    // The registration call also reports names it cannot use, so invalid_name is labelled as a
    // fault in building the advertisement and the rest as a failed registration.
    auto kind = full_name.error().kind;
    return fail(DiscoveryError::provider(kind == MdnsFailureKind::invalid_name ? "build_advertisement" : "register",
                                         full_name.error()));
  }
  auto events = (*responder)->browse(std::string(kServiceType));
  if (!events) return fail(DiscoveryError::provider("browse", events.error()));

  // No step from here on returns an error, so ownership can move out of the guarded pointer.
  MdnsProvider provider;
  provider.own_full_name_ = std::move(*full_name);
  provider.responder_ = std::move(*responder);
  provider.events_ = std::move(*events);
  provider.clock_ = options.clock ? options.clock : Clock::system();
  provider.verify_limit_ = options.verify_limit;
  return provider;
}

// Returns the next usable event, an empty optional when the timeout passes or the provider is shut
// down, and an error when the channel ends. A timeout of zero still looks at the channel once.
Result<std::optional<DiscoveryEvent>, DiscoveryError> receive_mdns_events(MdnsProvider& provider,
                                                                          std::chrono::nanoseconds timeout) {
  if (provider.shut_down_ || !provider.responder_) return std::optional<DiscoveryEvent>{};
  const auto& clock = *provider.clock_;
  const auto deadline = clock.steady_now() + timeout;
  for (;;) {
    auto next = provider.events_.receive_blocking(clamp_wait(deadline - clock.steady_now()));
    if (!next) {
      // A timed-out wait may be just the end of one slice, so only the provider's clock decides
      // whether the whole timeout is over.
      if (next.error().kind == async::RuntimeErrorKind::timed_out) {
        if (clock.steady_now() >= deadline) return std::optional<DiscoveryEvent>{};
        continue;
      }
      return fail(DiscoveryError::provider("receive", "mDNS event channel disconnected"));
    }
    if (auto* removed = std::get_if<ServiceRemoved>(&*next)) {
      provider.tracked_.erase(removed->full_name);
      return std::optional<DiscoveryEvent>{Removal{removed->full_name}};
    }
    if (auto* resolved = std::get_if<ServiceResolved>(&*next)) {
      if (auto observation = observation_from_resolved(*resolved)) {
        const auto& name = observation->instance;
        // Our own instance is reported but not tracked, so it is not verified later. At
        // kMaxTrackedInstances a new name is still reported but not added, which bounds the set
        // while known names stay in it.
        if (name != provider.own_full_name_ &&
            (provider.tracked_.contains(name) || provider.tracked_.size() < kMaxTrackedInstances)) {
          provider.tracked_.insert(name);
        }
        // The name reference points into the observation, so it must not be used after this move.
        return std::optional<DiscoveryEvent>{Observation{std::move(*observation)}};
      }
    }
    // Events that yield nothing usable end up here, so a steady stream of them cannot hold the
    // caller beyond the deadline.
    if (clock.steady_now() >= deadline) return std::optional<DiscoveryEvent>{};
  }
}

// Asks for up to limit tracked instances per call, continuing where the last call stopped. With 5
// names, limit 2 and cursor 4 it picks positions 4 and 0 and leaves the cursor at 1. Since k is at
// most n, no name is picked twice in a call.
Result<void, DiscoveryError> verify_mdns_service(MdnsProvider& provider, std::size_t limit) {
  if (provider.shut_down_ || !provider.responder_ || limit == 0 || provider.tracked_.empty()) return {};
  const std::size_t n = provider.tracked_.size();
  const std::size_t k = std::min(n, limit);
  // The set may have shrunk since the cursor was stored, so it is reduced again; the empty set was
  // ruled out above, which keeps the modulo valid.
  const std::size_t start = provider.cursor_ % n;
  std::vector<std::string> names;
  names.reserve(k);
  auto it = std::next(provider.tracked_.begin(), static_cast<std::ptrdiff_t>(start));
  for (std::size_t i = 0; i < k; ++i) {
    names.push_back(*it);
    if (++it == provider.tracked_.end()) it = provider.tracked_.begin();
  }
  // The cursor moves before the requests go out, so a failing name does not block the ones behind
  // it on the next call.
  provider.cursor_ = (provider.cursor_ + k) % n;
  for (auto& name : names) {
    auto asked = provider.responder_->verify(std::move(name), provider.verify_limit_);
    if (!asked) return fail(DiscoveryError::provider("verify_service", asked.error()));
  }
  return {};
}

// Stops and restarts the browse on the same responder, leaving the registration and tracked_
// alone. The receiver is replaced only after both steps succeed, and events still waiting in the
// old one go with it.
Result<void, DiscoveryError> refresh_mdns_browse(MdnsProvider& provider) {
  if (provider.shut_down_ || !provider.responder_) return {};
  if (auto stopped = provider.responder_->stop_browse(std::string(kServiceType)); !stopped) {
    return fail(DiscoveryError::provider("stop_browse_for_refresh", stopped.error()));
  }
  auto events = provider.responder_->browse(std::string(kServiceType));
  if (!events) return fail(DiscoveryError::provider("browse_after_refresh", events.error()));
  provider.events_ = std::move(*events);
  return {};
}

// Stops the browse and withdraws the name while the responder still takes commands, then shuts it
// down. shut_down_ is set only after all three steps succeed, so a call after a failure starts
// again from the first step.
Result<void, DiscoveryError> shutdown_mdns_provider(MdnsProvider& provider) {
  if (provider.shut_down_ || !provider.responder_) return {};
  if (auto r = provider.responder_->stop_browse(std::string(kServiceType)); !r) {
    return fail(DiscoveryError::provider("stop_browse", r.error()));
  }
  if (auto r = provider.responder_->unregister(provider.own_full_name_); !r) {
    return fail(DiscoveryError::provider("unregister", r.error()));
  }
  if (auto r = provider.responder_->shutdown(); !r) return fail(DiscoveryError::provider("shutdown", r.error()));
  provider.shut_down_ = true;
  return {};
}

}  // namespace tarnuvo::discovery
