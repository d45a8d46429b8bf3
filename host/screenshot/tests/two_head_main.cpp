// main() of the overlay group's tests on two heads: each test process
// (CTest runs one per test) gets Xorg on the dummy driver with two monitors
// side by side, the primary on the right, openbox and fresh HOME and XDG
// folders, and a QApplication on xcb. Where Xorg cannot start (no root, no
// dummy driver) the tests skip with the reason. Listing the tests starts no
// server.
#include <QApplication>

#include <gtest/gtest.h>

#include "overlay_x_env.hpp"

namespace tarnuvo::host::testing {

XSession* session = nullptr;

}  // namespace tarnuvo::host::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<tarnuvo::host::testing::XSession> session;
  if (!GTEST_FLAG_GET(list_tests)) {
    session = std::make_unique<tarnuvo::host::testing::XSession>(tarnuvo::host::testing::TwoHeads(800, 800, 600));
    if (session->ready()) session->applyToThisProcess();
    tarnuvo::host::testing::session = session.get();
  }
  if (session == nullptr || !session->ready()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
