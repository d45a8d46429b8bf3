/* A stand-in engine library: counts calls of its graceful shutdown. */
#include <stdbool.h>

static int shutdown_calls;

__attribute__((visibility("default"))) bool tarnuvo_windows_graceful_shutdown(void) {
  ++shutdown_calls;
  return true;
}

__attribute__((visibility("default"))) int counting_engine_shutdown_calls(void) { return shutdown_calls; }
