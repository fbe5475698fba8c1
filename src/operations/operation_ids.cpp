/*
 * Turns a prefix and a millisecond reading into an id whose number strictly rises, even under
 * concurrent calls.
 */
#include "operations/operation_ids.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace tx::operations {

std::string OperationIdMaker::make(std::string_view prefix) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return make(prefix, ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
}

std::string OperationIdMaker::make(std::string_view prefix, std::uint64_t now_ms) {
  std::uint64_t last = last_.load();
  std::uint64_t next = 0;
  // A failed exchange reloads last, so next is recomputed: last 1000 and now 1000 give 1001.
  do {
    next = std::max(now_ms, last + 1);
  } while (!last_.compare_exchange_weak(last, next));
  return fmt::format("{}{}", prefix, next);
}

}  // namespace tx::operations
