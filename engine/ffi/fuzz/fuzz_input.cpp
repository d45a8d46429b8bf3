#include "fuzz_input.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <span>

#include "tarnuvo/ffi/bridge.hpp"
#include "tarnuvo/ffi/function_table.hpp"

namespace tarnuvo::ffi {
namespace {

std::atomic<std::int32_t> g_last_call_id{0};

// Accepts invocations (remembering the call id) and refuses every frame.
const tarnuvo_host_v1 kHost{
    nullptr,
    [](void*, std::int64_t, std::uint8_t*, std::int32_t) -> std::int32_t { return 0; },
    [](void*, std::uint64_t, std::int32_t call_id, const std::uint8_t*, std::int32_t) -> std::int32_t {
      g_last_call_id.store(call_id);
      return 1;
    },
    [](void*, std::uint64_t) {},
    [](void*, const char*) {},
};

}  // namespace

void fuzz_bridge_input(const std::uint8_t* data, std::size_t size) {
  static const bool installed = [] {
    install_host(&kHost);
    return true;
  }();
  (void)installed;
  if (size == 0) return;
  const std::uint8_t selector = data[0];
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (selector >= 1 && selector <= kFunctionCount) {
    state::WireReader in(rest);
    // The job is dropped: decoding alone is under test.
    auto job = decode_call(selector, 1, in, rest.size());
    return;
  }
  auto callback = std::make_shared<UiCallback>(1);
  // Even selectors ask for text and odd ones for a bool: 44 tests the text reader, 43 the bool
  // reader.
  auto answer = selector % 2 == 0 ? invoke_text_callback(callback, {}, "fallback")
                                  : std::future<std::string>();
  std::future<bool> flag;
  if (selector % 2 != 0) flag = invoke_bool_callback(callback, {}, false);
  // At least one byte is allocated, since a null buffer would be refused before decoding.
  // deliver_callback_output frees it.
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(rest.empty() ? 1 : rest.size()));
  if (!rest.empty()) std::memcpy(buffer, rest.data(), rest.size());
  deliver_callback_output(g_last_call_id.load(), buffer, static_cast<std::int32_t>(rest.size()),
                          static_cast<std::int32_t>(rest.size()));
  // The delivery above completes the promise on this thread, so get does not wait.
  if (answer.valid()) answer.get();
  if (flag.valid()) flag.get();
}

}  // namespace tarnuvo::ffi
