// Moving items into, out of or between archives: the copy of the archive
// copy job under the move's id, then the removal of what the copy completed,
// group by group (local items, then each archive in order of appearance).
// Local items are deleted for good, and only those the copy wrote: the files
// it listed, then the source folders it left empty, deepest first.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "archive/archive_copy_job.h"
#include "operations/control_table.h"

namespace tx::operations {
class OperationRegistry;
}

namespace tx::archive {

inline constexpr std::string_view kMoveOverlaps =
    "Cannot move an archive member onto itself or into an overlapping member tree";
inline constexpr std::string_view kMoveFromReadOnly =
    "Cannot move items out of read-only archives. Copy or extract them instead.";

// Both in the same archive (the same resolved file; the same text when
// either cannot be resolved) and the member would land on itself, above or
// below itself. Member paths compare case-sensitively.
bool archive_move_target_overlaps(std::string_view source, std::string_view destination);

// The reply of a move from its copy's outcome and its cleanup's result.
records::FileOperationOutcome merge_move_outcome(const records::FileOperationOutcome& copy,
                                                 const Result<records::FileOperationOutcome>& cleanup,
                                                 std::size_t source_count);

// Deletes the copied local files for good, then the source folders that are
// left empty. A folder still holding something stays, and the outcome fails
// with "Source folder holds items that were not copied: {}".
Result<records::FileOperationOutcome> delete_moved_local_sources(core::App& app,
                                                                 operations::OperationRegistry& registry,
                                                                 const std::string& op_id,
                                                                 const operations::OperationControl& control,
                                                                 std::span<const std::string> paths);

// Everything after the registration and "op-start": the checks, the copy,
// the cancel check and the cleanup. The request's id is the move's.
Result<records::FileOperationOutcome> run_archive_move(core::App& app, operations::OperationRegistry& registry,
                                                       const ArchiveCopyRequest& request);

}  // namespace tx::archive
