// Learning where the user goes and what the user does in a folder, and
// offering it back. Every call opens the store, works and closes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "context/context_learning_records.h"
#include "context/context_records.h"

namespace tx::context {

struct ContextActionReport {
  std::string profile;
  std::string context;  // the folder the action was taken in
  std::string action;
  std::string target;
  std::vector<DismissedContextSuggestion> dismissed;
};

// Whole seconds since 1970; fails before 1970. A seam for tests of the caps.
using UnixClock = Result<std::int64_t> (*)();
Result<std::int64_t> system_unix_seconds();

// Validates and learns one action. Actions in temporary folders, dismissed
// ones and copies or moves into the folder itself succeed without writing.
Result<void> record_context_action(const std::filesystem::path& store,
                                   const ContextActionReport& report,
                                   UnixClock clock = &system_unix_seconds);

// The most used navigations below `context` (at most 8), then the most used
// other actions in it (at most 3 per action, 18 in all).
Result<std::vector<LearnedContextPattern>> get_context_suggestions(
    const std::filesystem::path& store, const std::string& profile, const std::string& context,
    std::span<const DismissedContextSuggestion> dismissed);

Result<ContextLearningStats> get_context_learning_stats(const std::filesystem::path& store);

// Forgets everything for every profile and shrinks the file.
Result<void> clear_context_learning(const std::filesystem::path& store);

}  // namespace tx::context
