// The bridge fills every subsystem's part of the engine services, and the
// details seam feeds the registry that function 42 reads.
#include "tarnuvo/ffi/engine_services.hpp"

#include <gtest/gtest.h>

#include "tarnuvo/commands/transfer_details.hpp"
#include "tarnuvo/connections/listener.hpp"
#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace tarnuvo::ffi {
namespace {

// A record of the test's own, filled as the program fills its engine's.
class InstalledServices : public ::testing::Test {
 protected:
  // gtest makes a new fixture for each test, so this record starts without installed functions
  // each time.
  runtime::EngineServices services;
};

TEST_F(InstalledServices, EverySubsystemFillsItsPart) {
  install_engine_services(services);
  // Must hold before the next line dereferences the pointer.
  ASSERT_TRUE(services.connections);
  const connections::ConnectionServices& listener = *services.connections;
  // The cast asks whether a function has been set without calling it. Each entry carries a name,
  // so one run lists all the parts left empty and not just the first.
  const std::vector<std::pair<const char*, bool>> filled = {
      {"connections: run_listener", static_cast<bool>(services.run_listener)},
      {"connections: find_device_target", static_cast<bool>(services.find_device_target)},
      {"receive: handle_incoming_session", static_cast<bool>(listener.handle_incoming_session)},
      {"relay: serve_relay_client_session", static_cast<bool>(listener.serve_relay_client_session)},
      {"commands: remember_reverse_manual_device", static_cast<bool>(listener.remember_reverse_manual_device)},
      {"send: clean_package_staging", static_cast<bool>(services.clean_package_staging)},
      {"send: remove_transfer_packages", static_cast<bool>(services.remove_transfer_packages)},
      {"discovery: make_peer_table", static_cast<bool>(services.make_peer_table)},
      {"discovery: withdraw_refused_route", static_cast<bool>(services.withdraw_refused_route)},
      {"relay: make_relay_state", static_cast<bool>(services.make_relay_state)},
      {"relay: start_relay_services", static_cast<bool>(services.start_relay_services)},
      {"commands: make_transfer_details", static_cast<bool>(services.make_transfer_details)},
  };
  for (const auto& [name, is_filled] : filled) EXPECT_TRUE(is_filled) << name;
}

// The program's engine runs over services of its own, made once, with every
// subsystem installed.
TEST_F(InstalledServices, TheProgramEnvironmentHoldsTheInstalledServices) {
  const auto env = program_engine_env();
  ASSERT_TRUE(env);
  // A second request must return the same environment, since a new one would split the program's
  // state between two.
  EXPECT_EQ(program_engine_env(), env);
  ASSERT_TRUE(env->services);
  EXPECT_TRUE(env->services->run_listener);
  ASSERT_TRUE(env->services->connections);
  EXPECT_TRUE(env->services->connections->handle_incoming_session);
  EXPECT_TRUE(env->services->make_transfer_details);
  // Compares addresses: the environment has to refer to the shared file system object itself, not
  // to another of the same kind.
  EXPECT_EQ(env->file_system.get(), &file_system());
  EXPECT_EQ(env->clock, Clock::system());
}

TEST_F(InstalledServices, ATrackerMadeThroughTheSeamPublishesToTheBridgeRegistry) {
  install_engine_services(services);
  runtime::DetailSourceFile file;
  file.relative_path = "Photos/a.jpg";
  file.size = 10;
  file.file_id[0] = 7;
  const state::EngineContext context(state::EngineContextSetup{});
  // Making the tracker is enough to publish: the snapshot is looked up right below, before any
  // progress is reported. The one file given should appear as one item and one file.
  auto details = services.make_transfer_details(context, "incoming-seam", {file}, false);
  ASSERT_TRUE(details);
  // Read from the registry and not from the tracker, which shows that the details really went
  // through the seam.
  const auto stored = commands::transfer_details_registry().stored_snapshot("incoming-seam");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->item_count, 1u);
  EXPECT_EQ(stored->file_count, 1u);
  // The same object, so a watcher added through the bridge hears of changes that this tracker
  // publishes.
  EXPECT_EQ(&details->detail_watchers(), &commands::transfer_details_registry());
  // The registry outlives the test, so the entry is removed to keep later tests from finding it.
  commands::transfer_details_registry().remove_transfer_details("incoming-seam");
}

}  // namespace
}  // namespace tarnuvo::ffi
