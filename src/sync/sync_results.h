// Reading what a synchronisation will do and what it did: the compared file
// rows an execution with the same actions would plan, batch by batch after
// a cursor, and the planned actions with their statuses, a page at a time.
// Both only read.
#pragma once

#include "base/error.h"
#include "sync/comparison_reply_records.h"
#include "sync/comparison_request_records.h"
#include "sync/sync_session.h"

namespace tx::sync {

// `get_sync_execution_batch`'s body, under the session's action gate.
Result<SyncExecutionBatch> read_sync_execution_batch(SyncSessionRegistry& registry,
                                                     const SyncExecutionBatchRequest& request);

// `get_sync_execution_results`'s body; takes no gate, so it may read while
// an execution writes statuses.
Result<SyncExecutionResultsPage> read_sync_execution_results(SyncSessionRegistry& registry,
                                                             const SyncExecutionResultsRequest& request);

}  // namespace tx::sync
