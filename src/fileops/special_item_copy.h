// The copy run's items that its per-item copy does not take (FIFOs, sockets
// and device files, items that could not be inspected or listed when the
// copy was planned): each is handed whole to the item runner's "copy"
// (shell_file_operation.h), which never replaces an existing name, and the
// copy is checked to be the same kind of object as its source. An item
// already at the destination is settled by the conflict policy first:
// "replace_all" asks (skip or stop), since such an item is never replaced
// without asking; "merge" keeps it.
#pragma once

#include "base/error.h"
#include "fileops/copy_plan.h"
#include "fileops/copy_run_state.h"
#include "fileops/item_copy.h"

namespace tx::fileops {

// Finished: copied or recorded as skipped. Stop: cancelled or aborted. An
// error ends the whole run with its text.
Result<ItemAnswer> copy_special_entry(CopyRunState& state, const CopyPlanEntry& entry);

}  // namespace tx::fileops
