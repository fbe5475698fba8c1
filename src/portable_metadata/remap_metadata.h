// Making an item's labels, tags, pending conflicts and conflict history
// follow it to a new path after a copy, move or rename, within its managed
// root or into another one. Remaps run one at a time in the process.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "records/queue_records.h"

namespace tx::portable_metadata {

inline constexpr std::string_view kRemapSourceUnavailable =
    "Source metadata database is unavailable; annotations were not removed";
inline constexpr std::string_view kRemapDestinationNotManaged =
    "Destination is not managed; source annotations were retained";
inline constexpr std::string_view kRemapDestinationUnavailable = "Destination metadata database is unavailable";
// Kept for the reply table: the lock is never marked poisoned here, since it
// guards no memory of its own and a failed remap has rolled its stores back.
inline constexpr std::string_view kRemapLockPoisoned = "poisoned lock: another task failed inside";

// The process-wide remap lock, a managed state.
struct MetadataRemapLock {
  std::mutex mutex;
};

struct RemapRequest {
  std::string root_path;
  std::string old_item_path;
  std::string new_item_path;
  bool keep_source = false;
  std::optional<std::string> destination_root_path;
  bool transfer_labels = true;
  bool transfer_tags = true;
  records::LabelConflictPolicy policy = records::LabelConflictPolicy::Review;
  std::vector<records::ApprovedLabelConflict> approved_conflicts;
};

// How many carried items now wait for review at their new path; 0 when
// nothing was carried.
Result<std::uint64_t> remap_item_metadata(MetadataRemapLock& lock, const RemapRequest& request);

}  // namespace tx::portable_metadata
