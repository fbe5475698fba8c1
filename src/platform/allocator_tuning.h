// How the C library's allocator holds memory, set once at the very start of
// each executable.
#pragma once

namespace tx::platform {

// Blocks up to 32 MiB come from the heaps rather than mappings of their own,
// and a heap gives its free top back to the system once it passes 64 MiB.
// These are the values the allocator reaches by itself after the first large
// block is freed; fixed from the start they spare two costs the defaults
// carry on a many-threaded process: a copy or decode buffer mapped, faulted
// in and unmapped again on every use, and the release of a few pages, with a
// cross-processor TLB flush each, on nearly every free once a heap's top
// passes 128 KiB — freeing a thousand queued requests took 8 ms that way.
void tune_memory_allocator();

}  // namespace tx::platform
