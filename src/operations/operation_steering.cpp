// What the interface does to a running operation: cancel it (with its
// composite children), pause and resume it, and answer its question.
#include "operations/operation_registry.h"

namespace tx::operations {

bool OperationRegistry::cancel_operation_tree(std::string_view id) {
  std::optional<OperationControl> record;
  std::vector<std::string> children;
  {
    auto controls = controls_.lock();
    if (const OperationControl* found = controls->find(id)) record = *found;
    children = controls->children_of(id);
  }
  // An id without a record leaves its children alone.
  if (!record) return false;
  record->cancel();
  {
    auto prompts = prompts_.lock();
    if (const auto slot = prompts->find(id)) slot->answer_abort_unless_answered();
  }
  // Children share the parent's flags; the recursion reaches their slots
  // (and their children's).
  for (const std::string& child : children) cancel_operation_tree(child);
  return true;
}

bool OperationRegistry::pause_operation(std::string_view id) { return set_paused(id, true); }

bool OperationRegistry::resume_operation(std::string_view id) { return set_paused(id, false); }

// Nothing else happens: the operation's state is not looked at and no event
// is sent; a composite parent's children follow through the shared flag.
bool OperationRegistry::set_paused(std::string_view id, bool paused) {
  auto controls = controls_.lock();
  const OperationControl* record = controls->find(id);
  if (record == nullptr) return false;
  record->paused().store(paused);
  return true;
}

bool OperationRegistry::deliver_prompt_choice(std::string_view id, PromptChoice choice) {
  const std::shared_ptr<OperationPromptSlot> slot = prompts_.lock()->find(id);
  if (!slot || !slot->accepts(choice)) return false;
  if (choice == PromptChoice::Abort) cancel_operation_tree(id);
  slot->answer(choice);
  return true;
}

std::optional<std::string> OperationRegistry::read_locked_prompt_path(std::string_view id) const {
  const std::shared_ptr<OperationPromptSlot> slot = prompts_.lock()->find(id);
  if (!slot) return std::nullopt;
  if (*slot->prompt_kind.lock() != "sharing_violation") return std::nullopt;
  return *slot->locked_path.lock();
}

}  // namespace tx::operations
