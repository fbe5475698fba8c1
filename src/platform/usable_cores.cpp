/*
 * Counts the cores in the calling thread's affinity mask, or takes the hardware count when the
 * mask cannot be read.
 */
#include "platform/usable_cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tx::platform {

unsigned usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
  // hardware_concurrency may return 0 for "unknown".
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tx::platform
