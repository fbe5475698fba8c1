// The copy phase of a folder synchronisation: each action names a source
// and the full path it gets. Refusals are error texts, which the
// synchronisation records against its copy phase.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "copyplan/copy_start.h"
#include "fileops/copy_plan.h"

namespace tx::copyplan {

struct SyncCopyAction {
  std::string source;
  std::string destination;  // the full path of the copy
  // The source as the action's checks saw it (`check_sync_copy_action`),
  // a file or a link: the plan takes it as the source's snapshot instead of
  // looking again. Absent: the plan looks itself.
  std::optional<fileops::SourceSnapshot> checked_source;
};

// The checks of one action that need no location test: nothing, or the
// refusal text ("Source and destination are the same item: {}", the
// message of a destination refused for its source). `source`: what the
// checks saw of a source they passed that is no folder.
struct SyncCopyCheck {
  std::optional<std::string> refusal;
  std::optional<fileops::SourceSnapshot> source;
};
SyncCopyCheck check_sync_copy_action(const SyncCopyAction& action);
std::optional<std::string> refuse_sync_copy_action(const SyncCopyAction& action);

// Plans and runs actions that each passed `refuse_sync_copy_action`, with
// no location test: a synchronisation's paths come from scanning local
// folders, where "::" or "://" is part of a name. When every action carries
// its `checked_source`, the plan is made of those without a look at the
// disk. `skip_failures`: a "skip_all" at a failure that an earlier batch
// got. "No copy actions" for none; errors: the planning texts.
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
