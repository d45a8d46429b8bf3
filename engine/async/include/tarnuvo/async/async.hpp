#pragma once
// The whole asynchronous runtime toolkit.
#include "tarnuvo/async/channel.hpp"
#include "tarnuvo/async/error.hpp"
#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/async/thread_name.hpp"
#include "tarnuvo/async/timer.hpp"
