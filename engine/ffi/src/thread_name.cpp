#include "tarnuvo/ffi/thread_name.hpp"

#include <pthread.h>

namespace tarnuvo::ffi {
namespace {
thread_local std::string thread_label;
}

std::string os_thread_name(std::string_view label) {
  if (label.size() <= kMaxOsThreadNameBytes) return std::string(label);
  std::size_t end = kMaxOsThreadNameBytes;
  // Step back over continuation bytes so a multi-byte character is not split.
  while (end > 0 && (static_cast<unsigned char>(label[end]) & 0xC0) == 0x80) --end;
  return std::string(label.substr(0, end));
}

void name_current_thread(std::string_view label) {
  thread_label.assign(label);
  const std::string os_name = os_thread_name(label);
  (void)pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& current_thread_label() { return thread_label; }

}  // namespace tarnuvo::ffi
