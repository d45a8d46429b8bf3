#pragma once
// A clipboard of the tests' own: what it offers, how often it was read, and
// what was written to it.
#include <vector>

#include "tarnuvo/host/clipboard/system_clipboard.hpp"

namespace tarnuvo::host::testing {

struct FakeClipboard final : SystemClipboard {
  ClipboardSnapshot offered;
  int reads = 0;
  std::vector<ClipboardBytes> texts;
  std::vector<std::pair<ClipboardBytes, ClipboardBytes>> images;  // png, bmp
  bool refuse_writes = false;

  ClipboardSnapshot read() override {
    ++reads;
    return offered;
  }
  bool write_text(const ClipboardBytes& utf8) override {
    if (refuse_writes) return false;
    texts.push_back(utf8);
    return true;
  }
  bool write_image(const ClipboardBytes& png, const ClipboardBytes& bmp) override {
    if (refuse_writes) return false;
    images.emplace_back(png, bmp);
    return true;
  }
};

}  // namespace tarnuvo::host::testing
