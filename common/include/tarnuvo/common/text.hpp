#pragma once
// Small text helpers.
#include <string_view>
#include <vector>

namespace tarnuvo {

// Splits at every separator; n separators give n + 1 pieces (empty ones kept).
inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto end = text.find(separator, start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace tarnuvo
