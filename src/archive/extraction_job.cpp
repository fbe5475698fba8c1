/*
 * Runs an extraction as two passes over one ExtractionRun, the first counting and the second
 * writing. The totals of the first decide whether the writing may start: through the free-space
 * prompt when there is an operation id and a registry, or through a plain size check when there is
 * no id. Both passes share the run's counters, which feed the reports. The task around the job
 * turns the command's input into a request and reports failures; the job itself reports success.
 */
#include "archive/extraction_job.h"

#include <fmt/format.h>

#include "archive/archive_location.h"
#include "archive/archive_mutation_lock.h"
#include "archive/extraction_run.h"
#include "archive/unpack_bounds.h"
#include "core/app.h"
#include "fileops/free_space.h"
#include "operations/operation_events.h"
#include "operations/operation_registry.h"

namespace tx::archive {

namespace {

// The archive's name in the free-space prompt.
std::string archive_label(const std::string& archive_path) {
  // A path that ends in a slash has an empty file name, so "/tmp/" gives "Archive" while
  // "/tmp/a.7z" gives "a.7z".
  const std::string name = std::filesystem::path(archive_path).filename().string();
  return name.empty() ? "Archive" : name;
}

// Without a prompt to ask for room, work that cannot fit is refused before
// anything is written.
Result<void> check_total_fits(const ExtractionRequest& request, std::uint64_t bytes_total) {
  return check_unpack_size(archive_label(request.archive_path), bytes_total, bytes_total,
                           destination_free_space(request.destination));
}

}  // namespace

Result<std::optional<operations::OperationAdmission>> acquire_unpack_admission(
    core::App& app, const std::optional<std::string>& op_id, int mode) {
  return admit_archive_edit_step(app, op_id, kUnpackKind, mode);
}

Result<void> extract_archive_job(core::App& app, const ExtractionRequest& request) {
  const ArchiveKind kind = archive_kind_of(request.archive_path);
  ExtractionRun run(app, request);
  TX_TRY(kind == ArchiveKind::Zip ? count_zip(run) : count_stream_archive(run, kind));
  // This must stay a reference: write_file raises files_completed inside the run, and the final
  // reports read it here.
  ArchiveJobCounts& counts = run.counts();
  auto* registry = app.states().find<operations::OperationRegistry>();
  if (request.op_id) {
    if (registry != nullptr && counts.bytes_total > 0) {
      const fileops::FreeSpaceRequest room{*request.op_id, std::string(kUnpackKind),
                                           archive_label(request.archive_path), counts.bytes_total,
                                           request.destination.string()};
      if (!fileops::ensure_destination_free_space(app, *registry, room))
        return fail_text(ErrorKind::Cancelled, std::string(kOperationCancelled));
    }
    operations::emit_operation_start(app, *request.op_id, kUnpackKind, counts.files_total, counts.bytes_total);
  } else {
    TX_TRY(check_total_fits(request, counts.bytes_total));
  }
  report_archive_progress(app, request.op_id, kUnpackKind, "Starting...",
                          {0, counts.bytes_total, 0, counts.files_total});
  // Measured after the prompt, so that room made while it was open counts in the bounds of each
  // entry.
  run.measure_free_space();
  // Files written before a failure or a cancel are published all the same.
  const auto passed = kind == ArchiveKind::Zip ? extract_zip(run) : extract_stream_archive(run, kind);
  // Flushed before either result is looked at. When both fail, the error of the pass is the one
  // returned.
  const auto published = run.publish_pending();
  TX_TRY(passed);
  TX_TRY(published);
  // The total is given as the copied count too, so the last report shows full progress whatever
  // bytes_copied reached.
  report_archive_progress(app, request.op_id, kUnpackKind, "Complete",
                          {counts.bytes_total, counts.bytes_total, counts.files_completed, counts.files_total});
  if (request.report_completion)
    finish_archive_job(app, request.op_id, kUnpackKind, true, counts.files_completed, std::nullopt);
  return {};
}

Result<void> extract_archive_task(core::App& app, operations::OperationRegistry&, ExtractJobInput input) {
  auto failed = [&](const Error& error) -> Result<void> {
    // Serves a bad mask as well as a failed job, and hands the same error back to the caller.
    finish_archive_job(app, input.op_id, kUnpackKind, false, 0, error.text());
    return fail(error);
  };
  auto masks = parse_file_masks(input.file_mask);
  if (!masks) return failed(masks.error());
  const ExtractionRequest request{
      .archive_path = input.archive_path,
      .destination = input.destination,
      .op_id = input.op_id,
      .password = input.password,
      .masks = std::move(*masks),
      .preserve_paths = input.preserve_paths.value_or(true),
      .overwrite = input.overwrite.value_or(false),
      .report_completion = true,
  };
  auto done = extract_archive_job(app, request);
  if (!done) return failed(done.error());
  return {};
}

}  // namespace tx::archive
