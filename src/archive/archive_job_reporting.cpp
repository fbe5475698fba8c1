/*
 * Sends the progress and the end of archive jobs by one of two routes, chosen anew in each report
 * by whether an operation id is present. With an id the counts are repacked for the operations
 * module; without one a record is written as sorted JSON and emitted through the shell. A job must
 * therefore pass the same id to all its reports, or they would be split between the two event
 * families.
 */
#include "archive/archive_job_reporting.h"

#include "core/app.h"
#include "json/json.h"
#include "operations/operation_events.h"
#include "records/file_operation_records.h"

namespace tx::archive {

namespace {

// The first-generation payloads are written with their keys in alphabetical
// order, as the interface has always received them: the record's text is
// read back into a sorted value and written again.
template <class Record>
void emit_sorted(core::App& app, std::string_view event, const Record& payload) {
  // The guard covers the conversion as well as the sending, so a payload that cannot be written or
  // parsed back is dropped too.
  try {
    app.shell().emit_json(event, json::parse_value(json::to_text(payload)).dump(), std::nullopt);
  } catch (const std::exception&) {
    // Reporting never fails the job; an event that cannot go is dropped.
  }
}

// Files come first here, while ArchiveJobCounts declares bytes first: counts of {10, 100, 1, 4}
// become {1, 4, 10, 100}. All four have the same type, so a swapped pair would still compile.
operations::ProgressCounts progress_counts(const ArchiveJobCounts& counts) {
  return {counts.files_completed, counts.files_total, counts.bytes_copied, counts.bytes_total};
}

void emit_first_generation_progress(core::App& app, std::string_view kind, std::string_view current,
                                    const ArchiveJobCounts& counts) {
  // This record takes the bytes before the files, the reverse of progress_counts, and is filled by
  // position as well.
  emit_sorted(app, "operation-progress",
              records::OperationProgress{std::string(kind), std::string(current), counts.bytes_copied,
                                         counts.bytes_total, counts.files_completed, counts.files_total});
}

}  // namespace

void report_archive_progress(core::App& app, const std::optional<std::string>& op_id, std::string_view kind,
                             std::string_view text, ArchiveJobCounts counts) {
  if (op_id)
    operations::emit_operation_progress(app, *op_id, kind, text, progress_counts(counts));
  else
    emit_first_generation_progress(app, kind, text, counts);
}

void report_archive_file_progress(core::App& app, const std::optional<std::string>& op_id,
                                  std::string_view kind, std::string_view file, ArchiveJobCounts counts,
                                  std::uint64_t file_bytes_copied, std::uint64_t file_bytes_total) {
  // Without an id the per-file bytes are left out, and the event looks like a stage report whose
  // text is the file.
  if (op_id)
    operations::emit_operation_file_progress(app, *op_id, kind, file, progress_counts(counts), file_bytes_copied,
                                             file_bytes_total);
  else
    emit_first_generation_progress(app, kind, file, counts);
}

void finish_archive_job(core::App& app, const std::optional<std::string>& op_id, std::string_view kind,
                        bool success, std::uint64_t files_count, const std::optional<std::string>& error) {
  if (op_id) {
    operations::OpCompletePayload completion;
    completion.op_id = *op_id;
    completion.operation = std::string(kind);
    completion.success = success;
    completion.files_count = files_count;
    completion.error = error;
    // The whole text must match: "Operation cancelled" sets the flag, "Operation cancelled: x"
    // does not, and a missing error gives false. The success value is passed on as given and not
    // checked against the error.
    completion.user_cancelled = error && *error == kOperationCancelled;
    operations::complete_operation(app, std::move(completion));
    return;
  }
  // This payload has no cancellation flag, so the error text is the only sign of a cancelled job.
  emit_sorted(app, "operation-complete", records::OperationComplete{std::string(kind), success, files_count, error});
}

}  // namespace tx::archive
