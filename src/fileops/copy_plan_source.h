// Where a copy run takes its plan from: one entry at a time, in plan order,
// so that a plan kept in a file runs in bounded memory. The planner's reader
// of plan files is one such source; a plan held in memory is another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "base/error.h"
#include "fileops/copy_plan.h"

namespace tx::fileops {

class CopyPlanSource {
 public:
  virtual ~CopyPlanSource() = default;
  // The next entry, null at the end of the plan, or the error that ends the
  // run. The entry stays valid until the next call.
  virtual Result<const CopyPlanEntry*> advance() = 0;
};

// The totals the run reports as progress totals.
struct CopyPlanTotals {
  std::uint64_t total_bytes = 0;
  std::uint64_t item_count = 0;
};

class InMemoryPlanSource final : public CopyPlanSource {
 public:
  explicit InMemoryPlanSource(const std::vector<CopyPlanEntry>& entries) : entries_(entries) {}
  Result<const CopyPlanEntry*> advance() override {
    if (next_ == entries_.size()) return nullptr;
    return &entries_[next_++];
  }

 private:
  const std::vector<CopyPlanEntry>& entries_;
  std::size_t next_ = 0;
};

// A source read ahead of the run, for work that starts on later entries
// while the run settles the current one. Keeps only the entries between the
// run's position and the furthest one looked at; a plan that fails to read
// ahead fails the run only when the run itself reaches that point.
class PlanLookahead final : public CopyPlanSource {
 public:
  explicit PlanLookahead(CopyPlanSource& source) : source_(source) {}
  Result<const CopyPlanEntry*> advance() override;
  // The index in plan order of the entry the last advance gave.
  std::size_t position() const { return next_ - 1; }
  // The entry at index `at`, not before the run's next one; null past the
  // end of the plan or when it cannot be read. Valid until the run passes it.
  const CopyPlanEntry* peek(std::size_t at);

 private:
  bool read_one();

  CopyPlanSource& source_;
  std::deque<CopyPlanEntry> ahead_;  // entries next_, next_ + 1, ...
  CopyPlanEntry current_;
  std::size_t next_ = 0;
  bool ended_ = false;
  std::optional<Error> failure_;
};

}  // namespace tx::fileops
