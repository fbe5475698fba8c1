// Items whose labels collided in a transfer: listing them with the labels the
// user may choose from, and settling one item by its choice.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "portable_metadata/metadata_records.h"

namespace tx::portable_metadata {

inline constexpr std::string_view kCurrentLabelChanged =
    "The current label changed. Refresh before resolving the conflict.";
inline constexpr std::string_view kNoLongerCandidate = "That label is no longer a conflict candidate.";

// At most the 200 smallest keys in conflict, each with its conflict labels
// (by id) followed by its current label when that is not among them. Both
// bodies refuse a root without a store and create nothing.
Result<std::vector<LabelConflict>> read_label_conflicts(std::string_view root);

// Under the write lock: the item's current label must still be `expected`,
// and the choice a conflict label that exists or the current label itself;
// then it becomes the current label and every conflict row of the item goes.
Result<void> apply_label_conflict_choice(std::string_view root, std::string_view rel_path,
                                         std::string_view selected_label_id,
                                         const std::optional<std::string>& expected_current_id);

}  // namespace tx::portable_metadata
