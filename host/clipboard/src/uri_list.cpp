/*
 * Turns the bytes of a URI list into local file paths. Each non-comment line counts as an entry,
 * then has to pass a scheme and host check, percent decoding and a UTF-8 check before its path is
 * kept. A caller can thus tell an empty list from one with nothing usable in it, and can see when
 * the limit was passed.
 */
#include "tarnuvo/host/clipboard/uri_list.hpp"

#include <optional>
#include <string_view>
#include <unordered_set>

#include "tarnuvo/common/utf8.hpp"

namespace tarnuvo::host {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fails on a cut or non-hex escape and on a NUL, raw or written %00, which would end the path
// early in C calls.
std::optional<std::string> percent_decoded(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must exist: in "a%2" the sign is at 1 and 1 + 2 reaches the size 3, so it is
      // refused.
      if (i + 2 >= in.size()) return std::nullopt;
      const int high = hex_value(in[i + 1]);
      const int low = hex_value(in[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high << 4 | low);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// The local path a file URL names, or nothing.
std::optional<std::string> local_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file:";
  if (uri.size() < kScheme.size() || !equals_ignoring_case(uri.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !equals_ignoring_case(host, "localhost")) return std::nullopt;
    rest.remove_prefix(slash);
  }
  // Tested before decoding, so a file name may still hold these characters as %3F and %23.
  if (!rest.starts_with('/') || rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  auto path = percent_decoded(rest);
  if (!path || !utf8::is_valid(*path)) return std::nullopt;
  return path;
}

}  // namespace

UriListPaths parse_uri_list(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  UriListPaths out;
  std::unordered_set<std::string> seen;
  std::size_t start = 0;
  // The count may go one past the limit before the loop stops, which is how an overlong list
  // shows.
  while (start < text.size() && out.entries <= kMaxClipboardFiles) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    ++out.entries;
    auto path = local_path(line);
    // A repeated path keeps its first place and still counts as an entry.
    if (path && seen.insert(*path).second) out.paths.push_back(std::move(*path));
  }
  return out;
}

}  // namespace tarnuvo::host
