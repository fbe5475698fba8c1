// Commands on git repositories. None runs libgit2 in this process or on the
// dispatching thread: each reads its arguments, has the git inspection
// helper run its body (awaited on the blocking pool) and replies.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::viewers {

core::Task<void> handle_detect_git_repository(core::Call call);
core::Task<void> handle_get_git_status(core::Call call);
core::Task<void> handle_get_git_branches(core::Call call);
core::Task<void> handle_get_git_history(core::Call call);
core::Task<void> handle_get_git_diff(core::Call call);
core::Task<void> handle_get_commit_details(core::Call call);

}  // namespace tx::viewers
