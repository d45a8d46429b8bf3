// main() of the desktop tests in this process: each test program process
// runs on an Xvfb and openbox of its own with fresh HOME and XDG folders and a
// private session bus (CTest starts one process per test), with Qt Widgets
// for the tray. Listing the tests starts nothing.
#include <QApplication>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <cstdlib>

#include "x_test_env.hpp"

int main(int argc, char** argv) {
  using namespace tarnuvo::host::testing;
  ::testing::InitGoogleTest(&argc, argv);
  const std::unique_ptr<XSession> display = startTestSession();
  std::unique_ptr<ChildProcess> bus;
  if (display != nullptr && display->ready() && !missingProgram({"dbus-daemon"})) {
    bus = std::make_unique<ChildProcess>(std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile",
                                                                  "--config-file=" TARNUVO_SESSION_BUS_CONFIG,
                                                                  "--print-address=1"});
    std::string address;
    waitUntil(
        [&] {
          address = bus->output();
          return address.find('\n') != std::string::npos || !bus->running();
        },
        10'000);
    if (auto end = address.find('\n'); end != std::string::npos) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", address.substr(0, end).c_str(), 1);
    }
  }
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
