/*
 * Runs one archive copy request from the start event to the outcome. The destination alone decides
 * the direction, and either copy gives the same result type, from which the outcome is filled.
 * Errors return early, so an outcome that is returned has `success` set.
 */
#include "archive/archive_copy_job.h"

#include <algorithm>

#include <fmt/format.h>

#include "archive/archive_copy_into.h"
#include "archive/archive_copy_out.h"
#include "archive/entry_paths.h"
#include "operations/operation_events.h"

namespace tx::archive {

Result<records::FileOperationOutcome> archive_copy_job(core::App& app, const ArchiveCopyRequest& request) {
  // A failed count does not end the job: the totals fall back to zero bytes and the number of
  // sources.
  const CopyCounts counted = count_archive_copy_sources(request.sources).value_or(CopyCounts{});
  const std::uint64_t files_total = std::max<std::uint64_t>(request.sources.size(), counted.files);
  if (request.registered && request.op_id)
    operations::emit_operation_start(app, *request.op_id, kCopyOperation, files_total, counted.bytes);
  // Parsed after the start event, so a bad mask fails an operation already announced. It ends a
  // copy in either direction, though only copying out is given the masks.
  const FileMasks masks = TX_TRY(parse_file_masks(request.file_mask));

  const bool into = request.destination.find(kArchiveSeparator) != std::string::npos;
  const CopyDirectionResult done =
      into ? TX_TRY(copy_into_archive(app, request.op_id, request.sources, request.destination,
                                       request.local_reads))
           : TX_TRY(copy_out_of_archives(app, request, masks, {counted.bytes, files_total}));

  records::FileOperationOutcome outcome;
  outcome.message = into ? fmt::format("Added {} items to archive", done.items)
                         : fmt::format("Extracted {} items", done.items);
  outcome.completed_sources = done.completed;
  outcome.files_processed = done.items;
  outcome.success = true;
  return outcome;
}

}  // namespace tx::archive
