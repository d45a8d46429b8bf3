#include "tarnuvo/host/engine_shutdown.hpp"

#include <QQuickWindow>

#include <dlfcn.h>
#include <signal.h>

#include <gtest/gtest.h>

#include "host_test_env.hpp"
#include "tarnuvo/host/host_window.hpp"
#include "tarnuvo/host/quit_signals.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::host {
namespace {

bool mapped(const std::string& path) {
  return tarnuvo::testing::read_file("/proc/self/maps").find(path) != std::string::npos;
}

TEST(EngineShutdownTest, ClosingAndATerminationSignalTogetherStopTheEngineOnce) {
  void* engine = ::dlopen(TARNUVO_COUNTING_ENGINE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(engine, nullptr) << ::dlerror();
  auto calls = reinterpret_cast<int (*)()>(::dlsym(engine, "counting_engine_shutdown_calls"));
  ASSERT_NE(calls, nullptr);
  {
    ui::BinaryMessenger messenger;
    HostChannels channels(messenger);
    EngineShutdown shutdown(TARNUVO_COUNTING_ENGINE);
    HostWindow host(channels, {}, {[&] { shutdown.shutdownIfLoaded(); }, nullptr, nullptr}, {"0.1.0", ""});
    QQuickWindow window;
    host.attach(&window, "Tarnuvo");
    QuitSignals quitSignals([&] { host.quit(); });
    ASSERT_TRUE(quitSignals.installed());
    ::raise(SIGTERM);
    window.close();
    ::raise(SIGTERM);
    testing::UiSide::settle();
    EXPECT_TRUE(host.quitting());
    EXPECT_EQ(calls(), 1);
    // Another stop request of the same object calls nothing.
    EXPECT_FALSE(shutdown.shutdownIfLoaded());
    EXPECT_EQ(calls(), 1);
  }
  ::dlclose(engine);
}

TEST(EngineShutdownTest, NeverLoadsALibraryTheUiDidNotLoad) {
  ASSERT_FALSE(mapped(TARNUVO_COUNTING_ENGINE));
  EngineShutdown shutdown(TARNUVO_COUNTING_ENGINE);
  EXPECT_FALSE(shutdown.shutdownIfLoaded());
  EXPECT_FALSE(mapped(TARNUVO_COUNTING_ENGINE));
  EXPECT_FALSE(EngineShutdown("/nonexistent/libtarnuvo_ffi.so").shutdownIfLoaded());
}

}  // namespace
}  // namespace tarnuvo::host
