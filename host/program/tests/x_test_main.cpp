// main() of the tests that need real windows: each test program process runs
// on an Xvfb and openbox of its own with fresh HOME and XDG folders (CTest
// starts one process per test). Listing the tests starts no display.
#include <QGuiApplication>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include "x_test_env.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const auto session = tarnuvo::host::testing::startTestSession();
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
