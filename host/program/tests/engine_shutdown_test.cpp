// The engine's stop on quitting, counted by a stand-in engine library.
#include <QQuickWindow>

#include <dlfcn.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "host_test_env.hpp"
#include "tarnuvo/host/host_window.hpp"
#include "tarnuvo/host/quit_signals.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/ui/engine/engine_library.hpp"

namespace tarnuvo::host {
namespace {

// The kernel lists each file mapped into the process in /proc/self/maps, loaded shared libraries
// included, so finding the path there means the library is loaded.
bool mapped(const std::string& path) {
  return tarnuvo::testing::read_file("/proc/self/maps").find(path) != std::string::npos;
}

TEST(EngineShutdownTest, ClosingAndATerminationSignalTogetherStopTheEngineOnce) {
  void* engine = ::dlopen(TARNUVO_COUNTING_ENGINE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(engine, nullptr) << ::dlerror();
  auto shutdown = reinterpret_cast<bool (*)()>(::dlsym(engine, "tarnuvo_windows_graceful_shutdown"));
  auto calls = reinterpret_cast<int (*)()>(::dlsym(engine, "counting_engine_shutdown_calls"));
  ASSERT_NE(shutdown, nullptr);
  ASSERT_NE(calls, nullptr);
  {
    // The inner block destroys the host before dlclose, because the host's shutdown hook calls a
    // function inside the library.
    ui::BinaryMessenger messenger;
    HostChannels channels(messenger);
    HostWindow host(channels, {}, {[&] { shutdown(); }, nullptr, nullptr}, {"0.1.0", ""});
    QQuickWindow window;
    host.attach(&window, "Tarnuvo");
    QuitSignals quitSignals([&] { host.quit(); });
    ASSERT_TRUE(quitSignals.installed());
    ::raise(SIGTERM);
    // The close falls between two signals, and endSession follows below: four requests to quit
    // that must add up to one engine stop.
    window.close();
    ::raise(SIGTERM);
    // Lets work queued by the signals and the close run before the state is checked.
    testing::UiSide::settle();
    EXPECT_TRUE(host.quitting());
    host.endSession();
    EXPECT_EQ(calls(), 1);
  }
  ::dlclose(engine);
}

TEST(EngineShutdownTest, QuittingNeverLoadsALibraryTheUiDidNotLoad) {
  tarnuvo::testing::TempDir folder;
  // The copy has a path of its own, so the search in the process's maps cannot match the engine
  // that the other test loads from its usual place.
  const auto library = folder / "libtarnuvo_ffi.so";
  std::filesystem::copy_file(TARNUVO_COUNTING_ENGINE, library);
  ui::EngineLibrary engine(folder.path());
  EXPECT_FALSE(engine.shutdownIfLoaded());
  EXPECT_FALSE(mapped(library.string()));
  EXPECT_EQ(engine.opens(), 0);
}

}  // namespace
}  // namespace tarnuvo::host
