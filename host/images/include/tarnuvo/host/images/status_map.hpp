#pragma once
// The answers of the clipboard and screenshot channels: a map with a
// `status` word and, on failure, a `code`; a staged image adds its path,
// display name and size.
#include <cstdint>
#include <string>
#include <string_view>

#include "tarnuvo/host/images/image_error.hpp"
#include "tarnuvo/ui/channel/value.hpp"

namespace tarnuvo::host {

ui::Value make_status_result(std::string_view status);
ui::Value make_status_code_result(std::string_view status, std::string_view code);

// {"status": "too_large" or "error", "code": the error's code}.
ui::Value image_error_result(const ImageError& error);

}  // namespace tarnuvo::host
