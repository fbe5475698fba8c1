/*
 * Serves the two commands in the same shape: read and check the arguments, fill a receipt, wrap
 * the actual work in an engine closure, and await run_file_operation with both. The closure
 * receives the operation id and control only when the frame calls it, so nothing is moved or
 * duplicated while the handler prepares. Arguments refused here throw CommandError before the
 * frame is entered.
 */
#include "fileops/move_duplicate_commands.h"

#include <fmt/format.h>

#include <filesystem>

#include "core/runtime.h"
#include "fileops/duplicate_operation.h"
#include "fileops/file_command_frame.h"
#include "fileops/move_operation.h"
#include "fileops/skip_existing_move.h"
#include "operations/operation_registry.h"
#include "platform/file_name_rule.h"

namespace tx::fileops {
core::Task<void> serve_move_items_v2(core::Call& call, MetadataReceiptStep& receipt_step) {
  std::vector<std::string> sources = call.path_list_arg("sources");
  std::string destination = call.path_arg("destination");
  auto op_id = call.optional_arg<std::string>("opId");
  const bool skip_existing = read_optional_flag(call, "skipExisting");
  const bool metadata_receipt = read_optional_flag(call, "metadataReceipt");
  // Despite its name, `refused` holds an error only when an entry was rejected; a list that passed
  // tests true.
  if (auto refused = reject_parent_navigation_entries(sources); !refused) {
    throw CommandError(refused.error().text());
  }

  // The count and the receipt's copies must be taken before the closure below moves `sources` and
  // `destination` away; afterwards the count would be 0 and the receipt blank.
  const std::uint64_t files_total = sources.size();
  FileOperationReceipt receipt{.sources = sources, .destination = destination, .keep_source = false};
  core::App& app = call.app();
  auto& registry = call.state<operations::OperationRegistry>();
  // The closure owns its paths but only refers to the app and the registry, so both have to
  // outlive the operation.
  FileOperationEngine engine =
      [&app, &registry, skip_existing, sources = std::move(sources),
       destination = std::move(destination)](const std::string& id,
                                             const operations::OperationControl& control)
      -> Result<records::FileOperationOutcome> {
    if (skip_existing) {
      return move_items_skipping_existing(
          {.app = app, .registry = registry, .op_id = id, .control = control}, sources, destination);
    }
    return run_move_operation(app, sources, destination, id, control, registry);
  };
  FileOperationStart start{.kind = FileCommandKind::Move,
                           .op_id = std::move(op_id),
                           .files_total = files_total,
                           .metadata_receipt = metadata_receipt,
                           .receipt = std::move(receipt),
                           .receipt_step = receipt_step};
  // `start` and `engine` are locals of this coroutine, so they stay alive while it is suspended
  // here.
  co_await run_file_operation(call, start, engine);
}

core::Task<void> serve_duplicate_item_v2(core::Call& call, MetadataReceiptStep& receipt_step) {
  std::string source = call.path_arg("source");
  std::string new_name = call.arg<std::string>("newName");
  auto op_id = call.optional_arg<std::string>("opId");
  const bool metadata_receipt = read_optional_flag(call, "metadataReceipt");
  if (!platform::is_valid_file_name(new_name)) {
    throw CommandError(fmt::format("Invalid new name: {}", new_name));
  }
  // The duplicate lands beside its source.
  const auto parent = std::filesystem::path(source).parent_path();
  // Copies `source` and `new_name` before the closure takes them. For "/a/b.txt" the destination
  // recorded is "/a".
  FileOperationReceipt receipt{
      .sources = {source}, .destination = parent.string(), .new_name = new_name, .keep_source = true};

  core::App& app = call.app();
  auto& registry = call.state<operations::OperationRegistry>();
  FileOperationEngine engine = [&app, &registry, source = std::move(source),
                                new_name = std::move(new_name)](
                                   const std::string& id, const operations::OperationControl& control) {
    return run_duplicate_operation(app, source, new_name, id, control, registry);
  };
  FileOperationStart start{.kind = FileCommandKind::Duplicate,
                           .op_id = std::move(op_id),
                           .files_total = 1,
                           .metadata_receipt = metadata_receipt,
                           .receipt = std::move(receipt),
                           .receipt_step = receipt_step};
  co_await run_file_operation(call, start, engine);
}

}  // namespace tx::fileops
