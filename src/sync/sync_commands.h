// The folder comparison commands. start_sync_compare, cancel_sync_compare and
// close_sync_session answer within the dispatch of the call; get_sync_page,
// set_sync_actions, set_sync_action_range, set_sync_action_preset and
// get_sync_action_stats, get_sync_execution_batch and
// get_sync_execution_results each await one body on the blocking pool. All
// read their `request` and the managed state `SyncSessionRegistry`;
// execute_sync_session also the `OperationRegistry`, and is served with the
// engines the application hands in.
#pragma once

#include "core/call.h"
#include "core/runtime.h"
#include "sync/comparison_request_records.h"
#include "sync/sync_engines.h"

namespace tx::sync {

void handle_start_sync_compare(core::Call& call);
void handle_cancel_sync_compare(core::Call& call);
void handle_close_sync_session(core::Call& call);
core::Task<void> handle_get_sync_page(core::Call call);
core::Task<void> handle_set_sync_actions(core::Call call);
core::Task<void> handle_set_sync_action_range(core::Call call);
core::Task<void> handle_set_sync_action_preset(core::Call call);
core::Task<void> handle_get_sync_action_stats(core::Call call);
core::Task<void> handle_get_sync_execution_batch(core::Call call);
core::Task<void> handle_get_sync_execution_results(core::Call call);
// The request (read first, so a bad one fails before anything is looked
// up) and the engines are the application handler's named locals
// (core/runtime.h on GCC 12) and outlive the call.
core::Task<void> serve_execute_sync_session(core::Call& call, const ExecuteSyncRequest& request,
                                            SyncEngines& engines);

}  // namespace tx::sync
