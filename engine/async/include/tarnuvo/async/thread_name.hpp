#pragma once
#include <string>
#include <string_view>

namespace tarnuvo::async {

// Names the calling thread for debuggers and process listings. Linux keeps at
// most 15 bytes, so longer names are cut (never inside a UTF-8 sequence).
// Returns false when the system refused; callers never fail because of that.
bool set_current_thread_name(std::string_view name);

// The name the kernel holds for the calling thread ("" when unavailable).
std::string current_thread_name();

}  // namespace tarnuvo::async
