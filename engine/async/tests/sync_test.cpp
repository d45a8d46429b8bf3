#include "test_runtime.hpp"
