#pragma once
// The X clipboard (the CLIPBOARD selection) read over a connection of the
// reader's own, on the thread that uses it: TARGETS first, then each format
// asked for by ConvertSelection. Before any data is taken, its size (or an
// INCR transfer's announced size) is checked against the limit; an INCR
// transfer is then taken piece by piece, each piece checked before it is
// read. Every wait for the owner is bounded on the reader's clock: an answer
// within 2 s for each step, and a whole format within 30 s.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/host/clipboard/clipboard_reader.hpp"

namespace tarnuvo::host {

class XSelectionReader final : public ClipboardReader {
 public:
  struct Options {
    // The display to connect to; empty: $DISPLAY.
    std::string display;
    std::shared_ptr<const Clock> clock = Clock::system();
    std::chrono::milliseconds answer_wait{2000};
    std::chrono::milliseconds format_wait{30000};
  };

  // Connects at its first use, from the thread that reads.
  explicit XSelectionReader(Options options);
  ~XSelectionReader() override;
  XSelectionReader(const XSelectionReader&) = delete;
  XSelectionReader& operator=(const XSelectionReader&) = delete;

  Result<std::vector<std::string>, ClipboardError> formats() override;
  Result<ClipboardBytes, ClipboardError> fetch(std::string_view format, std::size_t limit) override;

 private:
  struct Connection;
  bool connect();

  Options options_;
  std::unique_ptr<Connection> x_;
};

}  // namespace tarnuvo::host
