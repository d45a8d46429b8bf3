#pragma once
#include "pch_lib.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
