#include "tarnuvo/async/thread_name.hpp"

#include <pthread.h>

#include <array>

namespace tarnuvo::async {
namespace {
thread_local std::string thread_label;
}

bool set_current_thread_name(std::string_view name) {
  thread_label.assign(name);
  // The kernel keeps 15 bytes and a terminating zero.
  constexpr std::size_t kMax = 15;
  std::size_t length = name.size() < kMax ? name.size() : kMax;
  if (length < name.size()) {
    // Do not cut inside a UTF-8 sequence: back up over continuation bytes.
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  }
  std::array<char, kMax + 1> buffer{};
  name.copy(buffer.data(), length);
  return pthread_setname_np(pthread_self(), buffer.data()) == 0;
}

std::string current_thread_name() {
  std::array<char, 64> buffer{};
  if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) != 0) return {};
  return std::string(buffer.data());
}

const std::string& current_thread_label() { return thread_label; }

}  // namespace tarnuvo::async
