/*
 * Carries the in-place archive calls from arguments to a single reply, with the rewriting itself
 * done in a blocking job. Copy, delete and move fix an operation id and register it before the job
 * starts, so a refused id ends the call before the archive is touched. Their job's result then
 * passes through finish_registered_operation, which must run before the reply because its return
 * value is what gets sent. Calls marked internal skip both registry steps, and mkdir never takes
 * them. Exceptions are turned into error results on the way, so a failed job still reaches the
 * finishing step.
 */
#include "archive/archive_edit_commands.h"

#include <chrono>

#include <fmt/format.h>

#include "archive/archive_copy_job.h"
#include "archive/archive_member_edits.h"
#include "archive/archive_move.h"
#include "archive/archive_mutation_lock.h"
#include "operations/operation_events.h"
#include "operations/operation_registry.h"

namespace tx::archive {

namespace {

using Outcome = records::FileOperationOutcome;

// A job that threw, or whose task the runtime dropped, answers the runtime's
// description of the failure alone.
template <class T, class Job>
core::Task<Result<T>> run_edit_job(core::App& app, Job job) {
  // The closure takes the job over by move and carries it to the worker; mutable lets a job that
  // consumes its own captures be called.
  auto guarded = [job = std::move(job)]() mutable -> Result<T> {
    try {
      return job();
    } catch (const std::exception& failure) {
      return fail_text(ErrorKind::Other, failure.what());
    }
  };
  // The closure above catches only what the job throws. This second guard covers the await itself,
  // when the runtime cannot run the closure or hand back its result.
  try {
    co_return co_await app.runtime().blocking(std::move(guarded));
  } catch (const std::exception& failure) {
    co_return fail_text(ErrorKind::Other, failure.what());
  }
}

void reply_outcome(core::Call& call, const Result<Outcome>& result) {
  if (result)
    call.reply(*result);
  else
    call.fail(result.error().text());
}

// The arguments `archive_copy` and `archive_move` share, in reading order.
ArchiveCopyRequest read_copy_request(const core::Call& call) {
  // The registered flag is left to the callers, which set it differently: copy derives it from
  // internalOperation, move sets it to false.
  ArchiveCopyRequest request;
  request.sources = call.path_list_arg("sources");
  request.destination = call.path_arg("destination");
  request.op_id = call.optional_arg<std::string>("opId");
  request.passwords = call.optional_arg<ArchivePasswords>("passwords");
  request.file_mask = call.optional_arg<std::string>("fileMask");
  request.preserve_paths = call.optional_arg<bool>("preservePaths");
  request.overwrite = call.optional_arg<bool>("overwriteExisting");
  return request;
}

// A clock set before 1970 gives a negative count, which the unsigned cast would wrap: -1 would
// become 18446744073709551615. Such times answer 0.
std::uint64_t unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

}  // namespace

core::Task<void> handle_archive_copy(core::Call call) {
  ArchiveCopyRequest request = read_copy_request(call);
  const bool internal = call.optional_arg<bool>("internalOperation").value_or(false);
  request.registered = !internal;
  core::App& app = call.app();
  auto& registry = call.state<operations::OperationRegistry>();
  if (!internal) {
    if (!request.op_id) request.op_id = fmt::format("archive-job-{}", next_archive_edit_sequence());
    // The registry keeps its own record; the handler's copy goes at once.
    if (auto control = registry.register_operation_control(*request.op_id); !control) {
      call.fail(control.error().text());
      co_return;
    }
  }
  // Copied before the request moves into the job, since the finishing step needs the id
  // afterwards. It can be empty only for an internal call, which skips that step.
  const std::optional<std::string> op_id = request.op_id;
  auto job = [&app, request = std::move(request)]() { return archive_copy_job(app, request); };
  auto result = co_await run_edit_job<Outcome>(app, std::move(job));
  if (!internal) result = operations::finish_registered_operation(registry, *op_id, app, kCopyOperation, std::move(result));
  reply_outcome(call, result);
}

core::Task<void> handle_archive_delete(core::Call call) {
  auto sources = call.path_list_arg("sources");
  (void)call.optional_arg<bool>("permanent");  // members are always removed for good
  std::optional<std::string> op_id = call.optional_arg<std::string>("opId");
  const bool internal = call.optional_arg<bool>("internalOperation").value_or(false);
  core::App& app = call.app();
  // A null registry means an internal call or a lookup that found none; either way the delete runs
  // unregistered. A non-null one implies a call that is not internal, for which the next line
  // fills in a missing id, so *op_id always has a value where the registry is used.
  auto* registry = internal ? nullptr : app.states().find<operations::OperationRegistry>();
  if (!internal && !op_id) op_id = fmt::format("archive-job-{}", next_archive_edit_sequence());
  if (registry) {
    if (auto control = registry->register_operation_control(*op_id); !control) {
      call.fail(control.error().text());
      co_return;
    }
  }
  const bool owns = registry != nullptr;
  // The sources are moved in but op_id is copied, because the handler still reads it after the
  // await. The owns flag tells the job whether this handler registered the id.
  auto job = [&app, sources = std::move(sources), op_id, owns]() {
    return delete_archive_members(app, sources, op_id, owns);
  };
  auto result = co_await run_edit_job<Outcome>(app, std::move(job));
  if (registry) result = operations::finish_registered_operation(*registry, *op_id, app, "delete", std::move(result));
  reply_outcome(call, result);
}

core::Task<void> handle_archive_mkdir(core::Call call) {
  std::string path = call.path_arg("path");
  std::string name = call.arg<std::string>("name");
  core::App& app = call.app();
  // Built from the clock, for example "archive-mkdir-1700000000000", and handed only to the job;
  // nothing is registered under it here.
  std::string op_id = fmt::format("archive-mkdir-{}", unix_millis());
  // The job answers a bool only because the shared runner needs a result type; the value is
  // ignored and success replies null.
  auto job = [&app, path = std::move(path), name = std::move(name), op_id = std::move(op_id)]() -> Result<bool> {
    TX_TRY(create_archive_folder(app, path, name, op_id));
    return true;
  };
  auto result = co_await run_edit_job<bool>(app, std::move(job));
  if (result)
    call.reply_null();
  else
    call.fail(result.error().text());
}

core::Task<void> handle_archive_move(core::Call call) {
  ArchiveCopyRequest request = read_copy_request(call);
  // Stays false although this handler registers the id itself; unlike the copy job,
  // run_archive_move is handed the registry.
  request.registered = false;
  if (!request.op_id) request.op_id = fmt::format("archive-move-{}", next_archive_edit_sequence());
  core::App& app = call.app();
  auto& registry = call.state<operations::OperationRegistry>();
  if (auto control = registry.register_operation_control(*request.op_id); !control) {
    call.fail(control.error().text());
    co_return;
  }
  const std::string op_id = *request.op_id;
  // Sent after registration, so a refused id produces no start event, and before the request is
  // moved into the job, while its sources can still be counted.
  operations::emit_operation_start(app, op_id, "move", request.sources.size(), 0);
  auto job = [&app, &registry, request = std::move(request)]() { return run_archive_move(app, registry, request); };
  auto result = co_await run_edit_job<Outcome>(app, std::move(job));
  result = operations::finish_registered_operation(registry, op_id, app, "move", std::move(result));
  reply_outcome(call, result);
}

}  // namespace tx::archive
