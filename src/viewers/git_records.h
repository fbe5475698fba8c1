// Replies of the repository inspector: the repository found at a path, its
// history, one commit's changes, its branches, a diff's lines and the status
// of its working tree. All are written only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tx::viewers {

struct GitRepositoryInfo {
  std::string root_path;
  std::string current_branch;
  bool head_detached = false;
  friend bool operator==(const GitRepositoryInfo&, const GitRepositoryInfo&) = default;
};

struct GitCommit {
  std::string hash;
  std::string short_hash;
  std::string author;
  std::string email;
  std::int64_t timestamp = 0;  // commit time, seconds since 1970-01-01 UTC
  std::string message;
  std::vector<std::string> parents;
  friend bool operator==(const GitCommit&, const GitCommit&) = default;
};

struct CommitFileChange {
  std::string path;
  std::string status;  // "A", "D", "M" or "R"
  friend bool operator==(const CommitFileChange&, const CommitFileChange&) = default;
};

struct CommitDetails {
  GitCommit info;
  std::vector<CommitFileChange> files;
  friend bool operator==(const CommitDetails&, const CommitDetails&) = default;
};

struct GitBranch {
  std::string name;
  bool is_current = false;
  bool is_remote = false;
  std::optional<std::string> upstream;
  std::optional<std::string> last_commit_message;
  friend bool operator==(const GitBranch&, const GitBranch&) = default;
};

struct GitDiffLine {
  std::string content;
  std::string line_type;
  std::optional<std::uint32_t> old_lineno;  // none for a line only on the new side
  std::optional<std::uint32_t> new_lineno;  // none for a line only on the old side
  friend bool operator==(const GitDiffLine&, const GitDiffLine&) = default;
};

enum class GitFileStatusKind { Modified, Added, Deleted, Renamed, Untracked, Ignored };

using GitStatusFiles = std::map<std::string, GitFileStatusKind, std::less<>>;

struct GitStatus {
  GitStatusFiles files;  // keyed by path
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  friend bool operator==(const GitStatus&, const GitStatus&) = default;
};

// The reply of `get_git_status`.
std::string serialize_git_status(const GitStatus& status);

// How a file differs between a commit and its parent, as a diff reports it.
enum class GitDeltaKind {
  Unmodified,
  Added,
  Deleted,
  Modified,
  Renamed,
  Copied,
  Ignored,
  Untracked,
  TypeChange,
  Unreadable,
  Conflicted,
};

// The one-letter `status` of a commit's changed file: A, D and R for their
// own kinds, M for every other kind.
std::string_view commit_change_status(GitDeltaKind kind);

// The `path` of a commit's changed file: the path after the change, else the
// one before it, else "unknown" (neither exists or neither is text).
std::string commit_change_path(std::optional<std::string_view> new_path,
                               std::optional<std::string_view> old_path);

}  // namespace tx::viewers

template <>
struct tx::json::EnumTraits<tx::viewers::GitFileStatusKind> {
  static constexpr std::array names{
      std::string_view{"MODIFIED"}, std::string_view{"ADDED"},     std::string_view{"DELETED"},
      std::string_view{"RENAMED"},  std::string_view{"UNTRACKED"}, std::string_view{"IGNORED"},
  };
};

template <>
struct tx::json::RecordTraits<tx::viewers::GitRepositoryInfo> {
  using R = tx::viewers::GitRepositoryInfo;
  static constexpr std::string_view name = "GitRepositoryInfo";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("root_path", &R::root_path),
      required("current_branch", &R::current_branch),
      required("head_detached", &R::head_detached),
  };
};

template <>
struct tx::json::RecordTraits<tx::viewers::GitCommit> {
  using R = tx::viewers::GitCommit;
  static constexpr std::string_view name = "GitCommit";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("hash", &R::hash),
      required("short_hash", &R::short_hash),
      required("author", &R::author),
      required("email", &R::email),
      required("timestamp", &R::timestamp),
      required("message", &R::message),
      required("parents", &R::parents),
  };
};

template <>
struct tx::json::RecordTraits<tx::viewers::CommitFileChange> {
  using R = tx::viewers::CommitFileChange;
  static constexpr std::string_view name = "CommitFileChange";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("path", &R::path),
      required("status", &R::status),
  };
};

template <>
struct tx::json::RecordTraits<tx::viewers::CommitDetails> {
  using R = tx::viewers::CommitDetails;
  static constexpr std::string_view name = "CommitDetails";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("info", &R::info),
      required("files", &R::files),
  };
};

template <>
struct tx::json::RecordTraits<tx::viewers::GitBranch> {
  using R = tx::viewers::GitBranch;
  static constexpr std::string_view name = "GitBranch";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("name", &R::name),
      required("is_current", &R::is_current),
      required("is_remote", &R::is_remote),
      optional("upstream", &R::upstream),
      optional("last_commit_message", &R::last_commit_message),
  };
};

template <>
struct tx::json::RecordTraits<tx::viewers::GitDiffLine> {
  using R = tx::viewers::GitDiffLine;
  static constexpr std::string_view name = "GitDiffLine";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("content", &R::content),
      required("line_type", &R::line_type),
      optional("old_lineno", &R::old_lineno),
      optional("new_lineno", &R::new_lineno),
  };
};

template <>
struct tx::json::RecordTraits<tx::viewers::GitStatus> {
  using R = tx::viewers::GitStatus;
  static constexpr std::string_view name = "GitStatus";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("files", &R::files),
      required("ahead", &R::ahead),
      required("behind", &R::behind),
  };
};
