/*
 * Starts the process's X session and publishes it as a borrowed pointer: the caller must keep the
 * returned owner for as long as tests use `session`.
 */
#include "tarnuvo/host/testing/x_test_env.hpp"

#include <cstdlib>

namespace tarnuvo::host::testing {

XSession* session = nullptr;

std::unique_ptr<XSession> startTestSession(const XSessionOptions& options) {
  std::unique_ptr<XSession> started;
  // Set by InitGoogleTest, which therefore has to run first.
  if (!GTEST_FLAG_GET(list_tests)) {
    started = std::make_unique<XSession>(options);
    if (started->ready()) started->applyToThisProcess();
    session = started.get();
  }
  if (started == nullptr || !started->ready()) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return started;
}

}  // namespace tarnuvo::host::testing
