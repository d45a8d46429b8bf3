/*
 * Matches U+0000 to U+001F and U+007F to U+009F; the space, U+0020, is not included.
 */
#include "text_util.hpp"

namespace tarnuvo::state::detail {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace tarnuvo::state::detail
