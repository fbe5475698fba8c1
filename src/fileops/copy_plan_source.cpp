/*
 * Buffers copies of the wrapped source's entries so that peek can look beyond the next advance.
 */
#include "fileops/copy_plan_source.h"

namespace tx::fileops {

bool PlanLookahead::read_one() {
  if (ended_) return false;
  auto entry = source_.advance();
  if (!entry) {
    failure_ = std::move(entry.error());
    ended_ = true;
    return false;
  }
  if (*entry == nullptr) {
    ended_ = true;
    return false;
  }
  // Copied, because the source's entry is valid only until its next advance.
  ahead_.push_back(**entry);
  return true;
}

Result<const CopyPlanEntry*> PlanLookahead::advance() {
  if (ahead_.empty() && !read_one()) {
    if (failure_) return fail(*failure_);
    return nullptr;
  }
  current_ = std::move(ahead_.front());
  ahead_.pop_front();
  ++next_;
  return &current_;
}

const CopyPlanEntry* PlanLookahead::peek(std::size_t at) {
  if (at < next_) return nullptr;
  // With next_ at 3, index 5 is ahead_[2], so three entries must be buffered.
  while (ahead_.size() <= at - next_) {
    if (!read_one()) return nullptr;
  }
  return &ahead_[at - next_];
}

}  // namespace tx::fileops
