/*
 * Checks that the provider operation is still active and registered, runs the delete engine on a
 * blocking thread with that operation's id and control, and replies with the outcome or throws a
 * CommandError.
 */
#include "fileops/provider_delete_command.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/command_error.h"
#include "fileops/delete_operation.h"
#include "fileops/file_command_frame.h"
#include "operations/operation_registry.h"
#include "operations/provider_operations.h"

namespace tx::fileops {

core::Task<void> serve_delete_provider_local_sources(core::Call& call, HealthSnapshotReader& health) {
  const auto op_id = call.arg<std::string>("opId");
  const std::vector<std::string> sources = call.path_list_arg("sources");
  const bool permanent = call.arg<bool>("permanent");
  if (!call.state<operations::ProviderOperations>().is_active(op_id)) {
    throw CommandError(std::string(operations::kProviderNoLongerActive));
  }
  // A failed result means that a refused entry was found; it is thrown before anything is deleted.
  if (auto refused = reject_parent_navigation_entries(sources); !refused) {
    throw CommandError(refused.error().text());
  }
  auto& registry = call.state<operations::OperationRegistry>();
  // Taken once here: an operation that finishes meanwhile still has its
  // delete run to the end with this record.
  std::optional<operations::OperationControl> control = registry.get_operation_control(op_id);
  if (!control) throw CommandError(std::string(operations::kProviderNoLongerActive));

  core::App& app = call.app();
  const auto config_dir = app.config_dir();
  const DeleteRequest request{
      .app = app,
      .registry = registry,
      .op_id = op_id,
      .control = *control,
      .permanent = permanent,
      .recycle_bin = system_recycle_bin(config_dir ? std::optional(*config_dir) : std::nullopt),
      .health = health,
  };
  // Filled inside the try. An engine failure arrives as a value and keeps its own text below,
  // while an exception is reported as "Task failed".
  std::optional<Result<records::FileOperationOutcome>> outcome;
  try {
    // The job borrows `request` and `sources` from this coroutine's frame, so it has to be awaited
    // here and not detached.
    outcome.emplace(co_await app.runtime().blocking(
        [&request, &sources] { return run_delete_operation(request, sources); }));
  } catch (const std::exception& error) {
    throw CommandError(fmt::format("Task failed: {}", error.what()));
  }
  if (!*outcome) throw CommandError(outcome->error().text());
  call.reply(**outcome);
}

}  // namespace tx::fileops
