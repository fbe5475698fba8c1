/*
 * Builds one record per call and hands it to the operation broadcaster under its event name.
 * Nothing is remembered between calls, so the totals in a progress event are whatever the caller
 * has added up so far.
 */
#include "copyplan/first_generation_events.h"

#include "core/app.h"
#include "operations/operation_events.h"
#include "records/file_operation_records.h"

namespace tx::copyplan {

// The numbers go out as given: nothing here checks that completed stays within total.
// `current_file` is free text, as the simple copy shows by sending "Starting..." and "Complete" in
// it.
void send_operation_progress_event(core::App& app, std::string_view operation,
                                   std::string_view current_file, std::uint64_t bytes_copied,
                                   std::uint64_t bytes_total, std::uint64_t files_completed,
                                   std::uint64_t files_total) {
  operations::broadcast_operation_event(
      app, kOperationProgressEvent,
      records::OperationProgress{.operation = std::string(operation),
                                 .current_file = std::string(current_file),
                                 .bytes_copied = bytes_copied,
                                 .bytes_total = bytes_total,
                                 .files_completed = files_completed,
                                 .files_total = files_total});
}

// `error` is taken by value so that its text can be moved into the record.
void send_operation_complete_event(core::App& app, std::string_view operation,
                                   std::uint64_t files_count, std::optional<std::string> error) {
  operations::broadcast_operation_event(app, kOperationCompleteEvent,
                                        records::OperationComplete{.operation = std::string(operation),
                                                                   .success = true,
                                                                   .files_count = files_count,
                                                                   .error = std::move(error)});
}

}  // namespace tx::copyplan
