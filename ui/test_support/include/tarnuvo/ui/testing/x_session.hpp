#pragma once
// What the test programs under a real X server share (library
// `tarnuvo_ui_x_test_main`): its main() starts an Xvfb of the program's own
// (the display chosen by the server), gives the process a HOME and XDG
// folders of its own, runs Qt on the xcb platform against it with Qt
// Quick's software renderer, and ends the server afterwards. Without Xvfb
// the tests skip with the reason. The accessibility main
// (`tarnuvo_ui_atspi_test_main`) adds a session bus of the program's own
// with the accessibility bus on it and Qt's accessibility bridge turned on;
// without them its tests skip too. Other programs reach this process's X
// selections only while it serves them, so commands run beside it.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::ui::testing {

// Empty when the tests run against their own Xvfb; else why they cannot.
const std::string& xSkipReason();

// Runs `command` through /bin/sh while this process keeps serving its own
// X selection. The command bounds itself (`timeout`); after 30 s the events
// are no longer served while it ends.
tarnuvo::testing::CommandResult runServing(const std::string& command);

// The shell command that runs the AT-SPI helper (python/tarnuvo_atspi.py,
// with the system's python3) with `arguments`, bounded to 30 s; for
// `runServing` in programs on the accessibility main, which must serve the
// bus while the helper reads their tree.
std::string atspiHelperCommand(const std::string& arguments);

// xclip owning the clipboard with one file as one type, until destroyed.
class XclipOffer {
 public:
  XclipOffer(const std::string& type, const std::filesystem::path& file);
  ~XclipOffer();
  XclipOffer(const XclipOffer&) = delete;
  XclipOffer& operator=(const XclipOffer&) = delete;

  // Offered: another reader saw the type among the targets within 10 s.
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace tarnuvo::ui::testing
