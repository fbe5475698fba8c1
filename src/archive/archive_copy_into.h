// Copying local files, local folders and members of other ZIP archives into
// a ZIP archive: one edit that keeps every existing member as stored, adds
// the sources below the destination's member folder, and publishes the new
// archive. A name already present ends the copy; nothing is replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_copy_support.h"
#include "archive/local_source_reads.h"

namespace tx::archive {

struct CopyDirectionResult {
  std::uint64_t items = 0;
  std::vector<std::string> completed;
};

// With `reads`, every local item read is kept there with its identity.
Result<CopyDirectionResult> copy_into_archive(core::App& app, const std::optional<std::string>& op_id,
                                              const std::vector<std::string>& sources,
                                              const std::string& destination, LocalSourceReads* reads = nullptr);

}  // namespace tx::archive
