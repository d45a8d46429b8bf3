// main() of the overlay's window tests: each test program process runs on
// an Xvfb and openbox of its own (CTest starts one process per test), with a
// QApplication on xcb. Listing the tests starts no display.
#include <QApplication>

#include <gtest/gtest.h>

#include "overlay_x_env.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const auto session = tarnuvo::host::testing::startTestSession();
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
