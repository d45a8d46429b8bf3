#pragma once
#include <string>

namespace tarnuvo::host::testing {

// Empty when the tests run against their own Xvfb; else why they cannot.
const std::string& x_session_skip_reason();

}  // namespace tarnuvo::host::testing
