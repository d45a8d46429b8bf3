/* What the C test hosts share: the frames the library posts, kept in order
 * under one lock and waited for with a bound, the host functions that do
 * nothing, and call arguments built in a library buffer. A host defines
 * HOST_ALLOC(size) and HOST_DISPATCH(id, port, data, size, len) before it
 * includes this file. */
#ifndef TARNUVO_FFI_TESTS_HOST_FRAMES_H
#define TARNUVO_FFI_TESTS_HOST_FRAMES_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define MAX_FRAMES 1024
#define WAIT_SECONDS 30

typedef struct {
  int64_t port;
  uint8_t* bytes;
  int32_t len;
} frame_t;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static frame_t g_frames[MAX_FRAMES];
static int g_count = 0;
static int g_failures = 0;

static inline int32_t host_post(void* ctx, int64_t port, uint8_t* frame, int32_t len) {
  (void)ctx;
  pthread_mutex_lock(&g_lock);
  if (g_count == MAX_FRAMES) {
    pthread_mutex_unlock(&g_lock);
    return 0;
  }
  g_frames[g_count].port = port;
  g_frames[g_count].bytes = frame;
  g_frames[g_count].len = len;
  g_count++;
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_lock);
  return 1;
}

static inline int32_t host_invoke(void* ctx, uint64_t handle, int32_t call_id, const uint8_t* args, int32_t len) {
  (void)ctx, (void)handle, (void)call_id, (void)args, (void)len;
  return 0;
}
static inline void host_release(void* ctx, uint64_t handle) { (void)ctx, (void)handle; }
static inline void host_warn(void* ctx, const char* text) {
  (void)ctx;
  fprintf(stderr, "warning: %s\n", text);
}

/* The n-th frame of `port` (0-based), waiting up to `seconds`; NULL when none. */
static inline frame_t* wait_frame_for(int64_t port, int n, int seconds) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += seconds;
  pthread_mutex_lock(&g_lock);
  for (;;) {
    int seen = 0;
    for (int i = 0; i < g_count; i++) {
      if (g_frames[i].port == port && seen++ == n) {
        pthread_mutex_unlock(&g_lock);
        return &g_frames[i];
      }
    }
    if (pthread_cond_timedwait(&g_changed, &g_lock, &deadline) != 0) break;
  }
  pthread_mutex_unlock(&g_lock);
  return NULL;
}
static inline frame_t* wait_frame(int64_t port, int n) { return wait_frame_for(port, n, WAIT_SECONDS); }

/* How many frames `port` has now, without waiting. */
static inline int count_frames(int64_t port) {
  int n = 0;
  pthread_mutex_lock(&g_lock);
  for (int i = 0; i < g_count; i++) n += g_frames[i].port == port;
  pthread_mutex_unlock(&g_lock);
  return n;
}

static inline void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    g_failures++;
  }
}

/* Arguments are built in a library buffer. */
typedef struct {
  uint8_t* data;
  int32_t len;
  int32_t size;
} args_t;

static inline args_t args_new(void) {
  args_t a = {HOST_ALLOC(256), 0, 256};
  return a;
}
static inline void put_bytes(args_t* a, const void* bytes, int32_t n) {
  memcpy(a->data + a->len, bytes, (size_t)n);
  a->len += n;
}
static inline void put_i32(args_t* a, int32_t v) {
  uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  put_bytes(a, b, 4);
}
static inline void put_text_n(args_t* a, const char* text, int32_t n) {
  put_i32(a, n);
  put_bytes(a, text, n);
}
static inline void put_text(args_t* a, const char* text) { put_text_n(a, text, (int32_t)strlen(text)); }
static inline void put_u8(args_t* a, uint8_t v) { put_bytes(a, &v, 1); }
static inline void send_call(int32_t id, int64_t port, args_t a) { HOST_DISPATCH(id, port, a.data, a.size, a.len); }

#endif
