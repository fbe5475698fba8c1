/*
 * Turns two calls, one copying a list of sources into a folder and one copying a single source
 * under a new name, into runs of the file operation frame. Each handler reads its arguments,
 * throws CommandError for input it refuses, fills a FileOperationStart and hands it to
 * run_file_operation together with an engine. The engine is a closure holding the request and the
 * state it needs; when the frame calls it with an id and a control, it passes everything to
 * run_copy_items or run_copy_item_as.
 */
#include "copyplan/copy_commands.h"

#include "copyplan/copy_name.h"
#include "copyplan/copy_planning_state.h"
#include "copyplan/copy_start.h"
#include "core/runtime.h"
#include "fileops/file_command_frame.h"
#include "operations/operation_registry.h"

namespace tx::copyplan {
namespace {

bool read_metadata_receipt(const core::Call& call) { return fileops::read_optional_flag(call, "metadataReceipt"); }

records::LocalCopyConflictPolicy read_policy(const core::Call& call) {
  return call.optional_arg<records::LocalCopyConflictPolicy>("conflictPolicy")
      .value_or(records::LocalCopyConflictPolicy::Prompt);
}

// Only the error's text goes into the exception; its kind is dropped here.
void throw_if_refused(const Result<void>& checked) {
  if (!checked) throw CommandError(checked.error().text());
}

using StartBody = Result<records::FileOperationOutcome> (*)(const CopyStart&, const CopyItemsRequest&);

// The engine owns the request but holds app, registry and planning by reference, so these must
// outlive it. The lambda is not mutable: the body sees the request as const.
fileops::FileOperationEngine engine_for(core::Call& call, CopyItemsRequest request, StartBody body) {
  core::App& app = call.app();
  auto& registry = call.state<operations::OperationRegistry>();
  auto& planning = call.state<CopyPlanningState>();
  return [&app, &registry, &planning, body, request = std::move(request)](
             const std::string& id, const operations::OperationControl& control) {
    return body({app, registry, planning, id, control}, request);
  };
}

}  // namespace

core::Task<void> serve_copy_items_v2(core::Call& call, fileops::MetadataReceiptStep& receipt_step) {
  CopyItemsRequest request{.sources = call.path_list_arg("sources"),
                           .destination = call.path_arg("destination")};
  auto op_id = call.optional_arg<std::string>("opId");
  request.skip_existing = fileops::read_optional_flag(call, "skipExisting");
  request.policy = read_policy(call);
  request.preflight_token = call.optional_arg<std::string>("preflightToken");
  const bool metadata_receipt = read_metadata_receipt(call);
  throw_if_refused(fileops::reject_parent_navigation_entries(request.sources));

  // Filled before the request is moved into the engine below; after that move request.sources no
  // longer gives a reliable count for files_total.
  fileops::FileOperationStart start{
      .kind = fileops::FileCommandKind::Copy,
      .op_id = std::move(op_id),
      .files_total = request.sources.size(),
      .metadata_receipt = metadata_receipt,
      .receipt = {.sources = request.sources, .destination = request.destination, .keep_source = true},
      .receipt_step = receipt_step};
  fileops::FileOperationEngine engine = engine_for(call, std::move(request), &run_copy_items);
  // start and engine are locals of this coroutine, so they stay alive until the awaited run ends.
  co_await fileops::run_file_operation(call, start, engine);
}

core::Task<void> serve_copy_item_as_v2(core::Call& call, fileops::MetadataReceiptStep& receipt_step) {
  // A list of one source lets this command share the request type and the source check with the
  // other one. newName is a required argument, so copy_as_name is set and may be dereferenced
  // below; skip_existing keeps its default.
  CopyItemsRequest request{.sources = {call.path_arg("source")},
                           .destination = call.path_arg("destination"),
                           .copy_as_name = call.arg<std::string>("newName")};
  auto op_id = call.optional_arg<std::string>("opId");
  request.policy = read_policy(call);
  request.preflight_token = call.optional_arg<std::string>("preflightToken");
  const bool metadata_receipt = read_metadata_receipt(call);
  throw_if_refused(fileops::reject_parent_navigation_entries(request.sources));
  // The name is the copy's own, in the destination: never a way out of it.
  throw_if_refused(check_copy_name(*request.copy_as_name));

  fileops::FileOperationStart start{.kind = fileops::FileCommandKind::Copy,
                                    .op_id = std::move(op_id),
                                    .files_total = 1,
                                    .metadata_receipt = metadata_receipt,
                                    .receipt = {.sources = request.sources,
                                                .destination = request.destination,
                                                .new_name = request.copy_as_name,
                                                .keep_source = true},
                                    .receipt_step = receipt_step};
  fileops::FileOperationEngine engine = engine_for(call, std::move(request), &run_copy_item_as);
  co_await fileops::run_file_operation(call, start, engine);
}

}  // namespace tx::copyplan
