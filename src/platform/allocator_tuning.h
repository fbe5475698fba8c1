// How the process allocator holds memory.
#pragma once

#include <sys/types.h>

#include <optional>

namespace tx::platform {

// Release builds allocate with jemalloc, one arena per processor and heap
// memory in transparent huge pages; the sanitizer builds keep the
// sanitizers' own allocator. The process is many-threaded and most of its
// work is short calls that allocate as they go: with the C library's
// allocator every thread grew a heap of its own, a 4 KiB page at a time, and
// on a virtual machine the first touch of a page costs 10 to 15 µs — queueing
// and claiming a thousand operations touched some 1,900 fresh pages. A
// huge page is one fault where there were 512, and arenas per processor
// share their pages among all the threads that run on it (the run 96 →
// 75 ms). The cost is resident memory that grows in 2 MiB steps (the headless
// host idle 11 → 21–29 MiB). A background thread of the allocator hands
// freed pages back to the system within about a second, whichever
// subsystem freed them (a share's burst of large answers, 227 → 100 MiB).
//
// The settings are read when the allocator starts, before main; calling this
// first in each main links them in.
void tune_memory_allocator();

// Hands the pages of memory freed lately back to the system at once. After
// a large structure goes (an archive's whole directory, hundreds of MB) the
// allocator would otherwise keep its pages for seconds, or as huge pages
// for good. It costs a walk over every arena: call it after such a free, not
// on a hot path. The sanitizers' allocator is left to itself.
void release_freed_memory();

// The purging settings in force, as the allocator reports them.
struct AllocatorSettings {
  bool background_purge = false;
  ssize_t dirty_decay_ms = -1;  // -1: never
  ssize_t muzzy_decay_ms = -1;
};
// None where the process allocator is not jemalloc (the sanitizer builds).
std::optional<AllocatorSettings> allocator_settings();

}  // namespace tx::platform
