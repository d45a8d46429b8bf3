// main() of the screenshot tests that need Qt on a real X display: each
// test process (CTest runs one per test) gets an Xvfb and openbox of its own
// with fresh HOME and XDG folders, and a QApplication on xcb (widgets for
// the save dialog). Listing the tests starts no display.
#include <QApplication>

#include <gtest/gtest.h>

#include "x_app_env.hpp"

namespace tarnuvo::screenshot::testing {

host::testing::XSession* session = nullptr;

}  // namespace tarnuvo::screenshot::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<tarnuvo::host::testing::XSession> session;
  if (!GTEST_FLAG_GET(list_tests)) {
    tarnuvo::host::testing::XSessionOptions options;
    options.width = 800;
    options.height = 600;
    session = std::make_unique<tarnuvo::host::testing::XSession>(options);
    if (session->ready()) session->applyToThisProcess();
    tarnuvo::screenshot::testing::session = session.get();
  }
  if (session == nullptr || !session->ready()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
