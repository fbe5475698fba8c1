// The process-wide state of copy planning: the preflight store (the plans
// the interface reviewed, each under its token until a copy takes it), the
// token counter, the plan-session counter and the plans root every scan of
// this process spills to.
//
// Lock order: the store's own lock only; no other lock is taken while it is
// held. A record leaves the store under the lock and is dropped after it is
// released, so deleting a spilled plan's session never holds the store.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "copyplan/copy_plan_file_plan.h"
#include "copyplan/copy_plan_scan.h"
#include "copyplan/copy_validation.h"
#include "copyplan/plan_session.h"
#include "copyplan/plans_root.h"
#include "operations/control_table.h"

namespace tx::copyplan {

// One reviewed copy: what was asked for, the destination as it was, the
// preflight's control (whose cancel flag a later start reads) and the plan,
// which the record owns.
struct PreflightRecord {
  DestinationState destination_state;
  std::vector<std::string> sources;
  std::string destination;
  operations::OperationControl control;
  std::optional<std::string> copy_as_name;
  LocalCopyPlan plan;
};

class CopyPlanningState {
 public:
  // The plans root of this user (plan_root_folder), or one a test gives.
  CopyPlanningState();
  explicit CopyPlanningState(PlansRoot root, CopyPlanLimits limits = {});
  CopyPlanningState(const CopyPlanningState&) = delete;
  CopyPlanningState& operator=(const CopyPlanningState&) = delete;

  PlanningPlace planning_place() { return {root_, sessions_, limits_}; }

  // "tx-copy-plan-{pid}-{n}", n counting from 1.
  std::string next_token();

  // Runs `inspect` under the store's lock and, when it gives a destination
  // state, stores the record under the token with it, dropping the record
  // that held the token before (outside the lock). The inspection's error
  // is passed on and the record dropped.
  Result<void> store(const std::string& token, PreflightRecord record,
                     const std::function<Result<DestinationState>()>& inspect);
  // Takes the token's record out of the store; none for an unknown token.
  std::optional<PreflightRecord> take(std::string_view token);
  // Drops the token's record, if there is one.
  void remove(std::string_view token) { take(token); }
  std::size_t stored_count() const;

 private:
  PlansRoot root_;
  CopyPlanLimits limits_;
  PlanSessionCounter sessions_;
  std::atomic<std::uint64_t> tokens_{0};
  mutable std::mutex mutex_;
  std::map<std::string, PreflightRecord, std::less<>> records_;
};

}  // namespace tx::copyplan
