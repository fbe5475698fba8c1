#include "copyplan/copy_start.h"

#include <variant>

#include "copyplan/copy_plan_scan.h"
#include "copyplan/copy_validation.h"
#include "fileops/copy_run.h"
#include "fileops/free_space.h"
#include "fileops/path_parts.h"

namespace tx::copyplan {
namespace {

using records::FileOperationOutcome;

constexpr std::string_view kRoutedElsewhere =
    "Native copy received an archive, device, or provider path; route it through its dedicated "
    "executor";
// No preflight stores a plan in this build, so no token can name one.
constexpr std::string_view kPlanNoLongerValid =
    "Copy was not started: the preflight plan is no longer valid. Review the copy again.";

bool is_shell_namespace_path(std::string_view path) { return path.starts_with("::{"); }

// The checks before planning; the pairs to plan when they pass.
std::variant<std::vector<PlannedItem>, FileOperationOutcome, Error> plan_items(
    const CopyItemsRequest& request) {
  for (const std::string& source : request.sources) {
    if (is_shell_namespace_path(source)) return report_non_filesystem_location(source);
  }
  if (is_shell_namespace_path(request.destination)) {
    return report_non_filesystem_location(request.destination);
  }
  const bool virtual_path =
      is_virtual_location_path(request.destination) ||
      std::ranges::any_of(request.sources, [](const std::string& s) { return is_virtual_location_path(s); });
  if (virtual_path) return Error::with_text(ErrorKind::Invalid, std::string(kRoutedElsewhere));

  std::vector<PlannedItem> items;
  for (const std::string& source : request.sources) {
    const auto name = fileops::final_component(source);
    if (!name) return report_invalid_source(source);
    std::string target = fileops::join_path(request.destination, *name);
    if (is_same_path(source, target) || names_same_object(source, target)) {
      return report_same_item_conflict(source);
    }
    if (auto refused = inspect_copy_sources_and_destination(request.sources, target)) {
      return std::move(*refused);
    }
    std::optional<FolderIdentity> target_folder = nearest_existing_folder(target);
    items.push_back({source, std::move(target), target_folder});
  }
  return items;
}

}  // namespace

Result<FileOperationOutcome> run_copy_items(core::App& app, operations::OperationRegistry& registry,
                                            const std::string& op_id,
                                            const operations::OperationControl& control,
                                            const CopyItemsRequest& request) {
  if (request.preflight_token) {
    return fail_text(ErrorKind::Invalid, std::string(kPlanNoLongerValid));
  }
  return run_unplanned_copy(app, registry, op_id, control, request);
}

Result<FileOperationOutcome> run_unplanned_copy(core::App& app,
                                                operations::OperationRegistry& registry,
                                                const std::string& op_id,
                                                const operations::OperationControl& control,
                                                const CopyItemsRequest& request) {
  auto checked = plan_items(request);
  if (auto* refused = std::get_if<FileOperationOutcome>(&checked)) return std::move(*refused);
  if (auto* error = std::get_if<Error>(&checked)) return fail(std::move(*error));
  const auto& items = std::get<std::vector<PlannedItem>>(checked);

  PlanScan scan = TX_TRY(build_local_copy_plan(items, control.cancelled()));
  if (std::holds_alternative<PlanningCancelled>(scan)) return make_cancelled_result();
  if (auto* refused = std::get_if<FileOperationOutcome>(&scan)) return std::move(*refused);
  fileops::LocalCopyPlan plan = std::get<fileops::LocalCopyPlan>(std::move(scan));

  if (request.skip_existing) {
    // Items may be skipped, so no free space is asked for.
    if (plan.special_count > 0) return report_skip_existing_unavailable(plan.special_count);
  } else if (!fileops::ensure_destination_free_space(
                 app, registry,
                 {.op_id = op_id,
                  .operation = "copy",
                  .label = label_for_sources(request.sources),
                  .required_bytes = plan.total_bytes,
                  .destination = request.destination})) {
    return report_not_enough_space();
  }
  if (control.cancelled().load()) return make_cancelled_result();
  return fileops::run_shell_copy_and_collect(
      {.app = app,
       .registry = registry,
       .op_id = op_id,
       .control = control,
       .skip_existing = request.skip_existing,
       .policy = request.policy},
      std::move(plan));
}

}  // namespace tx::copyplan
