// The copy phase of a folder synchronisation: each action names a source
// and the full path it gets. Refusals are error texts, which the
// synchronisation records against its copy phase.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "copyplan/copy_start.h"

namespace tx::copyplan {

struct SyncCopyAction {
  std::string source;
  std::string destination;  // the full path of the copy
};

// The checks of one action that need no location test: nothing, or the
// refusal text ("Source and destination are the same item: {}", the
// message of a destination refused for its source).
std::optional<std::string> refuse_sync_copy_action(const SyncCopyAction& action);

// Plans and runs actions that each passed `refuse_sync_copy_action`, with
// no location test: a synchronisation's paths come from scanning local
// folders, where "::" or "://" is part of a name. `skip_failures`: a
// "skip_all" at a failure that an earlier batch got. "No copy actions" for
// none; errors: the planning texts.
Result<fileops::CopyRunResult> run_checked_sync_copy(const CopyStart& start,
                                                     std::span<const SyncCopyAction> actions,
                                                     bool skip_existing,
                                                     records::LocalCopyConflictPolicy policy,
                                                     bool skip_failures = false);

// All of it, refusing the whole list for one action. "No copy actions" (a
// success) for none. Errors: "Sync copy received a
// non-filesystem path", "Source and destination are the same item: {}", the
// message of a destination refused for a source, and the planning texts.
Result<fileops::CopyRunResult> run_sync_copy(const CopyStart& start,
                                             std::span<const SyncCopyAction> actions,
                                             bool skip_existing,
                                             records::LocalCopyConflictPolicy policy);

}  // namespace tx::copyplan
