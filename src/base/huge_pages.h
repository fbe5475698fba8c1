// Filling a reply of tens of megabytes touches thousands of fresh pages, and
// each first touch is a fault that costs more than writing the page; huge
// pages (where the system grants them on request) make that 512 times fewer.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace tx {

inline void ask_for_huge_pages(char* begin, std::size_t length) {
  constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
  if (length < 2 * kHugePage) return;
  const auto first = (reinterpret_cast<std::uintptr_t>(begin) + kHugePage - 1) & ~(kHugePage - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(begin) + length) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace tx
