/* Loads the engine library the way the interface does (content hash, host
 * functions, initialize_engine, initialize_dashboard_engine in temporary
 * folders) and drives one call of each answer family. Exits 0 when every
 * answer has the expected shape. Usage: tarnuvo_ffi_c_host <library>. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tarnuvo/ffi/tarnuvo_ffi.h"

static void (*p_frame_free)(uint8_t*);
static void (*p_dispatch)(int32_t, int64_t, uint8_t*, int32_t, int32_t);
static uint8_t* (*p_alloc)(int32_t);

/* Here the shared helpers go through pointers that main fills with dlsym, so both must be set
   before the first send_call. */
#define HOST_ALLOC(size) p_alloc(size)
#define HOST_DISPATCH(id, port, data, size, len) p_dispatch(id, port, data, size, len)
#include "host_frames.h"

/* Host threads calling at once while the engine runs. Caller c answers on
 * ports 1000 + 100 c + i; a stream the call opens is on that port + 50. */
#define CALLERS 4
/* Keep this a multiple of 6, because main expects exactly one sixth of the calls to be of each
   kind, and at most 50, so that answer ports stay clear of stream ports. */
#define CALLS_PER_CALLER 12
/* Caller 2, call 3 answers on port 1203, and its stream runs on 1253. */
static int64_t caller_port(int caller, int call) { return 1000 + 100 * caller + call; }

/* Sends without waiting for answers, so calls from the threads overlap in the engine; main checks
   the frames after the joins. */
