#pragma once
// The advertisement and browse of the local device: one running
// `MdnsProvider`, driven by the discovery thread. Resolved instances become
// validated observations; removals pass through; a verification pass asks a
// bounded, rotating share of the tracked instances again.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/discovery/mdns_facility.hpp"
#include "tarnuvo/discovery/records.hpp"
#include "tarnuvo/discovery/resolution.hpp"

namespace tarnuvo::discovery {

inline constexpr std::size_t kMaxTrackedInstances = 256;

struct ProviderOptions {
  // Creates the responder; empty: a real responder on port 5353 over every
  // multicast interface.
  MdnsFacilityFactory create;
  std::shared_ptr<const Clock> clock;                 // empty: the system clock
  std::chrono::nanoseconds verify_limit = std::chrono::seconds(10);
};

class MdnsProvider {
 public:
  MdnsProvider() = default;
  MdnsProvider(MdnsProvider&&) noexcept = default;
  MdnsProvider& operator=(MdnsProvider&& other) noexcept;
  ~MdnsProvider();

  const std::string& own_full_name() const { return own_full_name_; }
  const std::set<std::string>& tracked() const { return tracked_; }
  std::size_t cursor() const { return cursor_; }
  bool shut_down() const { return shut_down_; }

 private:
  friend Result<MdnsProvider, DiscoveryError> start_mdns_provider(const Advertisement&, ProviderOptions);
  friend Result<std::optional<DiscoveryEvent>, DiscoveryError> receive_mdns_events(MdnsProvider&,
                                                                                    std::chrono::nanoseconds);
  friend Result<void, DiscoveryError> verify_mdns_service(MdnsProvider&, std::size_t);
  friend Result<void, DiscoveryError> refresh_mdns_browse(MdnsProvider&);
  friend Result<void, DiscoveryError> shutdown_mdns_provider(MdnsProvider&);
  void release();

  std::string own_full_name_;
  std::unique_ptr<MdnsFacility> responder_;
  async::Receiver<BrowseEvent> events_;
  std::set<std::string> tracked_;
  std::size_t cursor_ = 0;
  bool shut_down_ = false;
  std::shared_ptr<const Clock> clock_;
  std::chrono::nanoseconds verify_limit_{};
};

Result<MdnsProvider, DiscoveryError> start_mdns_provider(const Advertisement& advertisement,
                                                         ProviderOptions options = {});
// Nothing when the timeout passes first (or the provider is shut down); the
// only error is a closed event channel.
Result<std::optional<DiscoveryEvent>, DiscoveryError> receive_mdns_events(MdnsProvider& provider,
                                                                          std::chrono::nanoseconds timeout);
Result<void, DiscoveryError> verify_mdns_service(MdnsProvider& provider, std::size_t limit);
Result<void, DiscoveryError> refresh_mdns_browse(MdnsProvider& provider);
Result<void, DiscoveryError> shutdown_mdns_provider(MdnsProvider& provider);

}  // namespace tarnuvo::discovery
