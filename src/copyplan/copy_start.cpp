/*
 * Runs a copy either from a stored preflight or from scratch. A request with a token goes to
 * prepare_copy_items_v2; without one, the paths are checked, each source is paired with its
 * target, the pairs are planned and the plan is run at once. Many refusals travel as a
 * FileOperationOutcome inside a successful Result, others as an Error, so a caller has to look at
 * both.
 */
#include "copyplan/copy_start.h"

#include <algorithm>
#include <variant>

#include "copyplan/copy_name.h"
#include "copyplan/copy_start_steps.h"
#include "copyplan/copy_validation.h"
#include "fileops/path_parts.h"

namespace tx::copyplan {
namespace {

using records::FileOperationOutcome;

bool any_virtual(std::span<const std::string> paths) {
  return std::ranges::any_of(paths, [](const std::string& path) { return is_virtual_location_path(path); });
}

// The checks of the selection before planning; the pairs to plan when they pass.
std::variant<std::vector<PlannedItem>, FileOperationOutcome, Error> checked_items(
    const CopyStart& start, const CopyItemsRequest& request) {
  // Shell namespace paths are looked for in the sources and the destination before the virtual
  // check, so a request holding both kinds gives the outcome for the first shell path and not the
  // kRoutedElsewhere error.
  for (const std::string& source : request.sources) {
    if (is_shell_namespace_path(source)) return report_non_filesystem_location(source);
  }
  if (is_shell_namespace_path(request.destination)) {
    return report_non_filesystem_location(request.destination);
  }
  if (is_virtual_location_path(request.destination) || any_virtual(request.sources)) {
    return Error::with_text(ErrorKind::Invalid, std::string(kRoutedElsewhere));
  }
  std::vector<PlannedItem> items;
  items.reserve(request.sources.size());
  SelectionInspection selection(request.sources);
  for (const std::string& source : request.sources) {
    // A cancellation seen here is returned as an outcome, where the preflight returns an error for
    // it.
    if (start.control.cancelled().load(std::memory_order_relaxed)) return make_cancelled_result();
    const auto name = fileops::final_component(source);
    if (!name) return report_invalid_source(source);
    // The source keeps its own name: /a/x.txt copied to /b gets the target /b/x.txt.
    std::string target = fileops::join_path(request.destination, *name);
    if (is_same_item(source, target)) return report_same_item_conflict(source);
    if (auto refused = selection.check(target)) return std::move(*refused);
    items.push_back(planned_item(source, std::move(target)));
  }
  return items;
}

Result<FileOperationOutcome> plan_and_run(const CopyStart& start, std::span<const PlannedItem> items,
                                          const PlannedStart& how) {
  // Planning ends in one of three ways: an error leaves through TX_TRY, an outcome is returned as
  // the final answer, and only a plan goes on to be run.
  auto planned = plan_or_outcome(TX_TRY(plan_copy(start, items)));
  if (auto* outcome = std::get_if<FileOperationOutcome>(&planned)) return std::move(*outcome);
  return run_checked_plan(start, std::get<LocalCopyPlan>(std::move(planned)), how);
}

}  // namespace

Result<FileOperationOutcome> run_copy_items(const CopyStart& start, const CopyItemsRequest& request) {
  if (request.preflight_token) return prepare_copy_items_v2(start, request);
  return run_unplanned_copy(start, request);
}

Result<FileOperationOutcome> run_copy_item_as(const CopyStart& start, const CopyItemsRequest& request) {
  if (request.preflight_token) return prepare_copy_items_v2(start, request);
  return prepare_copy_item_as_v2(start, request);
}

Result<FileOperationOutcome> run_unplanned_copy(const CopyStart& start,
                                                const CopyItemsRequest& request) {
  auto checked = checked_items(start, request);
  if (auto* refused = std::get_if<FileOperationOutcome>(&checked)) return std::move(*refused);
  if (auto* error = std::get_if<Error>(&checked)) return fail(std::move(*error));
  // plan_and_run sees the items through a span that doesn't own them, so checked has to stay alive
  // and unchanged until the call returns.
  return plan_and_run(start, std::get<std::vector<PlannedItem>>(checked),
                      {.label = label_for_sources(request.sources),
                       .destination = request.destination,
                       .skip_existing = request.skip_existing,
                       .policy = request.policy});
}

Result<FileOperationOutcome> prepare_copy_item_as_v2(const CopyStart& start,
                                                     const CopyItemsRequest& request) {
  // Only the first source is copied, and front requires the list to hold at least one.
  const std::string& source = request.sources.front();
  if (is_shell_namespace_path(source)) return report_non_filesystem_location(source);
  if (is_shell_namespace_path(request.destination)) {
    return report_non_filesystem_location(request.destination);
  }
  if (is_virtual_location_path(source) || is_virtual_location_path(request.destination)) {
    return fail_text(ErrorKind::Invalid, std::string(kRoutedElsewhere));
  }
  // value_or returns a temporary, which the const reference keeps alive until the function ends.
  const std::string& name = request.copy_as_name.value_or("");
  TX_TRY(check_copy_name(name));
  std::string target = fileops::join_path(request.destination, name);
  if (is_same_item(source, target)) return report_same_item_conflict(source);
  if (auto refused = inspect_copy_sources_and_destination(request.sources, target)) {
    return std::move(*refused);
  }
  const PlannedItem item = planned_item(source, std::move(target));
  // The label falls back to the whole source path when that has no final component. skip_existing
  // is false here whatever the request says.
  return plan_and_run(start, std::span(&item, 1),
                      {.label = fileops::final_component(source).value_or(source),
                       .destination = request.destination,
                       .skip_existing = false,
                       .policy = request.policy});
}

}  // namespace tx::copyplan
