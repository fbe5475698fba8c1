/*
 * Runs create, extract, test and open as blocking jobs supplied by the caller and turns their
 * outcomes into replies. Where an operation id is present it is registered before the job and
 * unregistered after it, whether the job succeeded, returned an error or threw. A job that threw
 * is kept apart from one that returned an error, since most replies prefix only the former. Input
 * structs are moved into the job, so what the handler needs later is copied out first.
 */
#include "archive/archive_job_commands.h"

#include <fmt/format.h>

#include "operations/operation_events.h"

namespace tx::archive {

namespace {

// What a job that produced no result (it threw, or its task was dropped)
// leaves: the runtime's description of the failure.
template <class T>
struct JobOutcome {
  // Failure has two levels: empty means the job gave no answer, while a present value may still
  // hold an error that the job returned. Test the outer level before reading the inner one.
  std::optional<Result<T>> result;
  // Filled only when result is empty.
  std::string failure;
};

// Unlike a plain Result, the outcome lets the caller tell a thrown failure from a returned one and
// word the reply accordingly.
template <class T, class Job>
core::Task<JobOutcome<T>> run_job(core::App& app, Job job) {
  auto guarded = [job = std::move(job)]() mutable -> JobOutcome<T> {
    try {
      return {job(), {}};
    } catch (const std::exception& failure) {
      return {std::nullopt, failure.what()};
    }
  };
  // Catches a failure of the await itself, which the closure's own handler cannot see, and reports
  // it in the same form as a throwing job.
  try {
    co_return co_await app.runtime().blocking(std::move(guarded));
  } catch (const std::exception& failure) {
    co_return JobOutcome<T>{std::nullopt, failure.what()};
  }
}

// Registers the id, or answers the registry's refusal; nothing else happens
// after a refusal.
std::optional<operations::OperationControl> register_or_refuse(core::Call& call, const std::string& op_id) {
  auto control = call.state<operations::OperationRegistry>().register_operation_control(op_id);
  if (!control) {
    call.fail(control.error().text());
    return std::nullopt;
  }
  // The receiver decides how long the record lives: create and extract let it go at once, open
  // keeps it until its job has ended.
  return std::move(*control);
}

// The prefix goes only before the text of a job without a result: "Task failed: " and "disk full"
// give "Task failed: disk full". An error the job returned is sent unchanged.
void reply_void(core::Call& call, const JobOutcome<void>& outcome, std::string_view join_failure_prefix) {
  if (!outcome.result) {
    call.fail(fmt::format("{}{}", join_failure_prefix, outcome.failure));
  } else if (!*outcome.result) {
    call.fail(outcome.result->error().text());
  } else {
    call.reply_null();
  }
}

}  // namespace

// The call is used again after the await, so it must outlive the task. The jobs are read only
// before the await, and the chosen function is copied into the closure.
core::Task<void> run_create_archive(core::Call& call, const ArchiveJobs& jobs) {
  PackJobInput input;
  input.sources = call.path_list_arg("sources");
  input.destination = call.path_arg("destination");
  input.compression = call.optional_arg<std::string>("compression");
  input.op_id = call.optional_arg<std::string>("opId");
  input.overwrite = call.optional_arg<bool>("overwriteExisting");
  core::App& app = call.app();
  auto& registry = call.state<operations::OperationRegistry>();
  // Taken before the input moves into the job. Without an id there is no registration, start event
  // or unregistering, and the job still runs.
  const std::optional<std::string> op_id = input.op_id;
  if (op_id) {
    // The registry keeps its own record; the handler's copy goes at once.
    if (!register_or_refuse(call, *op_id)) co_return;
    // Follows the registration, so a refused id announces nothing, and precedes the move of the
    // input, whose sources it counts.
    operations::emit_operation_start(app, *op_id, "pack", input.sources.size(), 0);
  }
  auto job = [&app, &registry, pack = jobs.pack, input = std::move(input)]() mutable {
    return pack(app, registry, std::move(input));
  };
  const auto outcome = co_await run_job<void>(app, std::move(job));
  // Runs for every outcome, as run_job turns exceptions into values, and comes before the reply,
  // so the id is given up by the time the caller hears the answer.
  if (op_id) registry.unregister_operation(*op_id);
  reply_void(call, outcome, "Task failed: ");
}

core::Task<void> run_extract_archive(core::Call& call, const ArchiveJobs& jobs) {
  ExtractJobInput input;
  input.archive_path = call.path_arg("archivePath");
  input.destination = call.path_arg("destination");
  input.op_id = call.optional_arg<std::string>("opId");
  input.password = call.optional_arg<std::string>("password");
  input.file_mask = call.optional_arg<std::string>("fileMask");
  input.preserve_paths = call.optional_arg<bool>("preservePaths");
  input.overwrite = call.optional_arg<bool>("overwriteExisting");
  core::App& app = call.app();
  auto& registry = call.state<operations::OperationRegistry>();
  const std::optional<std::string> op_id = input.op_id;
  // The job sends its own "op-start".
  if (op_id && !register_or_refuse(call, *op_id)) co_return;
  // Mutable because the input is moved on into the job; the closure is therefore good for one call
  // only.
  auto job = [&app, &registry, extract = jobs.extract, input = std::move(input)]() mutable {
    return extract(app, registry, std::move(input));
  };
  const auto outcome = co_await run_job<void>(app, std::move(job));
  if (op_id) registry.unregister_operation(*op_id);
  reply_void(call, outcome, "Task failed: ");
}

core::Task<void> run_test_archive(core::Call& call, const ArchiveJobs& jobs) {
  TestJobInput input;
  input.archive_path = call.path_arg("archivePath");
  input.password = call.optional_arg<std::string>("password");
  // Testing takes no operation id, so neither the application nor the registry is passed and
  // nothing has to be undone afterwards.
  auto job = [test = jobs.test, input = std::move(input)]() mutable { return test(std::move(input)); };
  const auto outcome = co_await run_job<records::ArchiveTestResult>(call.app(), std::move(job));
  if (!outcome.result)
    call.fail(fmt::format("Archive test failed: {}", outcome.failure));
  else if (!*outcome.result)
    call.fail(outcome.result->error().text());
  else
    call.reply(**outcome.result);
}

core::Task<void> run_open_archive_file(core::Call& call, const ArchiveJobs& jobs) {
  OpenJobInput input;
  input.path = call.path_arg("path");
  input.extract_all = call.arg<bool>("extractAll");
  input.password = call.optional_arg<std::string>("password");
  input.op_id = call.arg<std::string>("opId");
  core::App& app = call.app();
  auto& registry = call.state<operations::OperationRegistry>();
  // The id is a required argument here, so registration and unregistering are unconditional; the
  // copy outlives the input moved into the job.
  const std::string op_id = input.op_id;
  // The record stays with the handler for the whole job and counts as
  // started, without an "op-start" of its own.
  auto control = register_or_refuse(call, op_id);
  if (!control) co_return;
  // Set before the job is handed over, so the job and anyone else reading the record find it
  // already started.
  control->started().store(true);
  auto job = [&app, &registry, open = jobs.open, input = std::move(input)]() mutable {
    return open(app, registry, std::move(input));
  };
  const auto outcome = co_await run_job<void>(app, std::move(job));
  // The handler gives up its own record first and then has the registry drop the id; both happen
  // before the reply.
  control.reset();
  registry.unregister_operation(op_id);
  reply_void(call, outcome, "");
}

}  // namespace tx::archive
