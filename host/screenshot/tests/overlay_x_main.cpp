// main() of the overlay's window tests: each test program process runs on
// an Xvfb and openbox of its own (CTest starts one process per test), with a
// QApplication on xcb. Listing the tests starts no display.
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
    session = std::make_unique<tarnuvo::host::testing::XSession>();
    if (session->ready()) session->applyToThisProcess();
    tarnuvo::host::testing::session = session.get();
  }
  if (session == nullptr || !session->ready()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
