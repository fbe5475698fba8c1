/*
 * Hands out tokens and keeps preflight records under them until they are taken. One mutex guards
 * the map, while the token counter is atomic and needs no lock. A record is moved in by store and
 * moved out by take, so the plan inside it changes hands without being copied.
 */
#include "copyplan/copy_planning_state.h"

#include <unistd.h>

#include <fmt/format.h>

namespace tx::copyplan {

CopyPlanningState::CopyPlanningState() : CopyPlanningState(plan_root_folder()) {}

CopyPlanningState::CopyPlanningState(PlansRoot root, CopyPlanLimits limits)
    : root_(std::move(root)), limits_(limits) {}

std::string CopyPlanningState::next_token() {
  return fmt::format("tx-copy-plan-{}-{}", ::getpid(), tokens_.fetch_add(1) + 1);
}

Result<void> CopyPlanningState::store(const std::string& token, PreflightRecord record,
                                      const std::function<Result<DestinationState>()>& inspect) {
  // Declared outside the locked block so that a replaced record, with the plan it owns, is
  // destroyed only after the mutex is released.
  std::optional<PreflightRecord> replaced;
  {
    std::lock_guard lock(mutex_);
    // The callback runs with the mutex held, and std::mutex isn't recursive, so it must not call
    // back into this store.
    auto state = inspect();
    if (!state) return std::unexpected(std::move(state).error());
    record.destination_state = *state;
    if (const auto found = records_.find(token); found != records_.end()) {
      replaced = std::move(found->second);
      found->second = std::move(record);
    } else {
      records_.emplace(token, std::move(record));
    }
  }
  return {};
}

std::optional<PreflightRecord> CopyPlanningState::take(std::string_view token) {
  std::lock_guard lock(mutex_);
  const auto found = records_.find(token);
  if (found == records_.end()) return std::nullopt;
  PreflightRecord record = std::move(found->second);
  records_.erase(found);
  return record;
}

std::size_t CopyPlanningState::stored_count() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

}  // namespace tx::copyplan
