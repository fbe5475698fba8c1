#include "viewers/git_commands.h"

#include "viewers/git_repository.h"

namespace tx::viewers {

// Paths are read as text: a NUL is answered by the body in libgit2's words.

core::Task<void> handle_detect_git_repository(core::Call call) {
  const auto path = call.arg<std::string>("path");
  auto body = [&] { return detect_git_repository(path); };
  const auto info = co_await call.app().runtime().blocking(std::move(body));
  call.reply(value_or_fail(info));
}

core::Task<void> handle_get_git_status(core::Call call) {
  const auto repo_path = call.arg<std::string>("repoPath");
  auto body = [&] { return read_git_status(repo_path); };
  const auto status = co_await call.app().runtime().blocking(std::move(body));
  call.reply(value_or_fail(status));
}

void handle_get_git_branches(core::Call& call) {
  call.reply(value_or_fail(list_git_branches(call.arg<std::string>("repoPath"))));
}

void handle_get_git_history(core::Call& call) {
  const auto repo_path = call.arg<std::string>("repoPath");
  const auto limit = call.arg<std::uint32_t>("limit");
  call.reply(value_or_fail(read_git_history(repo_path, limit)));
}

void handle_get_git_diff(core::Call& call) {
  const auto repo_path = call.arg<std::string>("repoPath");
  const auto file_path = call.arg<std::string>("filePath");
  call.reply(value_or_fail(read_git_diff(repo_path, file_path)));
}

void handle_get_commit_details(core::Call& call) {
  const auto repo_path = call.arg<std::string>("repoPath");
  const auto commit_hash = call.arg<std::string>("commitHash");
  call.reply(value_or_fail(read_commit_details(repo_path, commit_hash)));
}

}  // namespace tx::viewers
