// Built into every program of a sanitized tree (TARNUVO_SANITIZE): the
// AddressSanitizer runtime's defaults; ASAN_OPTIONS at run time still
// overrides them.
//
// intercept_tls_get_addr=0: GCC 12's runtime takes each thread's blocks of
// dynamic thread-local storage (those of libraries loaded later: Qt's
// plugins, the engine library) from __tls_get_addr. It guesses that a
// block starting 16 bytes into a page follows a header of glibc 2.19 and
// reads that block's place and size from the 16 bytes before it. Since
// glibc 2.25 there is no such header: glibc takes the blocks from malloc,
// and a block that lands at that offset by chance has the allocator's own
// header there, so the leak check at exit scans a range made of those
// bytes and faults ("Tracer caught signal 11"), failing a process that ran
// well. Without the interception the blocks are plain heap blocks,
// reachable from the thread's descriptor, and the leak check still scans
// them.
__attribute__((visibility("default"), used)) const char* __asan_default_options(void) {
  return "intercept_tls_get_addr=0";
}
