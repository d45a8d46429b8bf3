// main() of the overlay group's tests on two heads at a scale of 1.5: as
// two_head_main.cpp, with Qt scaling every screen by 1.5 (the right head's
// origin is 800 physical pixels from the left edge).
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

#include "overlay_x_env.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const auto session = tarnuvo::host::testing::startTestSession(tarnuvo::host::testing::TwoHeads(800, 800, 600));
  ::setenv("QT_SCALE_FACTOR", "1.5", 1);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
