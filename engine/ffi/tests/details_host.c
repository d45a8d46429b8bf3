/* A host in plain C linked against the engine library: it starts the engine
 * through the bridge, watches the details of transfers (function 42) and
 * checks the frames, and checks that the started engine serves its listener
 * (its services are installed, not left empty). Every wait is bounded.
 * Exits 0 when every check holds. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "tarnuvo/ffi/tarnuvo_ffi.h"

#define HOST_ALLOC(size) engine_buffer_alloc(size)
#define HOST_DISPATCH(id, port, data, size, len) engine_dispatch(id, port, data, size, len)
#include "host_frames.h"

static uint32_t read_u32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Starts watching `id` (length `n`) on `stream`; the call answers on `reply`. */
static void watch_details(const char* id, int32_t n, int64_t reply, int64_t stream) {
  char port_text[32];
  snprintf(port_text, sizeof port_text, "%lld", (long long)stream);
  args_t a = args_new();
  put_text_n(&a, id, n);
  put_text(&a, port_text);
  send_call(42, reply, a);
}

/* A stream item frame carrying a detail snapshot whose transfer id is `id`. */
static int is_snapshot_of(const frame_t* f, const char* id) {
  const uint32_t n = (uint32_t)strlen(id);
  return f && f->len >= 5 + (int32_t)n && f->bytes[0] == 0 && read_u32(f->bytes + 1) == n &&
         memcmp(f->bytes + 5, id, n) == 0;
}

static int is_stream_end(const frame_t* f) { return f && f->len == 1 && f->bytes[0] == 2; }

/* Connects to the engine's listener on loopback and sends bytes that are no
 * TLS handshake; 1 when the engine closes the connection within 10 s. */
static int listener_answers(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int closed = 0;
  if (connect(fd, (struct sockaddr*)&address, sizeof address) == 0) {
    static const char junk[] = "GET / HTTP/1.0\r\n\r\n";
    if (send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL) == (ssize_t)(sizeof junk - 1)) {
      struct timespec start, now;
      clock_gettime(CLOCK_MONOTONIC, &start);
      for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long spent_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent_ms >= 10000) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)(10000 - spent_ms)) <= 0) continue;
        char buffer[512];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          closed = 1;
          break;
        }
      }
    }
  }
  close(fd);
  return closed;
}

int main(void) {
  if (engine_api_content_hash() != TARNUVO_API_CONTENT_HASH) {
    fprintf(stderr, "content hash %d differs\n", engine_api_content_hash());
    return 1;
  }
  tarnuvo_host_v1 host = {NULL, host_post, host_invoke, host_release, host_warn};
  engine_bridge_install_host(&host);

  send_call(16, 1, args_new()); /* initialize_engine */
  check(wait_frame(1, 0) != NULL, "initialize_engine answers");

  char support[] = "/tmp/tarnuvo-details-support-XXXXXX";
  char receive[] = "/tmp/tarnuvo-details-receive-XXXXXX";
  if (!mkdtemp(support) || !mkdtemp(receive)) {
    fprintf(stderr, "temporary folders\n");
    return 1;
  }
  args_t config = args_new();
  put_text(&config, support);
  put_text(&config, receive);
  put_text(&config, "Details host");
  put_u8(&config, 1); /* discovery from the host: no multicast here */
  put_u8(&config, 0);
  send_call(15, 2, config);
  frame_t* f = wait_frame(2, 0);
  check(f && f->len > 9 && f->bytes[0] == 0, "initialize_dashboard_engine succeeds");
  uint16_t listener_port = 0;
  if (f && f->len > 9 && f->bytes[0] == 0) {
    /* local device id (text), display name (text), listener port (u16) */
    const uint32_t id_len = read_u32(f->bytes + 1);
    const int32_t name_at = 5 + (int32_t)id_len;
    if (name_at + 4 <= f->len) {
      const uint32_t name_len = read_u32(f->bytes + name_at);
      const int32_t port_at = name_at + 4 + (int32_t)name_len;
      if (port_at + 2 == f->len) listener_port = (uint16_t)(f->bytes[port_at] | f->bytes[port_at + 1] << 8);
    }
  } else if (f && f->len > 5) {
    fprintf(stderr, "start-up answer: %.*s\n", f->len - 5, f->bytes + 5);
  }
  check(listener_port != 0, "the start-up answer names the listener port");
  if (listener_port != 0) check(listener_answers(listener_port), "the listener closes a connection that is no TLS");

  /* A transfer the engine does not know: its default snapshot, and the
   * stream stays open for later ones. */
  watch_details("incoming-77", 11, 10, 11);
  f = wait_frame(10, 0);
  check(f && f->len == 1 && f->bytes[0] == 0, "watch_transfer_details answers 0");
  check(is_snapshot_of(wait_frame(11, 0), "incoming-77"), "an unknown transfer gets its default snapshot");
  check(wait_frame_for(11, 1, 1) == NULL, "the stream of a running watch stays open");

  /* A second watcher of the same transfer gets the same first snapshot. */
  watch_details("incoming-77", 11, 12, 13);
  check(is_snapshot_of(wait_frame(13, 0), "incoming-77"), "a second watcher gets the snapshot too");

  /* Bad ids end the stream at once, without a snapshot. */
  static const char with_nul[] = {'a', 0, 'b'};
  char long_id[130];
  memset(long_id, 'x', sizeof long_id);
  struct {
    const char* id;
    int32_t len;
    int64_t reply, stream;
    const char* what;
  } bad[] = {
      {"", 0, 20, 21, "an empty id ends the stream at once"},
      {with_nul, 3, 22, 23, "an id with a NUL byte ends the stream at once"},
      {long_id, 129, 24, 25, "an id of 129 bytes ends the stream at once"},
  };
  for (size_t i = 0; i < sizeof bad / sizeof bad[0]; i++) {
    watch_details(bad[i].id, bad[i].len, bad[i].reply, bad[i].stream);
    f = wait_frame(bad[i].reply, 0);
    check(f && f->len == 1 && f->bytes[0] == 0, "the call itself answers 0");
    check(is_stream_end(wait_frame(bad[i].stream, 0)), bad[i].what);
  }
  watch_details(long_id, 128, 26, 27);
  f = wait_frame(27, 0);
  check(f && f->bytes[0] == 0 && f->len > 128, "an id of 128 bytes is watched");

  pthread_mutex_lock(&g_lock);
  for (int i = 0; i < g_count; i++) engine_frame_free(g_frames[i].bytes);
  g_count = 0;
  pthread_mutex_unlock(&g_lock);
  if (g_failures == 0) printf("details watched through the bridge\n");
  fflush(stdout);
  fflush(stderr);
  /* The library's workers and watchers live until the process ends, as in
   * the interface process; leave without running exit handlers over them. */
  _exit(g_failures == 0 ? 0 : 1);
}
