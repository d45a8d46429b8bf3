#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "tarnuvo/ffi/tarnuvo_ffi.h"

namespace {

void* library() {
  static void* handle = ::dlopen(TARNUVO_FFI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <class F>
F entry(const char* name) {
  return reinterpret_cast<F>(::dlsym(library(), name));
}

TEST(SharedLibrary, ExportsTheShutdownEntryPoint) {
  ASSERT_NE(library(), nullptr) << ::dlerror();
  auto shutdown = entry<bool (*)()>("tarnuvo_windows_graceful_shutdown");
  ASSERT_NE(shutdown, nullptr);
  EXPECT_TRUE(shutdown());  // no engine in that copy: nothing to do
  // The library stays loaded: its process-wide records live until exit.
}

TEST(SharedLibrary, ExportsTheBridgeEntryPoints) {
  ASSERT_NE(library(), nullptr) << ::dlerror();
  for (const char* name : {"engine_dispatch", "engine_deliver_callback_output", "engine_dispatch_sync",
                           "engine_bridge_install_host", "engine_buffer_grow", "engine_buffer_free",
                           "engine_frame_free"}) {
    EXPECT_NE(::dlsym(library(), name), nullptr) << name;
  }
  // The hash needs nothing else first, and never changes.
  auto hash = entry<std::int32_t (*)()>("engine_api_content_hash");
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(hash(), 587963505);
  EXPECT_EQ(hash(), TARNUVO_API_CONTENT_HASH);

  auto alloc = entry<std::uint8_t* (*)(std::int32_t)>("engine_buffer_alloc");
  auto grow = entry<std::uint8_t* (*)(std::uint8_t*, std::int32_t)>("engine_buffer_grow");
  auto release = entry<void (*)(std::uint8_t*)>("engine_buffer_free");
  EXPECT_EQ(alloc(-1), nullptr);
  std::uint8_t* buffer = alloc(4);
  ASSERT_NE(buffer, nullptr);
  buffer[3] = 9;
  buffer = grow(buffer, 64);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer[3], 9);
  release(buffer);
  // Running nothing, it may be called any time.
  entry<void (*)()>("engine_dispatch_sync")();
}

}  // namespace
