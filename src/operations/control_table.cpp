/*
 * Builds operation controls over shared flag blocks and looks records up by id, by parent or by
 * the mutating flag.
 */
#include "operations/control_table.h"

#include <algorithm>

namespace tx::operations {

OperationControl::OperationControl()
    : steering_(std::make_shared<Steering>()), own_(std::make_shared<OwnFlags>()) {}

// Only the steering block is shared; the child's own flags start clear, so marking it started
// leaves the parent unmarked.
OperationControl OperationControl::child_of(const OperationControl& parent, std::string parent_id) {
  OperationControl child;
  child.parent_ = std::move(parent_id);
  child.steering_ = parent.steering_;
  return child;
}

void OperationControl::cancel() const {
  // Set before paused is cleared: a worker that finds the pause gone then also reads the cancel
  // instead of carrying on.
  steering_->cancelled.store(true);
  steering_->paused.store(false);
  steering_->stop.request_stop();
}

const OperationControl* ControlTable::find(std::string_view id) const {
  const auto found = records.find(id);
  return found == records.end() ? nullptr : &found->second;
}

std::vector<std::string> ControlTable::children_of(std::string_view id) const {
  std::vector<std::string> children;
  for (const auto& [child_id, control] : records) {
    if (control.parent() && *control.parent() == id) children.push_back(child_id);
  }
  return children;
}

bool ControlTable::any_mutating() const {
  return std::ranges::any_of(records, [](const auto& record) { return record.second.mutating().load(); });
}

}  // namespace tx::operations
