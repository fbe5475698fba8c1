// The two questions a local copy asks about one item: what to do after a
// failure, and what to do with an item that already exists at the
// destination. Answers that apply to all items are kept in the run's
// decision flags, so later items of the run are settled without asking.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "fileops/copy_run_state.h"

namespace tx::fileops {

enum class FailureResolution : std::uint8_t { Retry, Skip, Abort };
enum class CollisionResolution : std::uint8_t { Replace, Skip, Abort };

// Blocks until answered. An error ends the whole run with its text.
Result<FailureResolution> prompt_copy_failure(CopyRunState& state, const std::string& source,
                                              std::string failure);
Result<CollisionResolution> prompt_copy_collision(CopyRunState& state, const std::string& source,
                                                  const std::string& destination);

}  // namespace tx::fileops
