/*
 * Turns a copy request into a stored plan and a reply with its token and counts. The selection is
 * checked and paired with targets, the pairs are scanned into a plan, and the plan moves into the
 * state's store, where it waits to be taken by token. A refusal or a cancellation noticed on the
 * way comes back as an error, and nothing is stored. Cancelling or invalidating removes the record
 * again.
 */
#include "copyplan/copy_preflight.h"

#include <algorithm>
#include <atomic>
#include <variant>

#include "copyplan/copy_name.h"
#include "copyplan/copy_planning_state.h"
#include "copyplan/copy_start_steps.h"
#include "copyplan/copy_validation.h"
#include "fileops/path_parts.h"
#include "json/utf8.h"
#include "operations/operation_registry.h"

namespace tx::copyplan {
namespace {

// Returns an error every time; wrapped in TX_TRY it ends the calling function, whatever value type
// that function returns.
Result<void> refuse(std::string_view text) { return fail_text(ErrorKind::Invalid, std::string(text)); }

constexpr std::string_view kPlanningCancelled = "Copy was not started: planning was cancelled";

Result<void> planning_cancelled() {
  return fail_text(ErrorKind::Cancelled, std::string(kPlanningCancelled));
}

bool is_local_path(std::string_view path) {
  return !is_shell_namespace_path(path) && !is_virtual_location_path(path);
}

Result<std::string> item_name(const PreflightRequest& request, const std::string& source) {
  // The given name counts only for a single source. With two or more, each target takes its own
  // source's final component, as one name can't serve them all.
  if (request.sources.size() == 1 && request.copy_as_name) {
    TX_TRY(check_copy_name(*request.copy_as_name));
    return *request.copy_as_name;
  }
  auto name = fileops::final_component(source);
  if (!name || !json::is_valid_utf8(*name)) {
    return fail_text(ErrorKind::Invalid, "Copy was not started: a selected source has no usable name");
  }
  return std::move(*name);
}

Result<std::vector<PlannedItem>> checked_items(const PreflightRequest& request,
                                               const std::atomic<bool>& cancelled) {
  if (request.sources.empty()) TX_TRY(refuse("Copy was not started: select at least one local item"));
  if (!is_local_path(request.destination) || !std::ranges::all_of(request.sources, is_local_path)) {
    TX_TRY(refuse("Copy preflight is available only for regular local Windows paths"));
  }
  std::vector<PlannedItem> items;
  items.reserve(request.sources.size());
  // Built once from the whole selection and then asked about each target in turn.
  SelectionInspection selection(request.sources);
  for (const std::string& source : request.sources) {
    if (cancelled.load(std::memory_order_relaxed)) TX_TRY(planning_cancelled());
    std::string target = fileops::join_path(request.destination, TX_TRY(item_name(request, source)));
    if (is_same_item(source, target)) {
      TX_TRY(refuse("Copy was not started: source and destination are the same item"));
    }
    if (auto refused = selection.check(target)) TX_TRY(refuse(refused->message));
    items.push_back(planned_item(source, std::move(target)));
  }
  return items;
}

}  // namespace

Result<records::CopyPreflight> run_copy_preflight(CopyPlanningState& state,
                                                  const PreflightRequest& request,
                                                  const operations::OperationControl& control) {
  const std::vector<PlannedItem> items = TX_TRY(checked_items(request, control.cancelled()));
  PlanScan scan = TX_TRY(build_local_copy_plan(state.planning_place(), items, control.cancelled()));
  if (std::holds_alternative<PlanningCancelled>(scan)) TX_TRY(planning_cancelled());
  if (auto* refused = std::get_if<records::FileOperationOutcome>(&scan)) {
    return fail_text(ErrorKind::Invalid, std::move(refused->message));
  }
  LocalCopyPlan plan = std::get<LocalCopyPlan>(std::move(scan));
  // The counts are copied into the reply here because the store call below moves the plan away.
  records::CopyPreflight reply{.token = state.next_token(),
                               .items = plan.item_count,
                               .bytes = plan.total_bytes,
                               .folders = plan.folder_count};
  // The destination is inspected inside store, after the scan, so the recorded state is the one
  // found at the moment of storing. If the inspection fails, the plan is dropped and the caller
  // gets the error instead of a token.
  TX_TRY(state.store(reply.token,
                     {.sources = request.sources,
                      .destination = request.destination,
                      .control = control,
                      .copy_as_name = request.copy_as_name,
                      .plan = std::move(plan)},
                     [&] { return inspect_copy_destination(request.destination); }));
  return reply;
}

void cancel_copy_preflight(CopyPlanningState& state, operations::OperationRegistry& registry,
                           std::string_view op_id, const std::optional<std::string>& token) {
  const auto control = registry.get_operation_control(op_id);
  // Read before the cancel and the removal, so the decision rests on the flag as it was when the
  // call came in. An id that no preflight holds is cancelled but not unregistered here.
  const bool held = control && control->held_by_preflight().load();
  registry.cancel_operation_tree(op_id);
  if (token) state.remove(*token);
  if (held) registry.unregister_operation(op_id);
}

void invalidate_copy_preflight(CopyPlanningState& state, std::string_view token) {
  state.remove(token);
}

}  // namespace tx::copyplan
