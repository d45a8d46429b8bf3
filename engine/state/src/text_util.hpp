#pragma once
// Control characters as the diagnostics and failure-report code cleans them.

namespace tarnuvo::state::detail {

bool is_control(char32_t c);

}  // namespace tarnuvo::state::detail
