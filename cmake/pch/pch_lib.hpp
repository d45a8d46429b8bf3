#pragma once
// Standard headers nearly every translation unit includes.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>
// The build tree's values for test and benchmark programs (paths of their
// data and helper programs).
#include "../../common/test_support/include/tarnuvo/testing/build_values.h"
