#include "operations/guarded.h"

#ifndef NDEBUG
#include <cstdio>
#include <cstdlib>

namespace tx::operations::lock_order {
namespace {

// One bit per rank this thread holds. Locks of one rank are never nested
// (a thread works on one slot at a time), so a bit is enough.
thread_local std::uint32_t held_ranks = 0;

std::uint32_t bit(LockRank rank) { return 1u << static_cast<unsigned>(rank); }

}  // namespace

void acquiring(LockRank rank) {
  // Any held rank at or above the one being taken breaks the order.
  const std::uint32_t same_or_later = ~(bit(rank) - 1);
  if ((held_ranks & same_or_later) != 0) {
    unsigned highest = 31;
    while ((held_ranks & (1u << highest)) == 0) --highest;
    std::fprintf(stderr, "operation registry lock order broken: rank %u taken while rank %u is held\n",
                 static_cast<unsigned>(rank), highest);
    std::abort();
  }
  held_ranks |= bit(rank);
}

void released(LockRank rank) { held_ranks &= ~bit(rank); }

}  // namespace tx::operations::lock_order
#endif
