/*
 * Decides whether a report about an operation may go out, and shifts the counts of a composite's
 * step into those of the whole. An id gets its throttle entry from the first call that names it;
 * closing the entry refuses further reports until a reopen. Closed ids also queue in order of
 * closing, which limits how many finished operations are remembered.
 */
#include "operations/progress_throttle.h"

#include <algorithm>
#include <limits>

namespace tx::operations {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Comparing with max - a avoids the wrap that a + b could suffer: for a = max - 1 and b = 5, 5
  // exceeds 1 and the result is max.
  return b > max - a ? max : a + b;
}

}  // namespace

ProgressThrottle::Entry& ProgressThrottle::Table::entry(std::string_view op_id,
                                                        OperationPhase fresh_phase) {
  // fresh_phase matters only for a missing id; an existing entry keeps its phase.
  auto found = entries.find(op_id);
  if (found == entries.end()) {
    found = entries.emplace(std::string(op_id), Entry{.last_phase = fresh_phase}).first;
  }
  return found->second;
}

bool ProgressThrottle::should_emit_progress(std::string_view op_id, OperationPhase phase,
                                            bool force) {
  // Read before the lock, so another thread may record a later time first. The difference is then
  // negative, and an unforced report is refused.
  const Clock::time_point now = clock_.read();
  auto table = table_.lock();
  Entry& entry = table->entry(op_id);
  if (entry.closed) return false;
  // After a report at 1000 ms, one at 1079 ms is refused and one at 1080 ms passes. A refusal
  // records nothing, so it does not push the next report back. Force skips the interval, but not
  // the closed check above.
  if (!force && entry.last_emit_at && now - *entry.last_emit_at < kProgressInterval) return false;
  entry.last_emit_at = now;
  entry.last_phase = phase;
  return true;
}

bool ProgressThrottle::enter_phase(std::string_view op_id, OperationPhase phase) {
  auto table = table_.lock();
  Entry& entry = table->entry(op_id);
  // A fresh entry already stands at Preparing, so entering that phase first reports nothing. A
  // passed progress report also sets last_phase and so counts as having shown the phase.
  if (entry.closed || entry.last_phase == phase) return false;
  entry.last_phase = phase;
  return true;
}

void ProgressThrottle::reopen(std::string_view op_id) {
  auto table = table_.lock();
  // Left in the queue, the old place would make a later closing of this id be forgotten too early.
  std::erase(table->closed_ids, op_id);
  table->entry(op_id) = Entry{};
}

bool ProgressThrottle::close(std::string_view op_id) {
  auto table = table_.lock();
  // An unknown id gets a closed entry too, so late reports for it are refused.
  Entry& entry = table->entry(op_id, OperationPhase::Terminal);
  if (entry.closed) return false;
  // The id goes into the list first: a failed allocation then changes nothing.
  table->closed_ids.emplace_back(op_id);
  entry.closed = true;
  entry.last_phase = OperationPhase::Terminal;
  // The 257th closed id pushes out the oldest one, which would then count as new if it were named
  // again.
  while (table->closed_ids.size() > kClosedIdLimit) {
    const auto oldest = table->entries.find(table->closed_ids.front());
    // An entry reopened by a later start is no longer closed and stays.
    if (oldest != table->entries.end() && oldest->second.closed) table->entries.erase(oldest);
    table->closed_ids.pop_front();
  }
  return true;
}

std::size_t ProgressThrottle::entry_count() const { return table_.lock()->entries.size(); }

void ProgressRebaseTable::set(std::string_view op_id, ProgressRebase rebase) {
  auto table = table_.lock();
  auto found = table->find(op_id);
  if (found == table->end()) {
    table->emplace(std::string(op_id), std::move(rebase));
  } else {
    found->second = std::move(rebase);
  }
}

void ProgressRebaseTable::clear(std::string_view op_id) {
  auto table = table_.lock();
  if (const auto found = table->find(op_id); found != table->end()) table->erase(found);
}

std::optional<std::string> ProgressRebaseTable::apply(std::string_view op_id,
                                                      ProgressCounts& counts) const {
  auto table = table_.lock();
  const auto found = table->find(op_id);
  if (found == table->end()) return std::nullopt;
  const ProgressRebase& rebase = found->second;
  // Completed counts are added to the base while totals are replaced: with a base of 10 and a
  // total of 50, 3 of 5 files become 13 of 50.
  counts.files_completed = saturating_add(counts.files_completed, rebase.files_base);
  counts.files_total = rebase.files_total;
  counts.bytes_copied = saturating_add(counts.bytes_copied, rebase.bytes_base);
  counts.bytes_total = rebase.bytes_total;
  return rebase.label;
}

}  // namespace tx::operations