static void* caller_main(void* arg) {
  const int caller = *(const int*)arg;
  for (int i = 0; i < CALLS_PER_CALLER; i++) {
    const int64_t port = caller_port(caller, i);
    char stream[32];
    /* The stream port travels as decimal text, unlike the answer port, which is passed as a
       number. */
    snprintf(stream, sizeof stream, "%lld", (long long)(port + 50));
    args_t a = args_new();
    switch (i % 6) {
      case 0: send_call(11, port, a); break; /* engine_version */
      case 1: send_call(7, port, a); break;  /* dashboard_snapshot */
      case 2:
        put_text(&a, "concurrent");
        send_call(19, port, a); /* record_receive_diagnostic */
        break;
      case 3:
        put_text(&a, "hello");
        put_text(&a, stream);
        send_call(12, port, a); /* execute_engine_command */
        break;
      case 4:
        put_text(&a, stream);
        send_call(39, port, a); /* watch_dashboard */
        break;
      default: send_call(6, port, a); break; /* dashboard_relay_snapshot_default */
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  /* RTLD_NOW makes an unresolved function fail here, with a message from dlerror, instead of in
     the middle of a later call. */
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  int32_t (*hash)(void) = (int32_t(*)(void))dlsym(library, "engine_api_content_hash");
  void (*install)(const tarnuvo_host_v1*) = (void (*)(const tarnuvo_host_v1*))dlsym(library, "engine_bridge_install_host");
  p_dispatch = (void (*)(int32_t, int64_t, uint8_t*, int32_t, int32_t))dlsym(library, "engine_dispatch");
  p_alloc = (uint8_t * (*)(int32_t)) dlsym(library, "engine_buffer_alloc");
  p_frame_free = (void (*)(uint8_t*))dlsym(library, "engine_frame_free");
  _Bool (*shutdown)(void) = (_Bool(*)(void))dlsym(library, "tarnuvo_windows_graceful_shutdown");
  /* The last two entry points are only tested for presence; main keeps no pointer to them. */
  if (!hash || !install || !p_dispatch || !p_alloc || !p_frame_free || !shutdown ||
      !dlsym(library, "engine_deliver_callback_output") || !dlsym(library, "engine_dispatch_sync")) {
    fprintf(stderr, "missing entry point\n");
    return 1;
  }
  /* A library built for another interface could read the arguments differently, so stop before any
     call is sent. */
  if (hash() != TARNUVO_API_CONTENT_HASH) {
    fprintf(stderr, "content hash %d differs\n", hash());
    return 1;
  }
  tarnuvo_host_v1 host = {NULL, host_post, host_invoke, host_release, host_warn};
  install(&host);

  /* Arguments are the function number, the port for the answer and the encoded parameters. */
  send_call(16, 1, args_new()); /* initialize_engine: nothing */
  /* The second argument counts the frames on that port from 0. */
  frame_t* f = wait_frame(1, 0);
  check(f && f->len == 1 && f->bytes[0] == 0, "initialize_engine answers 0");

  /* mkdtemp writes the final name over the X's, so these must be writable arrays, not pointers to
     literals. */
  char support[] = "/tmp/tarnuvo-host-support-XXXXXX";
  char receive[] = "/tmp/tarnuvo-host-receive-XXXXXX";
  check(mkdtemp(support) != NULL && mkdtemp(receive) != NULL, "temporary folders");
  args_t config = args_new();
  put_text(&config, support);
  put_text(&config, receive);
  put_text(&config, "C host");
  put_u8(&config, 0);
  put_u8(&config, 0);
  send_call(15, 2, config); /* text error family */
  f = wait_frame(2, 0);
  check(f && f->len > 1 && f->bytes[0] == 0, "initialize_dashboard_engine succeeds");
  /* The text follows a status byte and a four-byte length; the precision keeps the print inside
     the frame. */
  if (f && f->bytes[0] != 0 && f->len > 5) fprintf(stderr, "start-up answer: %.*s\n", f->len - 5, f->bytes + 5);

  send_call(11, 3, args_new()); /* value */
  f = wait_frame(3, 0);
  /* 10 bytes: status 1, length 4 and the five characters of the version, so a new version string
     changes this check. */
  check(f && f->len == 10 && f->bytes[0] == 0 && memcmp(f->bytes + 5, "0.1.0", 5) == 0, "engine_version");

  send_call(6, 4, args_new());
  f = wait_frame(4, 0);
  check(f && f->len == 22, "relay default is 22 bytes");

  send_call(7, 5, args_new());
  f = wait_frame(5, 0);
  check(f && f->len > 80 && f->bytes[0] == 0, "dashboard_snapshot after start-up");

  args_t diag = args_new();
  put_text(&diag, "host-check");
  send_call(19, 6, diag); /* nothing */
  f = wait_frame(6, 0);
  check(f && f->len == 1 && f->bytes[0] == 0, "record_receive_diagnostic");

  args_t file = args_new();
  put_i32(&file, 3);
  send_call(23, 7, file);
  f = wait_frame(7, 0);
  /* This call is meant to fail: status 1 marks an error frame, which the other calls here don't
     produce. */
  check(f && f->bytes[0] == 1, "register_native_file answers an error frame");

  args_t command = args_new();
  put_text(&command, "hello");
  /* The call answers on port 8, while its stream frames arrive on port 9. */
  put_text(&command, "9");
  send_call(12, 8, command); /* stream */
  f = wait_frame(8, 0);
  check(f && f->len == 1 && f->bytes[0] == 0, "execute_engine_command answers 0");
  check(wait_frame(9, 0) && wait_frame(9, 1) && wait_frame(9, 2) && wait_frame(9, 2)->bytes[0] == 2,
        "command stream: two events and the end");

  args_t watch = args_new();
  /* The sign is deliberate input: the frame must still arrive on port 10. */
  put_text(&watch, "+10");
  send_call(39, 11, watch);
  f = wait_frame(10, 0);
  check(f && f->bytes[0] == 0 && f->len > 80, "watch_dashboard sends the current snapshot");

  args_t lend = args_new();
  uint8_t handles[16] = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  put_bytes(&lend, handles, 16);
  send_call(40, 12, lend); /* callback registration */
  f = wait_frame(12, 0);
  check(f && f->len == 1 && f->bytes[0] == 0, "watch_directory_files");

  send_call(20, 13, args_new()); /* command result family */
  f = wait_frame(13, 0);
  check(f && f->bytes[0] == 0 && f->len > 1, "refresh_dashboard answers its command result");

  args_t surplus = args_new();
  put_u8(&surplus, 1);
  send_call(11, 14, surplus);
  f = wait_frame(14, 0);
  /* engine_version takes no parameters, so a single leftover byte must give status 3, distinct
     from the error status 1. */
  check(f && f->bytes[0] == 3, "a surplus byte is refused");

  pthread_t callers[CALLERS];
  int indexes[CALLERS];
  for (int c = 0; c < CALLERS; c++) {
    /* Each thread gets its own slot, which lives until the join; a pointer to c would see the loop
       change it. */
    indexes[c] = c;
    check(pthread_create(&callers[c], NULL, caller_main, &indexes[c]) == 0, "caller thread");
  }
  /* Joining proves only that the calls were sent; answers may still be on their way, hence the
     waits below. */
  for (int c = 0; c < CALLERS; c++) pthread_join(callers[c], NULL);
  int answered = 0, streams_ended = 0, watched = 0;
  for (int c = 0; c < CALLERS; c++) {
    for (int i = 0; i < CALLS_PER_CALLER; i++) {
      const int64_t port = caller_port(c, i);
      f = wait_frame(port, 0);
      answered += f && f->bytes[0] == 0;
      if (i % 6 == 3) {
        /* Waiting for the third frame first means the count of 3 also rules out any extra frame
           that has arrived by then. */
        frame_t* end = wait_frame(port + 50, 2);
        streams_ended += end && end->len == 1 && end->bytes[0] == 2 && count_frames(port + 50) == 3;
      } else if (i % 6 == 4) {
        frame_t* first = wait_frame(port + 50, 0);
        watched += first && first->bytes[0] == 0 && first->len > 80;
      }
    }
  }
  check(answered == CALLERS * CALLS_PER_CALLER, "every call from the host threads answers success");
  /* 4 callers with 12 calls each make 48 calls, so 8 streams and 8 watchers. */
  check(streams_ended == CALLERS * CALLS_PER_CALLER / 6, "every command stream: two events and the end");
  check(watched == CALLERS * CALLS_PER_CALLER / 6, "every watcher gets the current snapshot");
  int single = 1;
  for (int c = 0; c < CALLERS; c++) {
    /* A second answer on a port would make the count 2 and clear the flag for good. */
    for (int i = 0; i < CALLS_PER_CALLER; i++) single &= count_frames(caller_port(c, i)) == 1;
  }
  check(single, "one answer per call");

  check(shutdown(), "graceful shutdown");
  /* Watchers may still post frames, so freeing and resetting the count happen under one lock. The
     frames go back through the library's own free function. */
  pthread_mutex_lock(&g_lock);
  for (int i = 0; i < g_count; i++) p_frame_free(g_frames[i].bytes);
  g_count = 0;
  pthread_mutex_unlock(&g_lock);
  if (g_failures == 0) printf("all families answered\n");
  /* _exit does not flush stdio buffers, so without these calls redirected output could be lost. */
  fflush(stdout);
  fflush(stderr);
  /* The library's workers and watchers live until the process ends, as in
   * the interface process; leave without running exit handlers over them. */
  _exit(g_failures == 0 ? 0 : 1);
}
