// The keys context learning stores folders under, the temporary folders it
// never learns from, and the checks every recorded action and dismissed
// suggestion passes. Keys are local absolute paths with "." and ".." resolved
// and no empty components; letter case is kept, as the file system keeps it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "context/context_records.h"

namespace tx::context {

inline constexpr std::string_view kNavigateAction = "navigate";

// "/" followed by the path's components joined by "/". Fails with "Context
// learning only accepts local folder paths" or "Path escapes drive root".
Result<std::string> normalize_context_path(std::string_view text);

// The path as the user wrote it, trimmed, without trailing "/" (unless it is
// the root): what a suggestion shows.
std::string context_display_path(std::string_view text);

// The key a folder's direct children begin with.
std::string child_prefix_of(const std::string& key);

// The temporary folders, as keys, read from the environment at each call.
std::vector<std::string> collect_excluded_roots();

bool is_within_any_root(std::string_view key, std::span<const std::string> roots);

// 1 to 128 bytes, compared byte for byte.
bool is_valid_context_profile(std::string_view profile);
bool is_context_action(std::string_view action);
bool is_path_action(std::string_view action);
// Whether the target of a non-path action follows its action's form.
bool is_valid_token_target(std::string_view action, std::string_view target);

// Each dismissal with its context and target as the store keys them (the
// context of a navigation is empty: it is dismissed everywhere). The first
// entry that fails decides the error.
Result<std::vector<DismissedContextSuggestion>> normalize_dismissed_suggestions(
    std::span<const DismissedContextSuggestion> dismissed);

}  // namespace tx::context
