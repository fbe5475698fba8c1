/*
 * Reads both descriptor limits and writes them back with the soft one raised, which needs no
 * privilege.
 */
#include "http/descriptor_limit.h"

#include <sys/resource.h>

namespace tx::http {

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tx::http
