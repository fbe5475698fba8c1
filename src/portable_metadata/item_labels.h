// The current label of an item: set or taken off, or moved one step along
// its workflow.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::portable_metadata {

inline constexpr std::string_view kMissingCurrentLabel =
    "Current label definition is missing; assignment retained";

// Stores the label id as given (not checked against the catalog); none takes
// the label off and keeps the row.
Result<void> write_item_label(std::string_view root, std::string_view item,
                              const std::optional<std::string>& label_id);

// Moves the item to the next label of its current label, or into the first
// label of the workflow ("default" when absent) when it has none; the label
// the item now carries. Reads and write share one write transaction, so two
// advances at once take two steps.
Result<std::optional<std::string>> step_item_label(std::string_view root, std::string_view item,
                                                   const std::optional<std::string>& workflow_id);

}  // namespace tx::portable_metadata
