// The settings of the server's allocator (jemalloc, linked where it is installed): few arenas,
// and freed pages handed back to the system within a second by a thread of its own, so that a
// burst of large pages does not leave the process holding their memory.
extern "C" {
__attribute__((used, visibility("default"))) const char* malloc_conf =
    "narenas:8,dirty_decay_ms:1000,muzzy_decay_ms:0,background_thread:true";
}
