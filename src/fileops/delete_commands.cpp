/*
 * Turns a delete request into a run of the shared file command frame. The arguments are read and
 * checked first, so a refused path ends the command before anything is set up. The delete itself
 * is wrapped in an engine that takes the operation's id and control as arguments.
 */
#include "fileops/delete_commands.h"

#include "core/app.h"
#include "core/command_error.h"
#include "core/runtime.h"
#include "fileops/delete_operation.h"
#include "fileops/file_command_frame.h"
#include "operations/operation_registry.h"

namespace tx::fileops {

core::Task<void> serve_delete_items_v2(core::Call& call, HealthSnapshotReader& health) {
  std::vector<std::string> sources = call.path_list_arg("sources");
  const bool permanent = read_optional_flag(call, "permanent");
  auto op_id = call.optional_arg<std::string>("opId");
  if (auto refused = reject_parent_navigation_entries(sources); !refused) {
    throw CommandError(refused.error().text());
  }

  core::App& app = call.app();
  auto& registry = call.state<operations::OperationRegistry>();
  auto config_dir = app.config_dir();
  // Read before the list is moved into the engine, which leaves it empty.
  const std::uint64_t files_total = sources.size();
  // The engine owns the path list, the reader and the bin access, while app and registry are held
  // by reference and must outlive it. The caller's health reader is moved from here.
  FileOperationEngine engine =
      [&app, &registry, sources = std::move(sources), permanent, health = std::move(health),
       recycle_bin = system_recycle_bin(config_dir ? std::optional(*config_dir) : std::nullopt)](
          const std::string& id, const operations::OperationControl& control) {
        return run_delete_operation({.app = app,
                                     .registry = registry,
                                     .op_id = id,
                                     .control = control,
                                     .permanent = permanent,
                                     .recycle_bin = recycle_bin,
                                     .health = health},
                                    sources);
      };
  FileOperationStart start{
      .kind = FileCommandKind::Delete, .op_id = std::move(op_id), .files_total = files_total};
  co_await run_file_operation(call, start, engine);
}

}  // namespace tx::fileops
