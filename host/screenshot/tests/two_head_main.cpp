// main() of the overlay group's tests on two heads: each test process
// (CTest runs one per test) gets Xorg on the dummy driver with two monitors
// side by side, the primary on the right, openbox and fresh HOME and XDG
// folders, and a QApplication on xcb. Where Xorg cannot start (no root, no
// dummy driver) the tests skip with the reason. Listing the tests starts no
// server.
#include <QApplication>

#include <gtest/gtest.h>

#include "overlay_x_env.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const auto session = tarnuvo::host::testing::startTestSession(tarnuvo::host::testing::TwoHeads(800, 800, 600));
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
