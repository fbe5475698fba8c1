// Replies of the context-learning commands: the suggestions for a folder and
// how much the store holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"

namespace tx::context {

struct LearnedContextPattern {
  std::string action;
  std::string target;  // as the user last wrote it, or the stored key for older rows
  std::int64_t uses = 0;
  std::int64_t last_used = 0;  // seconds since 1970
  friend bool operator==(const LearnedContextPattern&, const LearnedContextPattern&) = default;
};

struct ContextLearningStats {
  std::int64_t recent_events = 0;
  std::int64_t learned_patterns = 0;
  friend bool operator==(const ContextLearningStats&, const ContextLearningStats&) = default;
};

}  // namespace tx::context

template <>
struct tx::json::RecordTraits<tx::context::LearnedContextPattern> {
  using R = tx::context::LearnedContextPattern;
  static constexpr std::string_view name = "LearnedContextPattern";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("action", &R::action),
      required("target", &R::target),
      required("uses", &R::uses),
      required("lastUsed", &R::last_used),
  };
};

template <>
struct tx::json::RecordTraits<tx::context::ContextLearningStats> {
  using R = tx::context::ContextLearningStats;
  static constexpr std::string_view name = "ContextLearningStats";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("recentEvents", &R::recent_events),
      required("learnedPatterns", &R::learned_patterns),
  };
};
