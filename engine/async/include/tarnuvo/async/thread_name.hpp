#pragma once
#include <string>
#include <string_view>

namespace tarnuvo::async {

// Names the calling thread for debuggers and process listings. Linux keeps at
// most 15 bytes, so longer names are cut (never inside a UTF-8 sequence); the
// full label stays available to diagnostics through current_thread_label().
// Returns false when the system refused; callers never fail because of that.
bool set_current_thread_name(std::string_view name);

// The name the kernel holds for the calling thread ("" when unavailable).
std::string current_thread_name();

// The full label last given to the calling thread, empty when it has none.
const std::string& current_thread_label();

}  // namespace tarnuvo::async
