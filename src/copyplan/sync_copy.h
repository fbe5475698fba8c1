// The copy phase of a folder synchronisation: each action names a source
// and the full path it gets. Refusals are error texts, which the
// synchronisation records against its copy phase.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "copyplan/copy_start.h"

namespace tx::copyplan {

struct SyncCopyAction {
  std::string source;
  std::string destination;  // the full path of the copy
};

// "No copy actions" (a success) for none. Errors: "Sync copy received a
// non-filesystem path", "Source and destination are the same item: {}", the
// message of a destination refused for a source, and the planning texts.
Result<fileops::CopyRunResult> run_sync_copy(const CopyStart& start,
                                             std::span<const SyncCopyAction> actions,
                                             bool skip_existing,
                                             records::LocalCopyConflictPolicy policy);

}  // namespace tx::copyplan
