// Loading the engine library: by absolute path only, every entry point and
// the content hash checked first, one open for the process, the host's
// frames drained on the UI thread and the graceful shut-down at most once.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_engine_control.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/ui/engine/engine_library.hpp"

namespace tarnuvo::ui {
namespace {

using testing::FakeEngine;
using testing::fakeEngineFolder;
using testing::spinUntil;

TEST(EngineLibrary, RefusesALibraryThatIsNotTheEngineItWasBuiltFor) {
  struct Case {
    const char* variant;
    const char* detail;
  };
  // The detail is what the message has to mention: the hash for one variant, the name of the entry
  // point engine_dispatch_sync for the other.
  for (const Case& c : {Case{"wrong_hash", "content hash"}, Case{"incomplete", "engine_dispatch_sync"}}) {
    SCOPED_TRACE(c.variant);
    FakeEngine fake(c.variant);
    EngineLibrary library(fakeEngineFolder(c.variant));
    auto loaded = library.load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, EngineCallErrorKind::library);
    EXPECT_NE(loaded.error().describe().find(c.detail), std::string::npos) << loaded.error().describe();
    EXPECT_EQ(safeDiagnosticCode(loaded.error()), "startup.unexpected");
    EXPECT_EQ(library.binding(), nullptr);
    EXPECT_EQ(fake.hostInstalls(), 0) << "nothing is handed to a refused library";
    EXPECT_EQ(fake.calls(), 0);
    // A refused library does not count as loaded, so there is nothing to shut down and the engine
    // is not called.
    EXPECT_FALSE(library.shutdownIfLoaded());
    EXPECT_EQ(fake.shutdowns(), 0);
  }
}

TEST(EngineLibrary, OpensOnlyAnAbsoluteFolderThatHoldsTheLibrary) {
  tarnuvo::testing::TempDir empty;
  // The first folder is absolute but holds no library, the second is not absolute. Neither may
  // count as an open.
  for (const std::filesystem::path& folder :
       {std::filesystem::path(empty.path()), std::filesystem::path("relative/folder")}) {
    EngineLibrary library(folder);
    auto loaded = library.load();
    ASSERT_FALSE(loaded) << folder;
    EXPECT_EQ(loaded.error().kind, EngineCallErrorKind::library);
    EXPECT_EQ(library.opens(), 0);
  }
}

// Run in a child whose loader search path holds the fake library: a load
// by name would find it, the folder's load must not.
TEST(EngineLibrary, IgnoresTheLoaderSearchPath) {
  // The variable is set only for the child process below. Its value is the empty folder from which
  // the child tries to load.
  if (const char* child = std::getenv("TARNUVO_ENGINE_SEARCH_PATH_CHILD")) {
    // Proves that the search path really works in this process. Without it, the refused load below
    // could simply mean that the library was nowhere to be found.
    void* byName = dlopen("libtarnuvo_ffi.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(byName, nullptr) << "the search path finds the library by name";
    dlclose(byName);
    EngineLibrary library(child);
    EXPECT_FALSE(library.load());
    // Keeps the child from starting a child of its own.
    return;
  }
  tarnuvo::testing::TempDir empty;
  // The search path is read when a process starts, so the test needs a new process. It runs its
  // own binary again through its process id, limited to this one test.
  const std::string command =
      "LD_LIBRARY_PATH=" + tarnuvo::testing::shell_quote(fakeEngineFolder("good").string()) +
      " TARNUVO_ENGINE_SEARCH_PATH_CHILD=" + tarnuvo::testing::shell_quote(empty.path().string()) +
      " QT_QPA_PLATFORM=offscreen /proc/" + std::to_string(getpid()) +
      "/exe --gtest_filter=EngineLibrary.IgnoresTheLoaderSearchPath 2>&1";
  const auto result = tarnuvo::testing::run_command(command);
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

TEST(EngineLibrary, OpensOnceInstallsTheHostAndDrainsFramesOnTheUiThread) {
  FakeEngine fake;
  EngineLibrary library(fakeEngineFolder("good"));
  EXPECT_FALSE(library.shutdownIfLoaded()) << "never loads the library";
  EXPECT_EQ(library.opens(), 0);

  auto first = library.load();
  ASSERT_TRUE(first) << first.error().describe();
  auto second = library.load();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(library.opens(), 1);
  EXPECT_EQ(fake.hostInstalls(), 1);

  EngineBinding& binding = **first;
  std::vector<std::vector<std::uint8_t>> frames;
  // The bytes are copied because they are examined after the handler has returned.
  const std::int64_t port = binding.hub().open(
      [&](Frame frame) { frames.emplace_back(frame.bytes().begin(), frame.bytes().end()); });
  // Kind byte 0, the text length 5 in four bytes with the low byte first, then the text 0.1.0,
  // which makes the 10 bytes checked below.
  fake.script(11, {0, 5, 0, 0, 0, '0', '.', '1', '.', '0'});
  const std::vector<std::uint8_t> arguments{1, 2, 3};
  ASSERT_TRUE(binding.dispatch(11, port, arguments));
  EXPECT_TRUE(frames.empty()) << "frames wait for the drain";
  ASSERT_TRUE(spinUntil([&] { return frames.size() == 1; }));
  EXPECT_EQ(frames[0].size(), 10u);
  const auto call = fake.lastCall(11);
  EXPECT_EQ(call.port, port);
  EXPECT_EQ(call.arguments, arguments);
  // The arguments travel in one buffer allocated by the library, which has to be freed exactly
  // once.
  EXPECT_EQ(fake.buffersAllocated(), 1);
  EXPECT_EQ(fake.buffersFreed(), 1);
  EXPECT_EQ(fake.framesFreed(), fake.framesPosted());

  binding.hub().close(port);
  EXPECT_EQ(fake.post(port, {0}), 0) << "a closed port refuses";
  EXPECT_EQ(fake.framesRefused(), 1);

  EXPECT_TRUE(library.shutdownIfLoaded());
  // The second request finds the shut-down already done and answers false, and the engine's count
  // stays at 1.
  EXPECT_FALSE(library.shutdownIfLoaded());
  EXPECT_EQ(fake.shutdowns(), 1);
}

}  // namespace
}  // namespace tarnuvo::ui
