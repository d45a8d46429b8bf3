// Entry points of the engine library. Only functions defined in this
// library's own sources and marked TARNUVO_EXPORT are visible to the loader;
// the engine is linked in whole behind them.
#define TARNUVO_EXPORT extern "C" __attribute__((visibility("default")))

#include "tarnuvo/runtime/graceful_shutdown.hpp"

// Called once by the host before the process ends; returns within about 2 s.
TARNUVO_EXPORT bool tarnuvo_windows_graceful_shutdown() { return tarnuvo::runtime::request_graceful_shutdown(); }
