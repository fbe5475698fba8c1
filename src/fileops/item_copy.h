// One file or one symbolic link of a copy plan, copied from its planned
// source to its planned destination under the operation's cancel and pause,
// with byte progress. Whatever goes wrong with the item is settled by asking:
// an existing destination goes to the collision prompt, every other failure
// to the failure prompt, and the answers retry, replace, skip or stop.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "fileops/copy_plan.h"
#include "fileops/copy_run_state.h"
#include "fileops/file_data_copy.h"

namespace tx::fileops {

enum class ItemAnswer : std::uint8_t { Finished, Stop };

enum class CopyMode : std::uint8_t { FileData, LinkItself };

// Finished: copied or recorded as skipped. Stop: cancelled or aborted. An
// error ends the whole run with its text.
Result<ItemAnswer> copy_plan_entry(CopyRunState& state, const CopyPlanEntry& entry, CopyMode mode);

// A file entry whose data was prepared ahead: named here after the same
// checks, pause point and progress as copy_plan_entry gives a file. When the
// source is not the prepared one any more or the name cannot be given, the
// prepared file is dropped and the entry goes through copy_plan_entry. The
// caller closes the file afterwards.
Result<ItemAnswer> copy_prepared_entry(CopyRunState& state, const CopyPlanEntry& entry,
                                       PreparedFile& prepared);

}  // namespace tx::fileops
