// The start of a copy the interface reviewed: the plan stored under the
// token runs only when nothing it rests on has changed since.
#include "copyplan/copy_planning_state.h"
#include "copyplan/copy_start.h"
#include "copyplan/copy_start_steps.h"
#include "copyplan/copy_validation.h"

namespace tx::copyplan {
namespace {

constexpr std::string_view kPlanNoLongerValid =
    "Copy was not started: the preflight plan is no longer valid. Review the copy again.";
constexpr std::string_view kSelectionChanged =
    "Copy was not started: selection or destination changed after preflight. Review the copy again.";
constexpr std::string_view kDestinationChanged =
    "Copy was not started: destination changed after preflight. Review the copy again.";

bool asks_for_the_reviewed_copy(const PreflightRecord& record, const CopyItemsRequest& request) {
  return record.sources == request.sources && record.destination == request.destination &&
         record.copy_as_name == request.copy_as_name;
}

}  // namespace

Result<records::FileOperationOutcome> prepare_copy_items_v2(const CopyStart& start,
                                                            const CopyItemsRequest& request) {
  // Dropped on every way out but the run, which deletes a spilled plan's session.
  std::optional<PreflightRecord> record = start.planning.take(request.preflight_token.value_or(""));
  if (!record) return fail_text(ErrorKind::NotFound, std::string(kPlanNoLongerValid));
  if (record->control.cancelled().load()) return fail_text(ErrorKind::Cancelled, "Operation cancelled");
  if (!asks_for_the_reviewed_copy(*record, request)) {
    return fail_text(ErrorKind::Invalid, std::string(kSelectionChanged));
  }
  const DestinationState now = TX_TRY(inspect_copy_destination(request.destination));
  if (now != record->destination_state) {
    return fail_text(ErrorKind::Invalid, std::string(kDestinationChanged));
  }
  return run_checked_plan(start, std::move(record->plan),
                          {.label = label_for_sources(request.sources),
                           .destination = request.destination,
                           .skip_existing = request.skip_existing,
                           .policy = request.policy});
}

}  // namespace tx::copyplan
