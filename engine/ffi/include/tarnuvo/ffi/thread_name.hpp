#pragma once
// Names for the engine's threads. The operating system keeps only a short
// name (15 bytes on Linux); the full label stays available for diagnostics.
#include <string>
#include <string_view>

namespace tarnuvo::ffi {

// Names the calling thread. A refusal by the OS is ignored: naming never
// fails a thread's start.
void name_current_thread(std::string_view label);

// The full label given to the calling thread, empty when it has none.
const std::string& current_thread_label();

}  // namespace tarnuvo::ffi
