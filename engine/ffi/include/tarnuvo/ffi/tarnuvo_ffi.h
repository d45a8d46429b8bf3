/* The engine library's entry points as a host (the interface process, or a
 * test host) sees them after loading the library. Plain C so that any host
 * can include it. */
#ifndef TARNUVO_FFI_H
#define TARNUVO_FFI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The value `engine_api_content_hash` answers; a host built from another
 * definition of the engine interface holds another value and stops. */
#define TARNUVO_API_CONTENT_HASH 587963505

/* What the host lends the engine. Every function may be called from any
 * engine thread and must not block nor call back into the engine. */
typedef struct tarnuvo_host_v1 {
  void* ctx;
  /* Delivers one frame to a port. 1: accepted, the host owns the frame and
   * frees it with engine_frame_free; 0: refused (port closed), the engine
   * frees it. */
  int32_t (*post_frame)(void* ctx, int64_t port, uint8_t* frame, int32_t len);
  /* Asks the host to run the UI function behind `handle` with the encoded
   * arguments (valid only during the call); its answer comes back through
   * engine_deliver_callback_output with the same call id. 1: accepted. */
  int32_t (*invoke_callback)(void* ctx, uint64_t handle, int32_t call_id, const uint8_t* args, int32_t len);
  /* The engine no longer holds the UI function behind `handle`. */
  void (*release_callback)(void* ctx, uint64_t handle);
  /* A warning of the bridge (a refused post, a late callback answer). */
  void (*log_warning)(void* ctx, const char* text);
} tarnuvo_host_v1;

void engine_bridge_install_host(const tarnuvo_host_v1* host);
int32_t engine_api_content_hash(void);
void engine_dispatch(int32_t function_id, int64_t reply_port, uint8_t* buffer, int32_t buffer_size,
                     int32_t data_length);
void engine_deliver_callback_output(int32_t call_id, uint8_t* buffer, int32_t buffer_size, int32_t data_length);
void engine_dispatch_sync(void);

/* Argument and answer buffers belong to the library's allocator. */
uint8_t* engine_buffer_alloc(int32_t size);
uint8_t* engine_buffer_grow(uint8_t* buffer, int32_t new_size);
void engine_buffer_free(uint8_t* buffer);
void engine_frame_free(uint8_t* frame);

#ifdef __cplusplus
}
#endif

#endif
