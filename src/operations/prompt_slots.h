// The prompt registry: one slot per registered id, through which a worker's
// question and the interface's answer pass. A slot is idle (no choices
// offered), waiting (choices offered by a raised prompt) or answered (an
// answer not yet taken by the waiter).
#pragma once

#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operations/control_table.h"
#include "operations/guarded.h"
#include "operations/operation_types.h"

namespace tx::operations {

struct OperationPromptSlot {
  Guarded<std::optional<std::vector<PromptChoice>>, LockRank::SlotChoices> offered_choices;
  Guarded<std::optional<std::string>, LockRank::SlotKind> prompt_kind;
  // The waiting prompt's source path when it asks about an item in use.
  Guarded<std::optional<std::string>, LockRank::SlotLockedPath> locked_path;
  Guarded<std::optional<PromptChoice>, LockRank::SlotChoice> choice;
  std::condition_variable_any choice_changed;

  // Whether the slot takes this answer now: an idle slot only an abort; a
  // waiting one a choice it offered, with replace only for a name collision
  // and deleting permanently only when the recycle bin cannot take the item.
  bool accepts(PromptChoice answer) const;
  // Sets the answer (replacing one not yet taken) and wakes the waiter.
  void answer(PromptChoice answer);
  // An abort, unless an answer is already there (a cancel's part).
  void answer_abort_unless_answered();
};

// The registry itself; reached only under its lock. A slot is shared with
// the worker that waits on it, so the lock is given up before a slot's own.
struct PromptSlots {
  TextMap<std::shared_ptr<OperationPromptSlot>> slots;

  std::shared_ptr<OperationPromptSlot> find(std::string_view id) const;
};

}  // namespace tx::operations
