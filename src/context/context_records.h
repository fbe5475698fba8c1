// Context suggestions the user dismissed, and the report of applications that
// hold the microphone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tx::context {

// One element of the argument `dismissed` of `record_context_action` and
// `get_context_suggestions`; a missing or null argument means no list.
struct DismissedContextSuggestion {
  std::string profile;
  std::string context;
  std::string action;
  std::string target;
  friend bool operator==(const DismissedContextSuggestion&,
                         const DismissedContextSuggestion&) = default;
};

// The reply of `get_local_call_activity`. A failed inspection is answered as an
// error text instead, so `supported` is true in every record answered.
struct CallActivity {
  bool supported = true;
  bool complete = true;  // false when at least one audio session could not be inspected
  std::vector<std::string> sources;  // application kinds, each once, ascending
};

// Throws json::Error with the record rules' texts.
DismissedContextSuggestion read_dismissed_context_suggestion(const json::Value& value);
// The declaration position of the field `key` names, or none.
std::optional<std::size_t> identify_context_action_field(std::string_view key);

// Appends the compact object; cannot fail.
void serialize_call_activity(const CallActivity& activity, std::string& out);

}  // namespace tx::context

template <>
struct tx::json::RecordTraits<tx::context::DismissedContextSuggestion> {
  using R = tx::context::DismissedContextSuggestion;
  static constexpr std::string_view name = "DismissedContextSuggestion";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("profile", &R::profile),
      required("context", &R::context),
      required("action", &R::action),
      required("target", &R::target),
  };
};

template <>
struct tx::json::RecordTraits<tx::context::CallActivity> {
  using R = tx::context::CallActivity;
  static constexpr std::string_view name = "CallActivity";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("supported", &R::supported),
      required("complete", &R::complete),
      required("sources", &R::sources),
  };
};
