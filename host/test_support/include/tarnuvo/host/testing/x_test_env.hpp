#pragma once
// The display of an X test program: CTest starts one process per test, and
// each process's main() starts a session of its own with `startTestSession`
// before it makes the Qt application. Its tests skip through
// TARNUVO_REQUIRE_X where there is no display or a program is missing.
#include <gtest/gtest.h>

#include <memory>

#include "tarnuvo/host/testing/x_session.hpp"

namespace tarnuvo::host::testing {

// This process's session; null while the tests are only listed.
extern XSession* session;

// Starts this process's session with `options`, applies it to the process
// when it is ready and makes it `session`; starts nothing while the tests
// are only listed. Without a ready session Qt runs on the offscreen
// platform (and the tests skip).
std::unique_ptr<XSession> startTestSession(const XSessionOptions& options = {});

#define TARNUVO_REQUIRE_X(...)                                                                          \
  do {                                                                                                  \
    if (::tarnuvo::host::testing::session == nullptr || !::tarnuvo::host::testing::session->ready())    \
      GTEST_SKIP() << "no X display: "                                                                  \
                   << (::tarnuvo::host::testing::session ? ::tarnuvo::host::testing::session->error() : ""); \
    if (auto missing = ::tarnuvo::host::testing::missingProgram({__VA_ARGS__}))                         \
      GTEST_SKIP() << "no " << *missing;                                                                \
  } while (false)

}  // namespace tarnuvo::host::testing
