#include "platform/allocator_tuning.h"

#include <sys/types.h>

#if TX_WITH_JEMALLOC
#include <jemalloc/jemalloc.h>

// jemalloc reads this at its start (the environment's MALLOC_CONF still
// overrides it). A background thread purges: without it pages are only
// given back when some later allocation happens to pass by, so a burst (a
// listing page of 10,000 rows, a large control answer) stayed resident
// after the share stopped. Dirty pages go back after a second, lazily freed
// ones at once.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "percpu_arena:percpu,thp:always,background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}

namespace {

template <typename Value>
std::optional<Value> read_allocator_value(const char* name) {
  Value value{};
  std::size_t size = sizeof value;
  if (mallctl(name, &value, &size, nullptr, 0) != 0) return std::nullopt;
  return value;
}

}  // namespace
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

std::optional<AllocatorSettings> allocator_settings() {
#if TX_WITH_JEMALLOC
  const auto background = read_allocator_value<bool>("background_thread");
  const auto dirty = read_allocator_value<ssize_t>("arenas.dirty_decay_ms");
  const auto muzzy = read_allocator_value<ssize_t>("arenas.muzzy_decay_ms");
  if (!background || !dirty || !muzzy) return std::nullopt;
  return AllocatorSettings{*background, *dirty, *muzzy};
#else
  return std::nullopt;
#endif
}

}  // namespace tx::platform
