/*
 * Answers the portable-device commands by reading arguments, running the device work and replying
 * with its result or error. Browsing and export run as blocking work on the runtime while the
 * coroutine waits; rename and folder creation run within the handler. Copy, move and delete share
 * one path: register the operation, announce the start, run the work, announce the end,
 * unregister, reply. An error from the work becomes an outcome and goes through the same closing
 * steps.
 */
#include "remote/device_commands.h"

#include <exception>

#include "core/app.h"
#include "core/call.h"
#include "core/command_error.h"
#include "core/runtime.h"
#include "operations/operation_events.h"
#include "operations/operation_registry.h"
#include "remote/device_browsing.h"
#include "remote/device_changes.h"
#include "remote/device_export.h"
#include "remote/device_paths.h"
#include "remote/device_transfer.h"

namespace tx::remote {
namespace {

// The operation word is a view: GCC 12 destroys the temporaries of an awaited
// call twice, so nothing the caller's co_await builds may own memory.
core::Task<void> serve_device_transfer(core::Call& call, std::string_view word) {
  const std::string operation(word);
  DeviceTransferRequest request{.operation = operation};
  request.sources = call.path_list_arg("sources");
  if (operation == "delete") {
    request.permanent = call.optional_arg<bool>("permanent");
  } else {
    request.destination = call.path_arg("destination");
  }
  auto op_id = call.optional_arg<std::string>("opId");
  core::App& app = call.app();
  auto& registry = call.state<operations::OperationRegistry>();
  // A caller's own id is used as given; without one, a copy gets an id made from the prefix
  // "device-copy-".
  request.op_id = op_id ? std::move(*op_id) : registry.make_operation_id(fmt::format("device-{}-", operation));
  auto control = registry.register_operation_control(request.op_id);
  // Registration comes before the first event, so a refused operation ends here with neither a
  // start nor a completion sent from this function.
  if (!control) throw CommandError(control.error().text());
  const std::uint64_t total = request.sources.size();
  operations::emit_operation_start(app, request.op_id, operation, total, 0);
  // The work keeps its own copies of the control and the request, whose id is still read here
  // afterwards; the app and the registry are only referred to and must outlive it. Its stop token
  // parameter goes unused because the control is passed along.
  auto work = [&app, &registry, control = *control, request](std::stop_token) {
    return run_device_file_operation(app, device_provider(), registry, control, request);
  };
  Result<records::FileOperationOutcome> result = fail_text(ErrorKind::Io, "Task failed");
  try {
    // A named local moved into the call, since a stop token shares ownership of its state and must
    // not be a temporary of the co_await.
    std::stop_token stop = control->stop_token();
    result = co_await app.runtime().blocking(std::move(stop), std::move(work));
  } catch (const std::exception& failure) {
    // Catching here lets the completion event, the unregistering and the reply below still happen.
    result = fail_text(ErrorKind::Io, fmt::format("Task failed: {}", failure.what()));
  }
  // An error becomes an outcome too, so the caller gets an ordinary reply with the error's text
  // rather than a thrown command error.
  records::FileOperationOutcome outcome =
      result ? std::move(*result) : device_unavailable_outcome(total, result.error().text());
  operations::complete_operation(app, {.op_id = request.op_id,
                                       .operation = operation,
                                       .success = outcome.success,
                                       .files_count = outcome.files_processed,
                                       .files_failed = outcome.files_failed,
                                       .partial_success = outcome.partial_success,
                                       .error = outcome.success ? std::nullopt : std::optional(outcome.message),
                                       .user_cancelled = outcome.user_cancelled});
  registry.unregister_operation(request.op_id);
  call.reply(outcome);
}

}  // namespace

core::Task<void> handle_get_portable_devices(core::Call call) {
  auto devices = co_await call.app().runtime().blocking([] { return list_portable_devices(device_provider()); });
  call.reply(value_or_fail(std::move(devices)));
}

core::Task<void> handle_enumerate_device_path(core::Call call) {
  const std::string path = call.path_arg("path");
  // Capturing by reference works because path lives in this coroutine's frame, which stays until
  // the awaited work is done.
  auto entries = co_await call.app().runtime().blocking([&] { return list_device_folder(device_provider(), path); });
  call.reply(value_or_fail(std::move(entries)));
}

core::Task<void> handle_get_device_breadcrumbs(core::Call call) {
  const std::string path = call.path_arg("path");
  auto steps = co_await call.app().runtime().blocking([&] { return build_device_breadcrumbs(device_provider(), path); });
  call.reply(steps);
}

core::Task<void> handle_get_device_stat(core::Call call) {
  const std::string path = call.path_arg("path");
  // For a path without a closing slash this lists the whole parent folder, so the cost grows with
  // that folder.
  auto stat = co_await call.app().runtime().blocking([&] { return stat_device_item(device_provider(), path); });
  call.reply(value_or_fail(std::move(stat)));
}

core::Task<void> handle_export_device_item(core::Call call) {
  const std::string path = call.path_arg("path");
  core::App& app = call.app();
  auto local = co_await app.runtime().blocking([&] { return export_device_item_for_app(app, path); });
  call.reply(value_or_fail(std::move(local)));
}

// The words are string literals, so the view stays valid for the whole transfer, and call lives in
// this frame while the inner task refers to it.
core::Task<void> handle_device_copy_items_v2(core::Call call) { co_await serve_device_transfer(call, "copy"); }
core::Task<void> handle_device_move_items_v2(core::Call call) { co_await serve_device_transfer(call, "move"); }
core::Task<void> handle_device_delete_items_v2(core::Call call) { co_await serve_device_transfer(call, "delete"); }

// No coroutine: the rename is over when the handler returns, and a slow device holds up the
// calling thread meanwhile.
void handle_device_rename_item_v2(core::Call& call) {
  const std::string old_path = call.path_arg("oldPath");
  const std::string new_name = call.path_arg("newName");
  const Result<void> renamed =
      run_device_rename(device_provider(), call.state<operations::OperationRegistry>(), old_path, new_name);
  if (!renamed) throw CommandError(renamed.error().text());
  call.reply_null();
}

void handle_device_create_folder(core::Call& call) {
  const std::string path = call.path_arg("path");
  const std::string name = call.path_arg("name");
  const Result<void> made =
      run_device_create_folder(device_provider(), call.state<operations::OperationRegistry>(), path, name);
  if (!made) throw CommandError(made.error().text());
  call.reply_null();
}

Result<std::string> export_device_item_for_app(core::App& app, std::string_view path) {
  // If no registry is found, the null pointer is passed on and the export runs without admission.
  return export_device_item_to_local(device_provider(), app.states().find<operations::OperationRegistry>(), path,
                                     make_random_token());
}

}  // namespace tx::remote
