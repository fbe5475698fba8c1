/*
 * Checks an answer against the prompt that a slot holds, stores it and wakes the waiter. A plain
 * answer overwrites one not yet taken, while a cancel's abort gives way to it.
 */
#include "operations/prompt_slots.h"

#include <algorithm>

namespace tx::operations {

bool OperationPromptSlot::accepts(PromptChoice answer) const {
  // Both held together, in their order, so the choices and the kind belong
  // to one prompt.
  auto offered = offered_choices.lock();
  auto kind = prompt_kind.lock();
  if (!*offered) return answer == PromptChoice::Abort;
  // Being offered is necessary but not sufficient: the kind must also fit for the replacing and
  // deleting choices below.
  if (std::ranges::find(**offered, answer) == (*offered)->end()) return false;
  switch (answer) {
    case PromptChoice::Replace:
    case PromptChoice::ReplaceAll:
      return *kind == "destination_exists";
    case PromptChoice::DeletePermanently:
      return *kind == "recycle_unavailable" || *kind == "recycle_capacity";
    default:
      return true;
  }
}

void OperationPromptSlot::answer(PromptChoice answer) {
  auto held = choice.lock();
  *held = answer;
  choice_changed.notify_all();
}

void OperationPromptSlot::answer_abort_unless_answered() {
  auto held = choice.lock();
  if (*held) return;
  *held = PromptChoice::Abort;
  choice_changed.notify_all();
}

std::shared_ptr<OperationPromptSlot> PromptSlots::find(std::string_view id) const {
  const auto found = slots.find(id);
  // The returned pointer shares ownership, so the slot outlives the registry lock and even its
  // removal from the table.
  return found == slots.end() ? nullptr : found->second;
}

}  // namespace tx::operations
