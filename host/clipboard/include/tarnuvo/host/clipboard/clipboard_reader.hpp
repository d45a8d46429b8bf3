#pragma once
// How the clipboard channel's worker reads what the clipboard offers: the
// offered formats first, then one format at a time, each refused before its
// data is taken when the owner announces more than the limit. A reader is
// used by one thread only (the worker), never the UI thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/host/clipboard/clipboard_error.hpp"
#include "tarnuvo/host/clipboard/system_clipboard.hpp"

namespace tarnuvo::host {

inline constexpr std::string_view kUriListFormat = "text/uri-list";
inline constexpr std::string_view kPngFormat = "image/png";
inline constexpr std::string_view kBmpFormat = "image/bmp";

class ClipboardReader {
 public:
  virtual ~ClipboardReader() = default;
  // Which of the three formats above the clipboard offers (empty when it
  // has no owner). busy when the owner does not answer in time.
  virtual Result<std::vector<std::string>, ClipboardError> formats() = 0;
  // One format's data: too_large (with the size announced) before any of
  // it is taken when it is over `limit`; busy when the owner stops
  // answering; failed when the owner refuses the format.
  virtual Result<ClipboardBytes, ClipboardError> fetch(std::string_view format, std::size_t limit) = 0;
};

// A reader over a snapshot already taken (tests, and callers that have one).
class SnapshotClipboardReader final : public ClipboardReader {
 public:
  explicit SnapshotClipboardReader(const ClipboardSnapshot& snapshot) : snapshot_(&snapshot) {}
  Result<std::vector<std::string>, ClipboardError> formats() override;
  Result<ClipboardBytes, ClipboardError> fetch(std::string_view format, std::size_t limit) override;

 private:
  const ClipboardSnapshot* snapshot_;
};

}  // namespace tarnuvo::host
