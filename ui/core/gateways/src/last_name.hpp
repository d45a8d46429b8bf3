#pragma once
// The last non-empty name of a path split on runs of "/" (this platform's
// only separator; "\" is an ordinary name character here).
#include <optional>
#include <string_view>

namespace tarnuvo::ui {

inline std::optional<std::string_view> last_path_name(std::string_view path) {
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return std::nullopt;
  std::size_t start = path.find_last_of('/', end);
  start = start == std::string_view::npos ? 0 : start + 1;
  return path.substr(start, end + 1 - start);
}

}  // namespace tarnuvo::ui
