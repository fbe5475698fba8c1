/*
 * Connects the comparison commands to the functions that do their work. Start, cancel and close
 * call theirs directly and reply before the handler returns. The others go through
 * reply_from_pool, which moves the decoded request into a closure, awaits it on the blocking pool
 * and then replies. Executing a session also needs the application, the operation registry and the
 * engines, so it builds its own closure but shares on_blocking_pool and its handling of
 * exceptions.
 */
#include "sync/sync_commands.h"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/command_error.h"
#include "operations/operation_registry.h"
#include "sync/sync_actions.h"
#include "sync/sync_comparison.h"
#include "sync/sync_execution.h"
#include "sync/sync_page.h"
#include "sync/sync_results.h"
#include "sync/sync_session.h"

namespace tx::sync {
namespace {

// A body that ends by an exception (rather than its error value) fails the
// command with its own "… worker failed: {}" text.
template <class Body>
core::Task<std::invoke_result_t<Body>> on_blocking_pool(core::Call& call, Body body,
                                                         std::string_view failure_text) {
  using Outcome = std::invoke_result_t<Body>;
  // Stays empty only when an exception ended the work; an error value returned by the body fills
  // it and passes through unchanged.
  std::optional<Outcome> outcome;
  std::string failure;
  try {
    outcome.emplace(co_await call.app().runtime().blocking(std::move(body)));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!outcome) {
    // The pattern is known only at run time, hence fmt::runtime. "Sync page worker failed: {}"
    // with a what() of "out of range" becomes "Sync page worker failed: out of range".
    co_return Outcome(fail(Error::with_text(ErrorKind::Other, fmt::format(fmt::runtime(failure_text), failure))));
  }
  co_return std::move(*outcome);
}

// Reads `request`, awaits `body` with it and the registry on the blocking
// pool, and replies with its outcome.
template <class Request, class Body>
core::Task<void> reply_from_pool(core::Call call, Body body, std::string_view failure_text) {
  auto request = call.arg<Request>("request");
  auto& registry = call.state<SyncSessionRegistry>();
  // The closure owns the request but only refers to the registry, which must outlive the work.
  auto work = [&registry, request = std::move(request), body] { return body(registry, request); };
  auto outcome = co_await on_blocking_pool(call, std::move(work), failure_text);
  call.reply(value_or_fail(std::move(outcome)));
}

}  // namespace

void handle_start_sync_compare(core::Call& call) {
  const auto request = call.arg<StartSyncCompareRequest>("request");
  core::App& app = call.app();
  // The comparison thread keeps using this emitter after the handler has returned, so it refers to
  // the application and to nothing local.
  ProgressEmitter emit = [&app](const SyncProgressEvent& event) {
    app.shell().emit("sync-session-progress", event, std::nullopt);
  };
  call.reply(value_or_fail(start_sync_compare(call.state<SyncSessionRegistry>(), request, std::move(emit))));
}

void handle_cancel_sync_compare(core::Call& call) {
  const auto key = call.arg<SyncSessionKey>("request");
  succeeded_or_fail(cancel_sync_compare(call.state<SyncSessionRegistry>(), key));
  call.reply_null();
}

void handle_close_sync_session(core::Call& call) {
  const auto key = call.arg<SyncSessionKey>("request");
  succeeded_or_fail(close_sync_session(call.state<SyncSessionRegistry>(), key));
  call.reply_null();
}

// Not a coroutine itself: the call is moved into the frame of reply_from_pool, which keeps it
// alive across the await.
core::Task<void> handle_get_sync_page(core::Call call) {
  return reply_from_pool<SyncPageRequest>(std::move(call), &read_sync_page, "Sync page worker failed: {}");
}

core::Task<void> handle_set_sync_actions(core::Call call) {
  return reply_from_pool<SetSyncActionsRequest>(std::move(call), &apply_sync_actions,
                                                "Sync action worker failed: {}");
}

core::Task<void> handle_set_sync_action_range(core::Call call) {
  // Default arguments are not part of a function pointer's type, so a plain pointer could not be
  // called with two arguments; the lambda lets the observer default to empty.
  const auto range = [](SyncSessionRegistry& registry, const SetSyncActionRangeRequest& request) {
    return apply_sync_action_range(registry, request);
  };
  return reply_from_pool<SetSyncActionRangeRequest>(std::move(call), range, "Sync range worker failed: {}");
}

core::Task<void> handle_set_sync_action_preset(core::Call call) {
  return reply_from_pool<SetSyncActionPresetRequest>(std::move(call), &apply_sync_action_preset,
                                                     "Sync action worker failed: {}");
}

core::Task<void> handle_get_sync_action_stats(core::Call call) {
  return reply_from_pool<SyncActionStatsRequest>(std::move(call), &read_sync_action_stats,
                                                 "Sync stats worker failed: {}");
}

core::Task<void> handle_get_sync_execution_batch(core::Call call) {
  return reply_from_pool<SyncExecutionBatchRequest>(std::move(call), &read_sync_execution_batch,
                                                    "Sync execution worker failed: {}");
}

core::Task<void> handle_get_sync_execution_results(core::Call call) {
  return reply_from_pool<SyncExecutionResultsRequest>(std::move(call), &read_sync_execution_results,
                                                      "Sync result worker failed: {}");
}

core::Task<void> serve_execute_sync_session(core::Call& call, const ExecuteSyncRequest& request,
                                            SyncEngines& engines) {
  auto& sessions = call.state<SyncSessionRegistry>();
  auto& registry = call.state<operations::OperationRegistry>();
  core::App& app = call.app();
  // References are enough here, because this coroutine stays suspended until the work has ended
  // and its caller keeps the request and engines alive.
  auto work = [&sessions, &app, &registry, &engines, &request] {
    return execute_sync_session_task(sessions, app, registry, engines, request);
  };
  auto outcome = co_await on_blocking_pool(call, std::move(work), "Sync execution worker failed: {}");
  call.reply(value_or_fail(std::move(outcome)));
}

}  // namespace tx::sync
