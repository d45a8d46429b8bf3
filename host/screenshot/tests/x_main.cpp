// main() of the screenshot tests that need Qt on a real X display: each
// test process (CTest runs one per test) gets an Xvfb and openbox of its own
// with fresh HOME and XDG folders, and a QApplication on xcb (widgets for
// the save dialog). Listing the tests starts no display.
#include <QApplication>

#include <gtest/gtest.h>

#include "tarnuvo/host/testing/x_test_env.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tarnuvo::host::testing::XSessionOptions options;
  options.width = 800;
  options.height = 600;
  const auto session = tarnuvo::host::testing::startTestSession(options);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
