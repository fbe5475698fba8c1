/*
 * Turns the interface's calls into steps of a provider operation: begin, a checkpoint between
 * items, then finish. Arguments are read by name, the work is passed on, and the call ends in a
 * null reply or a CommandError with the refusal's text. A checkpoint first tries to answer at once
 * and goes to the blocking pool only when that attempt declines.
 */
#include "operations/provider_commands.h"

#include <string>

#include "core/command_error.h"
#include "operations/operation_events.h"
#include "operations/provider_operations.h"

namespace tx::operations {

void handle_begin_provider_operation(core::Call& call) {
  const auto op_id = call.arg<std::string>("opId");
  const auto operation = call.arg<std::string>("operation");
  const auto files_total = call.arg<std::uint64_t>("filesTotal");
  auto begun = call.state<ProviderOperations>().begin(
      call.app(), call.state<OperationRegistry>(), op_id, operation, files_total);
  // The refusal's text reaches the interface unchanged, whether it came from the word check, the
  // registry or the admission.
  if (!begun) throw CommandError(begun.error().text());
  call.reply_null();
}

bool checkpoint_provider_operation_at_once(core::Call& call) {
  const auto op_id = call.arg<std::string>("opId");
  const auto operation = call.arg<std::string>("operation");
  const auto current_item = call.arg<std::string>("currentItem");
  const auto files_processed = call.arg<std::uint64_t>("filesProcessed");
  const auto files_total = call.arg<std::uint64_t>("filesTotal");
  const auto control = call.state<OperationRegistry>().get_operation_control(op_id);
  // An unknown id is declined as well, so that the task's path produces the "no longer active"
  // error. Pause is tested before cancel, so an operation that is both also takes that path. No
  // reply has been sent at this point, which leaves the call free to be answered there.
  if (!control || control->paused().load()) return false;
  if (control->cancelled().load()) throw CommandError("Operation cancelled");
  emit_operation_progress(call.app(), op_id, operation, current_item,
                          {.files_completed = files_processed, .files_total = files_total});
  call.reply_null();
  return true;
}

// The call is taken by value so that it lives in the coroutine's frame across the wait.
core::Task<void> handle_checkpoint_provider_operation(core::Call call) {
  // Between items nearly every checkpoint finds its operation running: it
  // reports at once. Only a paused one waits, on a pool thread that it keeps
  // until the operation is resumed or cancelled.
  if (checkpoint_provider_operation_at_once(call)) co_return;
  // Read again as owned strings, since the attempt above hands nothing over. The lambda refers to
  // these locals, which stay alive in the suspended frame until the pool's work is done.
  const auto op_id = call.arg<std::string>("opId");
  const auto operation = call.arg<std::string>("operation");
  const auto current_item = call.arg<std::string>("currentItem");
  const auto files_processed = call.arg<std::uint64_t>("filesProcessed");
  const auto files_total = call.arg<std::uint64_t>("filesTotal");
  core::App& app = call.app();
  auto& registry = call.state<OperationRegistry>();
  const Result<void> passed = co_await app.runtime().blocking([&] {
    return checkpoint_provider_operation(app, registry, op_id, operation, current_item,
                                         files_processed, files_total);
  });
  // The pool's work returns a failure as a value, and it becomes an exception only here, after the
  // wait.
  if (!passed) throw CommandError(passed.error().text());
  call.reply_null();
}

void handle_finish_provider_operation(core::Call& call) {
  // The page's own account of the outcome is passed on as given; only the error text may be
  // absent.
  OpCompletePayload completion{
      .op_id = call.arg<std::string>("opId"),
      .operation = call.arg<std::string>("operation"),
      .success = call.arg<bool>("success"),
      .files_count = call.arg<std::uint64_t>("filesProcessed"),
      .files_failed = call.arg<std::uint64_t>("filesFailed"),
      .partial_success = call.arg<bool>("partialSuccess"),
      .error = call.optional_arg<std::string>("error"),
      .user_cancelled = call.arg<bool>("userCancelled"),
  };
  auto finished = call.state<ProviderOperations>().finish(
      call.app(), call.state<OperationRegistry>(), std::move(completion));
  if (!finished) throw CommandError(finished.error().text());
  call.reply_null();
}

}  // namespace tx::operations
