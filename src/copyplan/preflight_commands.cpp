/*
 * Connects the three preflight commands to the planning state and the operation registry they
 * share. A preflight checks its arguments, registers its operation id, plans as blocking work in
 * the runtime and replies once the coroutine resumes. The other two commands act on the shared
 * state directly and reply null.
 */
#include "copyplan/preflight_commands.h"

#include <fmt/format.h>

#include <exception>

#include "copyplan/copy_name.h"
#include "copyplan/copy_planning_state.h"
#include "copyplan/copy_preflight.h"
#include "core/runtime.h"
#include "fileops/file_command_frame.h"
#include "operations/operation_registry.h"

namespace tx::copyplan {

core::Task<void> handle_preflight_local_copy_v2(core::Call call) {
  PreflightRequest request{.sources = call.path_list_arg("sources"),
                           .destination = call.path_arg("destination"),
                           .copy_as_name = call.optional_arg<std::string>("copyAsName")};
  const auto op_id = call.arg<std::string>("opId");
  // Both checks come before the registration, so a refused request leaves no id behind.
  if (auto refused = fileops::reject_parent_navigation_entries(request.sources); !refused) {
    throw CommandError(refused.error().text());
  }
  if (auto refused = check_used_copy_name(request.sources, request.copy_as_name); !refused) {
    throw CommandError(refused.error().text());
  }
  auto& registry = call.state<operations::OperationRegistry>();
  auto& planning = call.state<CopyPlanningState>();
  auto control = registry.register_operation_control(op_id);
  if (!control) throw CommandError(control.error().text());
  // Set before the planning starts, so that code looking at the control meanwhile already finds it
  // marked.
  control->held_by_preflight().store(true);

  auto work = [&planning, request = std::move(request),
               control = *control]() -> Result<records::CopyPreflight> {
    // An exception becomes an error result, so it too reaches the failure branch after the await,
    // which unregisters the id.
    try {
      return run_copy_preflight(planning, request, control);
    } catch (const std::exception& failure) {
      return fail_text(ErrorKind::Other, fmt::format("Copy preflight task failed: {}", failure.what()));
    }
  };
  Result<records::CopyPreflight> planned = co_await call.app().runtime().blocking(std::move(work));
  if (!planned) {
    registry.unregister_operation(op_id);
    throw CommandError(planned.error().text());
  }
  call.reply(*planned);
}

void handle_cancel_local_copy_preflight_v2(core::Call& call) {
  const auto op_id = call.arg<std::string>("opId");
  const auto token = call.optional_arg<std::string>("token");
  cancel_copy_preflight(call.state<CopyPlanningState>(), call.state<operations::OperationRegistry>(),
                        op_id, token);
  call.reply_null();
}

void handle_invalidate_local_copy_preflight_v2(core::Call& call) {
  invalidate_copy_preflight(call.state<CopyPlanningState>(), call.arg<std::string>("token"));
  call.reply_null();
}

}  // namespace tx::copyplan
