#include "copyplan/copy_commands.h"

#include "copyplan/copy_start.h"
#include "fileops/file_command_frame.h"
#include "operations/operation_registry.h"

namespace tx::copyplan {

core::Task<void> handle_copy_items_v2(core::Call call) {
  CopyItemsRequest request{.sources = call.path_list_arg("sources"),
                           .destination = call.path_arg("destination")};
  auto op_id = call.optional_arg<std::string>("opId");
  request.skip_existing = fileops::read_optional_flag(call, "skipExisting");
  request.policy = call.optional_arg<records::LocalCopyConflictPolicy>("conflictPolicy")
                       .value_or(records::LocalCopyConflictPolicy::Prompt);
  request.preflight_token = call.optional_arg<std::string>("preflightToken");
  // Read so a wrong value is refused like every argument; the metadata
  // receipt step has no journal to apply yet.
  static_cast<void>(fileops::read_optional_flag(call, "metadataReceipt"));
  if (auto refused = fileops::reject_parent_navigation_entries(request.sources); !refused) {
    throw CommandError(refused.error().text());
  }

  const std::uint64_t files_total = request.sources.size();
  core::App& app = call.app();
  auto& registry = call.state<operations::OperationRegistry>();
  fileops::FileOperationEngine engine =
      [&app, &registry, request = std::move(request)](
          const std::string& id, const operations::OperationControl& control) {
        return run_copy_items(app, registry, id, control, request);
      };
  fileops::FileOperationStart start{
      .kind = fileops::FileCommandKind::Copy, .op_id = std::move(op_id), .files_total = files_total};
  co_await fileops::run_file_operation(call, start, engine);
}

}  // namespace tx::copyplan
