// Commands on git repositories: detect_git_repository and get_git_status
// await their bodies on the blocking pool (they may walk a whole working
// tree); get_git_branches, get_git_history, get_git_diff and
// get_commit_details answer within the dispatch. Each reads its arguments,
// runs one body and replies.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::viewers {

core::Task<void> handle_detect_git_repository(core::Call call);
core::Task<void> handle_get_git_status(core::Call call);
void handle_get_git_branches(core::Call& call);
void handle_get_git_history(core::Call& call);
void handle_get_git_diff(core::Call& call);
void handle_get_commit_details(core::Call& call);

}  // namespace tx::viewers
