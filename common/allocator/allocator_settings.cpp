// The allocator settings of the programs that run the engine (the main
// program and the test engine host), read by jemalloc when it starts.
//
// The engine's long-lived threads (its workers and blocking pool) free what
// a transfer allocated; jemalloc keeps freed pages only for a short while
// and a thread of its own gives them back while the process is idle, so a
// receiver falls back near its idle size within seconds of its transfers.
// Four arenas for all threads: one per thread spreads the freed memory of
// the pools over many arenas, each with pages of its own to keep.
// Each thread's own cache keeps objects of up to 4 KiB only: a thread keeps
// its cache while it waits for work, and the caches of larger objects left
// a receiver several MiB over its idle size after a run of folder transfers.
extern "C" {
// NOLINTNEXTLINE: the name and type jemalloc looks for.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,narenas:4,tcache_max:4096";
}
