#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

TEST(SharedLibrary, ExportsTheShutdownEntryPoint) {
  void* library = ::dlopen(TARNUVO_FFI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  using Entry = bool (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(library, "tarnuvo_windows_graceful_shutdown"));
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry());  // no engine in that copy: nothing to do
  // The library stays loaded: its process-wide records live until exit.
}

}  // namespace
