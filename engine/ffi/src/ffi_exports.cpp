// Entry points of the engine library. Only functions defined in this
// library's own sources and marked TARNUVO_EXPORT are visible to the loader;
// the engine core is linked in whole behind them.
#define TARNUVO_EXPORT extern "C" __attribute__((visibility("default")))

#include "tarnuvo/ffi/engine_state.hpp"
