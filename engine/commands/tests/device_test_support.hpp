#pragma once
// The device command tests run on the connections tests' two engines: a
// listening peer and a client engine whose context the commands act on. The
// engine state is one per process, so each test starts from an empty device
// list, rule list and blocked list.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "outgoing_support.hpp"
#include "tarnuvo/commands/device_services.hpp"
#include "tarnuvo/connections/listener.hpp"
#include "tarnuvo/identity/links.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/interface.hpp"

namespace tarnuvo::commands::testing {

using namespace connections::testing;

inline void clear_device_state() {
  auto engine = state::lock_engine_state();
  engine->devices.clear();
  engine->fallback_device_texts.clear();
  engine->auto_receive_rules.clear();
  engine->blocked_devices.clear();
  engine->diagnostic_lines.clear();
}

inline std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<state::DashboardDevice> listed_devices() { return state::dashboard_snapshot().devices; }

inline std::optional<state::DashboardDevice> listed(const std::string& id) {
  for (const state::DashboardDevice& device : listed_devices()) {
    if (device.id == id) return device;
  }
  return std::nullopt;
}

inline std::string manual_key(const std::string& text) {
  return state::fallback_device_key("manual",
                                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class DeviceCommandTest : public TwoEngines {
 protected:
  static constexpr std::uint16_t kOwnPort = 41234;

  void SetUp() override {
    TwoEngines::SetUp();
    install_device_services(services());
    clear_device_state();
    context->listener_port.store(kOwnPort);
  }
  void TearDown() override {
    TwoEngines::TearDown();
    clear_device_state();
  }

  // Commands on this context start no pairing.
  void without_runtime() { context->runtime_handle.set(nullptr); }

  static std::uint64_t now() { return *identity::unix_seconds(*shared_test_clock()); }

  static std::string connect_link(const identity::DeviceIdentity& who, std::vector<identity::SocketAddress> addresses,
                                  std::uint64_t at, std::uint64_t expiry) {
    identity::LinkNonce nonce{};
    nonce.fill(0x5a);
    auto link = identity::build_connect_link(who, nonce, addresses, at, expiry);
    EXPECT_TRUE(link);
    return link ? *link : std::string();
  }

  std::size_t route_count() {
    return context->paired_devices.with([](const auto& routes) { return routes.size(); });
  }

  void put_listed(state::DashboardDevice device) {
    auto engine = state::lock_engine_state();
    engine->devices.push_back(std::move(device));
  }
};

}  // namespace tarnuvo::commands::testing
