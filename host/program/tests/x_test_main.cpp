// main() of the tests that need real windows: each test program process runs
// on an Xvfb and openbox of its own with fresh HOME and XDG folders (CTest
// starts one process per test). Listing the tests starts no display.
#include <QGuiApplication>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include "x_test_env.hpp"

namespace tarnuvo::host::testing {

XSession* session = nullptr;

}  // namespace tarnuvo::host::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<tarnuvo::host::testing::XSession> session;
  if (!GTEST_FLAG_GET(list_tests)) {
    session = std::make_unique<tarnuvo::host::testing::XSession>();
    if (session->ready()) session->applyToThisProcess();
    tarnuvo::host::testing::session = session.get();
  }
  if (session == nullptr || !session->ready()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  const int result = RUN_ALL_TESTS();
  return result;
}
