#include "platform/allocator_tuning.h"

#include <malloc.h>

namespace tx::platform {

void tune_memory_allocator() {
  constexpr int kLargestHeapBlock = 32 << 20;
  constexpr int kFreeTopKept = 64 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  ::mallopt(M_TRIM_THRESHOLD, kFreeTopKept);
}

}  // namespace tx::platform
