#pragma once
// The system clipboard as the channel sees it: raw MIME data read and
// written on the UI thread (Qt keeps the X selection there). Images are
// never decoded here; the worker does that.
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnuvo::host {

using ClipboardBytes = std::vector<std::uint8_t>;

// What the clipboard offers for sending, each only when it is offered.
struct ClipboardSnapshot {
  std::optional<ClipboardBytes> uri_list;  // text/uri-list
  std::optional<ClipboardBytes> png;       // image/png
  std::optional<ClipboardBytes> bmp;       // image/bmp: a BMP file
};

class SystemClipboard {
 public:
  virtual ~SystemClipboard() = default;
  virtual ClipboardSnapshot read() = 0;
  // Replaces the clipboard; false when it could not be taken.
  virtual bool write_text(const ClipboardBytes& utf8) = 0;
  virtual bool write_image(const ClipboardBytes& png, const ClipboardBytes& bmp) = 0;
};

// The application's clipboard through QClipboard (a QGuiApplication must
// exist); UI thread only.
class QtSystemClipboard final : public SystemClipboard {
 public:
  ClipboardSnapshot read() override;
  bool write_text(const ClipboardBytes& utf8) override;
  bool write_image(const ClipboardBytes& png, const ClipboardBytes& bmp) override;
};

}  // namespace tarnuvo::host
