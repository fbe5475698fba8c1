#include "platform/allocator_tuning.h"

#if TX_WITH_JEMALLOC
#include <jemalloc/jemalloc.h>

// jemalloc reads this at its start (the environment's MALLOC_CONF still
// overrides it).
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "percpu_arena:percpu,thp:always";
}
#endif

namespace tx::platform {

void tune_memory_allocator() {}

void release_freed_memory() {
#if TX_WITH_JEMALLOC
#define TX_ARENAS_ALL_TEXT(all) #all
#define TX_ARENAS_ALL(all) TX_ARENAS_ALL_TEXT(all)
  // Dirty pages of every arena, not only this thread's: the freeing thread
  // ran on whichever processor the directory's pages were touched from.
  (void)mallctl("arena." TX_ARENAS_ALL(MALLCTL_ARENAS_ALL) ".purge", nullptr, nullptr, nullptr, 0);
#undef TX_ARENAS_ALL
#undef TX_ARENAS_ALL_TEXT
#endif
}

}  // namespace tx::platform
