/*
 * Turns each git command into a GitInspectionRequest and replies with what the inspector returns.
 * The handlers differ in the request fields they fill and the record type they name; one shared
 * coroutine finds the inspector, runs the inspection on the blocking pool and replies. The command
 * string must be one that run_command in the helper compares against, and the record type must
 * agree with what that branch writes.
 */
#include "viewers/git_commands.h"

#include "viewers/git_inspector.h"
#include "viewers/git_records.h"

namespace tx::viewers {
namespace {

// A registered inspector wins. Otherwise a function-local static is built on the first call that
// needs it, so the helper's path is worked out once and the returned reference stays valid across
// the caller's suspension.
const GitInspector& inspector_of(core::App& app) {
  if (const GitInspector* registered = app.states().find<GitInspector>()) return *registered;
  static const GitInspector installed;
  return installed;
}

template <class T>
core::Task<void> reply_from_helper(core::Call& call, GitInspectionRequest request) {
  const GitInspector& inspector = inspector_of(call.app());
  // The body refers to the request in this coroutine's frame, which stays suspended until the pool
  // is done. It moves the request out, so it must run at most once.
  auto body = [&inspector, &request] { return inspector.inspect<T>(std::move(request)); };
  auto answer = co_await call.app().runtime().blocking(std::move(body));
  call.reply(value_or_fail(std::move(answer)));
}

}  // namespace

// Paths are read as text: a NUL is answered by the body in libgit2's words.

core::Task<void> handle_detect_git_repository(core::Call call) {
  GitInspectionRequest request{.command = "detect_git_repository", .path = call.arg<std::string>("path")};
  co_await reply_from_helper<GitRepositoryInfo>(call, std::move(request));
}

core::Task<void> handle_get_git_status(core::Call call) {
  GitInspectionRequest request{.command = "get_git_status", .path = call.arg<std::string>("repoPath")};
  co_await reply_from_helper<GitStatus>(call, std::move(request));
}

core::Task<void> handle_get_git_branches(core::Call call) {
  GitInspectionRequest request{.command = "get_git_branches", .path = call.arg<std::string>("repoPath")};
  co_await reply_from_helper<std::vector<GitBranch>>(call, std::move(request));
}

core::Task<void> handle_get_git_history(core::Call call) {
  GitInspectionRequest request{.command = "get_git_history",
                               .path = call.arg<std::string>("repoPath"),
                               .limit = call.arg<std::uint32_t>("limit")};
  co_await reply_from_helper<std::vector<GitCommit>>(call, std::move(request));
}

core::Task<void> handle_get_git_diff(core::Call call) {
  GitInspectionRequest request{.command = "get_git_diff",
                               .path = call.arg<std::string>("repoPath"),
                               .file_path = call.arg<std::string>("filePath")};
  co_await reply_from_helper<std::vector<GitDiffLine>>(call, std::move(request));
}

core::Task<void> handle_get_commit_details(core::Call call) {
  GitInspectionRequest request{.command = "get_commit_details",
                               .path = call.arg<std::string>("repoPath"),
                               .commit_hash = call.arg<std::string>("commitHash")};
  co_await reply_from_helper<CommitDetails>(call, std::move(request));
}

}  // namespace tx::viewers
