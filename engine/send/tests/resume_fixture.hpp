#pragma once
// What the resume tests share: the receiver reached through a relay that
// cuts the connection, short resume limits, and the verified bytes the
// receiver announced in its resume map.
#include <cstdint>
#include <optional>
#include <regex>
#include <string>

#include "send_session_fixture.hpp"
#include "tarnuvo/send/resume_transfer.hpp"
#include "tarnuvo/testing/cutting_relay.hpp"

namespace tarnuvo::send::testing {

using tarnuvo::testing::CuttingRelay;

// The verified bytes of the receiver's latest resume map.
inline std::optional<std::uint64_t> announced_verified_bytes() {
  static const std::regex line("RECV resume_accepted transfer_id=\\S+ files=\\d+ verified_bytes=(\\d+)");
  std::optional<std::uint64_t> last;
  for (const auto& text : state::dashboard_snapshot().diagnostic_lines) {
    std::smatch found;
    if (std::regex_search(text, found, line)) last = std::stoull(found[1].str());
  }
  return last;
}

class ResumeFixture : public SendFixture {
 protected:
  // The receiver's route leads through `proxy`.
  void route_through(const CuttingRelay& proxy) {
    state::RouteEntry route;
    route.addresses = {*identity::SocketAddress::parse("127.0.0.1:" + std::to_string(proxy.port()))};
    route.identity = state::RouteIdentity::device_id(server_->engine.identity.device_id());
    context_->paired_devices.with([&](auto& routes) { routes.insert_or_assign(target(), std::move(route)); });
  }

  // Resumes with short limits for the cancel notice.
  void quick_resume() {
    ResumeOptions options;
    options.route = quick().route;
    options.notice_limit = std::chrono::seconds(20);
    options.notice_pause = std::chrono::milliseconds(50);
    services().resume_outgoing_transfer = [options](runtime::StartupResume request) {
      return resume_on_engine_runtime(std::move(request), options);
    };
  }
};

}  // namespace tarnuvo::send::testing
