#include <gtest/gtest.h>

#include "platform/allocator_tuning.h"

namespace tx::platform {
namespace {

// Memory a burst frees must go back to the system without waiting for some
// later allocation: the purging thread runs and the decay is short.
TEST(AllocatorSettings, FreedMemoryIsPurgedInTheBackground) {
  tune_memory_allocator();
  const auto settings = allocator_settings();
  if (!settings) GTEST_SKIP() << "the process allocator is not jemalloc in this build";
  EXPECT_TRUE(settings->background_purge);
  EXPECT_GE(settings->dirty_decay_ms, 0);
  EXPECT_LE(settings->dirty_decay_ms, 1'000);
  EXPECT_GE(settings->muzzy_decay_ms, 0);
  EXPECT_LE(settings->muzzy_decay_ms, 1'000);
}

}  // namespace
}  // namespace tx::platform
