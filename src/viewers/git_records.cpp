/*
 * Small conversions for git replies: a status record to JSON, and a changed file's kind and path
 * to the text shown for it.
 */
#include "viewers/git_records.h"

namespace tx::viewers {

std::string serialize_git_status(const GitStatus& status) { return json::to_text(status); }

std::string_view commit_change_status(GitDeltaKind kind) {
  switch (kind) {
    case GitDeltaKind::Added:
      return "A";
    case GitDeltaKind::Deleted:
      return "D";
    case GitDeltaKind::Renamed:
      return "R";
    default:
      return "M";
  }
}

std::string commit_change_path(std::optional<std::string_view> new_path,
                               std::optional<std::string_view> old_path) {
  // Presence decides, not content: an empty new path is still returned.
  if (new_path) return std::string(*new_path);
  if (old_path) return std::string(*old_path);
  return "unknown";
}

}  // namespace tx::viewers
