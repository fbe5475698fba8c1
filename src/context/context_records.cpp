/*
 * Ties two context records to the shared JSON reading, field lookup and writing code, which takes
 * field names and order from their RecordTraits declarations.
 */
#include "context/context_records.h"

#include "records/record_field_reading.h"

namespace tx::context {

DismissedContextSuggestion read_dismissed_context_suggestion(const json::Value& value) {
  return json::from_value<DismissedContextSuggestion>(value);
}

std::optional<std::size_t> identify_context_action_field(std::string_view key) {
  return records::find_field_position<DismissedContextSuggestion>(key);
}

void serialize_call_activity(const CallActivity& activity, std::string& out) {
  json::append_text(out, activity);
}

}  // namespace tx::context
