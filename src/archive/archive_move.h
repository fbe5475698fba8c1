// Moving items into, out of or between archives: the copy of the archive
// copy job under the move's id, then the removal of what the copy completed,
// group by group (local items, then each archive in order of appearance).
// Local items are deleted for good, and only those the copy read, known by
// their identity: the files whose content went into the archive, then the
// source folders they leave empty, deepest first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "archive/archive_copy_job.h"
#include "archive/local_source_reads.h"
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

// Deletes the local items the copy read for good, through the folders it
// listed (local_source_reads.h). The outcome fails with "Source items were
// left in place: {}" for items no longer what was read, and "Source folder
// holds items that were not copied: {}" for folders that keep something.
Result<records::FileOperationOutcome> delete_moved_local_sources(operations::OperationRegistry& registry,
                                                                 const std::string& op_id,
                                                                 const operations::OperationControl& control,
                                                                 const LocalSourceReads& reads);

// Everything after the registration and "op-start": the checks, the copy,
// the cancel check and the cleanup. The request's id is the move's.
Result<records::FileOperationOutcome> run_archive_move(core::App& app, operations::OperationRegistry& registry,
                                                       const ArchiveCopyRequest& request);

// A seam for tests: run after the copy of a move and before its clean-up.
namespace testing {
void set_move_cleanup_hook(void (*hook)());
}  // namespace testing

}  // namespace tx::archive
