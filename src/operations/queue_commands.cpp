/*
 * Turns queue requests from the main window into OperationRegistry steps and replies. The three
 * enqueue handlers check their arguments, then hand a preparation lambda to prepare_and_enqueue,
 * which runs it on the blocking pool, stores its JSON text and enqueues it. The claim handler goes
 * the other way: it takes an entry from the registry, has its stored text checked on the pool, and
 * replies with the request or with the reason it was given up. The remaining handlers make one
 * registry call and reply. Refusals leave as CommandError carrying the registry's or the
 * preparation's own text.
 */
#include "operations/queue_commands.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/command_error.h"
#include "operations/operation_registry.h"
#include "operations/queued_operation_preparation.h"
#include "operations/queued_operation_rules.h"
#include "shell/shell_types.h"

// The blocking work captures the handler's locals by reference: the frame
// outlives the awaited call (core/runtime.h on GCC 12).
namespace tx::operations {
namespace {

using records::QueuedFileOperation;
using records::QueuedFileOperationKind;

// The handlers call this before reading an argument or touching the registry, so a call from
// another window has no effect on the queue.
void require_main_window(const core::Call& call) {
  if (call.window() != shell::kMainWindow) {
    throw CommandError("Queue is only available to the main window");
  }
}

// Bridges the two error styles: the registry and the preparations return a Result, a command
// refuses by throwing. The value is moved out, so pass a temporary or something no longer needed.
template <class T>
T value_or_refusal(Result<T> result) {
  if (!result) throw CommandError(result.error().text());
  return std::move(*result);
}

// The same bridge for steps with nothing to hand back. Without it a refused step would still be
// answered with null, as if it had worked.
void check_refusal(const Result<void>& result) {
  if (!result) throw CommandError(result.error().text());
}

// Divides the kinds between the handlers: the local and provider ones demand a plain kind, the
// composite one demands the opposite. A kind added to the enum counts as composite until it is
// listed here.
bool is_plain_kind(QueuedFileOperationKind kind) {
  return kind == QueuedFileOperationKind::Copy || kind == QueuedFileOperationKind::Move ||
         kind == QueuedFileOperationKind::Delete;
}

// The prepared record as the queue keeps it: one JSON document, keys in byte
// order, written straight from the record in that order.
template <class Prepared>
Result<StoredRequest> stored_value(Result<Prepared> prepared) {
  if (!prepared) return std::unexpected(std::move(prepared).error());
  // An exception from the JSON writing becomes an ordinary error here, so its text reaches the
  // caller alone. Escaping, it would be caught in prepare_and_enqueue and get the "Queue
  // preparation failed" prefix.
  try {
    return StoredRequest::from_canonical_text(json::to_canonical_text(*prepared));
  } catch (const std::exception& error) {
    return fail_text(ErrorKind::Other, error.what());
  }
}

// Runs the preparation on the blocking pool and enqueues what it made.
template <class Prepare>
core::Task<void> prepare_and_enqueue(core::Call& call, std::string id, Prepare& prepare) {
  // Empty until the pool has answered. It is declared outside the try so that the refusal below is
  // thrown outside it too and keeps its own wording; the prefix is for exceptions.
  std::optional<Result<StoredRequest>> value;
  try {
    auto work = [&prepare] { return prepare(); };
    value.emplace(co_await call.app().runtime().blocking(std::move(work)));
  } catch (const std::exception& error) {
    throw CommandError(fmt::format("Queue preparation failed: {}", error.what()));
  }
  StoredRequest stored = value_or_refusal(std::move(*value));
  // The registry is first touched here, after the preparation has succeeded, so a failed
  // preparation leaves nothing in the queue.
  check_refusal(call.state<OperationRegistry>().enqueue_operation(std::move(id), std::move(stored)));
  call.reply_null();
}

// The claim reply for an entry that will not run: an error and no request. It returns the optional
// because that is the reply's type, whose empty state already means that nothing was claimed.
std::optional<QueueClaim> given_up(std::string id, std::string error) {
  return QueueClaim{.id = std::move(id), .request = std::nullopt, .error = std::move(error)};
}

}  // namespace

core::Task<void> handle_queue_local_operation(core::Call call) {
  require_main_window(call);
  auto id = call.arg<std::string>("id");
  auto request = call.arg<QueuedFileOperation>("request");
  if (!is_queue_token(id) || !is_plain_kind(request.kind)) {
    throw CommandError("Invalid queued operation identifier");
  }
  // The lambda moves the request away, so it may run once and the request must not be read
  // afterwards. The kind is therefore checked before this point.
  auto prepare = [&request] { return stored_value(prepare_local_operation(std::move(request))); };
  co_await prepare_and_enqueue(call, std::move(id), prepare);
}

core::Task<void> handle_queue_provider_operation(core::Call call) {
  require_main_window(call);
  auto id = call.arg<std::string>("id");
  auto request = call.arg<QueuedFileOperation>("request");
  auto owner_token = call.arg<std::string>("ownerToken");
  if (!is_queue_token(id) || !is_plain_kind(request.kind)) {
    throw CommandError("Invalid queued operation identifier");
  }
  // Both captures are moved from when this runs; they are locals of this coroutine, which stays
  // suspended until the preparation is done.
  auto prepare = [&request, &owner_token] {
    return stored_value(prepare_provider_operation(std::move(request), std::move(owner_token)));
  };
  co_await prepare_and_enqueue(call, std::move(id), prepare);
}

core::Task<void> handle_queue_composite_operation(core::Call call) {
  require_main_window(call);
  auto id = call.arg<std::string>("id");
  auto request = call.arg<QueuedFileOperation>("request");
  auto owner_token = call.arg<std::string>("ownerToken");
  const auto outputs = call.arg<std::vector<std::string>>("guardedOutputs");
  // The kind test is the reverse of the other two handlers: a copy, move or delete is refused
  // here.
  if (!is_queue_token(id) || is_plain_kind(request.kind)) {
    throw CommandError("Invalid composite operation");
  }
  // The outputs are passed on as they are, while the request and the token are moved.
  auto prepare = [&request, &owner_token, &outputs] {
    return stored_value(
        prepare_composite_operation(std::move(request), std::move(owner_token), outputs));
  };
  co_await prepare_and_enqueue(call, std::move(id), prepare);
}

core::Task<void> handle_queue_claim_operation(core::Call call) {
  require_main_window(call);
  const auto chosen = call.optional_arg<std::string>("id");
  auto& registry = call.state<OperationRegistry>();
  // Two layers: a refusal by the registry is thrown, while an empty optional inside a good result
  // means there was nothing to claim and is answered with null.
  std::optional<QueueEntry> claimed =
      value_or_refusal(chosen ? registry.claim_queued_operation(*chosen)
                              : registry.claim_next_queued_operation());
  if (!claimed) {
    call.reply_null();
    co_return;
  }
  QueueEntry entry = std::move(*claimed);

  // The entry waits in the claimed list, where a cancel still reaches it,
  // while its objects are identified again.
  std::optional<std::string> failure;
  // Both ways to fail, an error result and an exception, end up in `failure`. An exception leaving
  // the handler here would skip the abandon below and leave the entry claimed.
  try {
    // The worker reads the text held by `entry`, so the entry must not be moved from until the
    // check has finished.
    const std::string_view stored = entry.request.text();
    auto work = [&stored] { return check_claimed_operation(stored); };
    const Result<void> checked = co_await call.app().runtime().blocking(std::move(work));
    if (!checked) failure = checked.error().text();
  } catch (const std::exception& error) {
    failure = fmt::format("Queue validation failed: {}", error.what());
  }
  if (failure) {
    // The text and the id are still needed for the reply, so they are moved only in the last step,
    // after the failure is recorded and the entry abandoned.
    check_refusal(registry.record_queue_failure(entry.id, *failure));
    value_or_refusal(registry.abandon_queued_operation(entry.id));
    call.reply(given_up(std::move(entry.id), std::move(*failure)));
    co_return;
  }
  // Asked after the await, since a cancel may have arrived while the check was running. An entry
  // whose control is gone is treated like a cancelled one: it is abandoned, but no failure is
  // recorded.
  const auto control = registry.get_operation_control(entry.id);
  if (!control || control->cancelled().load()) {
    value_or_refusal(registry.abandon_queued_operation(entry.id));
    call.reply(given_up(std::move(entry.id), std::string(kQueuedOperationCancelled)));
    co_return;
  }
  call.reply(std::optional<QueueClaim>{
      QueueClaim{.id = std::move(entry.id), .request = std::move(entry.request), .error = std::nullopt}});
}

void handle_queue_move_operation(core::Call& call) {
  require_main_window(call);
  const auto id = call.arg<std::string>("id");
  const auto before = call.arg<std::string>("before");
  // The registry's answer is the reply; a refusal is thrown instead.
  call.reply(value_or_refusal(call.state<OperationRegistry>().move_queued_operation(id, before)));
}

void handle_queue_remove_operation(core::Call& call) {
  require_main_window(call);
  const auto id = call.arg<std::string>("id");
  // This registry call has no refusal to unpack, so its result goes straight into the reply.
  call.reply(call.state<OperationRegistry>().remove_queued_operation(id));
}

void handle_queue_prepare_child(core::Call& call) {
  require_main_window(call);
  const auto parent = call.arg<std::string>("parent");
  const auto child = call.arg<std::string>("child");
  // A refusal must surface here, because the null reply tells the window that the child was
  // prepared.
  check_refusal(call.state<OperationRegistry>().prepare_composite_child(parent, child));
  call.reply_null();
}

void handle_queue_release_child(core::Call& call) {
  require_main_window(call);
  const auto child = call.arg<std::string>("child");
  check_refusal(call.state<OperationRegistry>().release_composite_child(child));
  call.reply_null();
}

void handle_queue_record_failure(core::Call& call) {
  require_main_window(call);
  const auto id = call.arg<std::string>("id");
  const auto message = call.arg<std::string>("message");
  // The same registry step that a failed claim takes by itself; here the window supplies the
  // message.
  check_refusal(call.state<OperationRegistry>().record_queue_failure(id, message));
  call.reply_null();
}

void handle_queue_dismiss_failure(core::Call& call) {
  require_main_window(call);
  const auto id = call.arg<std::string>("id");
  // Nothing is checked, so the reply is null whatever the registry found under this id.
  call.state<OperationRegistry>().dismiss_queue_failure(id);
  call.reply_null();
}

void handle_queue_finish_operation(core::Call& call) {
  require_main_window(call);
  const auto id = call.arg<std::string>("id");
  call.reply(value_or_refusal(call.state<OperationRegistry>().finish_queued_operation(id)));
}

void handle_queue_abandon_operation(core::Call& call) {
  require_main_window(call);
  const auto id = call.arg<std::string>("id");
  // A claim answered with an error has already taken this step, so this is for entries whose claim
  // succeeded.
  call.reply(value_or_refusal(call.state<OperationRegistry>().abandon_queued_operation(id)));
}

void handle_queue_resolve_interrupted(core::Call& call) {
  require_main_window(call);
  const auto id = call.arg<std::string>("id");
  call.reply(value_or_refusal(call.state<OperationRegistry>().resolve_interrupted_operation(id)));
}

void handle_queue_session_snapshot(core::Call& call) {
  require_main_window(call);
  call.reply(call.state<OperationRegistry>().snapshot_operation_queue());
}

}  // namespace tx::operations
