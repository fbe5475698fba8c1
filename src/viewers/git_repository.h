// Read-only inspection of git repositories through libgit2: the repository a
// path belongs to, its working-tree status, branches, history, the unstaged
// diff of one file and the files of one commit. Every call opens its own
// repository and frees it before it answers; nothing is ever written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "viewers/git_records.h"

namespace tx::viewers {

// What HEAD names, read from the file without libgit2: a branch of
// refs/heads, or "HEAD@" and the first 7 digits of a commit id.
struct GitHeadFile {
  std::string branch;
  bool detached = false;
};
std::optional<GitHeadFile> read_git_head_file(const std::filesystem::path& git_folder);

Result<GitRepositoryInfo> detect_git_repository(std::string_view path);
Result<GitStatus> read_git_status(std::string_view repo_path);
Result<std::vector<GitBranch>> list_git_branches(std::string_view repo_path);
Result<std::vector<GitCommit>> read_git_history(std::string_view repo_path, std::uint32_t limit);
Result<std::vector<GitDiffLine>> read_git_diff(std::string_view repo_path, std::string_view file_path);
Result<CommitDetails> read_commit_details(std::string_view repo_path, std::string_view commit_hash);

// One printed patch line into `lines`; always asks for more.
bool collect_git_diff_line(std::vector<GitDiffLine>& lines, char origin, int old_lineno, int new_lineno,
                           std::string_view content);

}  // namespace tx::viewers
