#pragma once
// File paths from a text/uri-list offered on the clipboard (outside input).
//
// Lines end in CRLF or LF; empty lines and lines starting with "#" are not
// entries. An entry gives a path only when it is a local file URL
// ("file:///p", "file://localhost/p" or "file:/p") whose percent-decoded path
// is absolute, strict UTF-8 and free of NUL, with no query or fragment;
// other entries are skipped. A path listed again is dropped, the first one
// keeps its place.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace tarnuvo::host {

inline constexpr std::size_t kMaxClipboardFiles = 1000;

struct UriListPaths {
  // Entries seen, usable or not; counting stops at kMaxClipboardFiles + 1.
  std::size_t entries = 0;
  std::vector<std::string> paths;
};

UriListPaths parse_uri_list(std::span<const std::uint8_t> text);

}  // namespace tarnuvo::host
