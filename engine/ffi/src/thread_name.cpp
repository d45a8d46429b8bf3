#include "tarnuvo/ffi/thread_name.hpp"

#include "tarnuvo/async/thread_name.hpp"

namespace tarnuvo::ffi {
namespace {
thread_local std::string thread_label;
}

void name_current_thread(std::string_view label) {
  thread_label.assign(label);
  (void)async::set_current_thread_name(label);  // cut to what the OS takes
}

const std::string& current_thread_label() { return thread_label; }

}  // namespace tarnuvo::ffi
