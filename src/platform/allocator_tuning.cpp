#include "platform/allocator_tuning.h"

#if TX_WITH_JEMALLOC
// jemalloc reads this at its start (the environment's MALLOC_CONF still
// overrides it).
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "percpu_arena:percpu,thp:always";
}
#endif

namespace tx::platform {

void tune_memory_allocator() {}

}  // namespace tx::platform
