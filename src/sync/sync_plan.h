// The execution plan of a synchronisation: the file-level actions chosen on
// compared rows, one row each in `execution_plan` of the session's work
// database, in the order the execution runs them (`seq`).
#pragma once

#include <set>
#include <span>
#include <string>

#include "base/error.h"
#include "sync/sync_session.h"

namespace tx::sync {

using IncludedActions = std::set<std::string, std::less<>>;

// The actions a request names, repeats collapsed: "Select at least one valid
// Sync action" when none is given or any is not one of the six words.
Result<IncludedActions> parse_include_actions(std::span<const std::string> actions);

// Replaces the session's plan: the old one is deleted at once (committed on
// its own), then the compared file rows whose action is included are read
// 2048 at a time by id and each batch inserted in one transaction. A
// failure leaves what was committed before it. "Sync database error: {}".
Result<void> build_execution_plan(const SyncSession& session, const IncludedActions& included);

// The other side's path of a copy: the root, one "/" unless it ends in one,
// and `rel` as stored (a backslash is an ordinary name character here).
std::string sync_destination_path(std::string_view root, std::string_view rel);

}  // namespace tx::sync
