// The comparison thread's work: both scans, pruning below links and mount
// points, the classification of every row and the summary, and the final
// progress event. Also the start of a comparison, which builds the session
// and its thread.
#pragma once

#include "base/error.h"
#include "platform/item_file_system.h"
#include "platform/sqlite_database.h"
#include "sync/comparison_request_records.h"
#include "sync/sync_session.h"

namespace tx::sync {

// `start_sync_compare`: checks both roots, makes the work database, registers
// the session and starts its thread "tx-{id}" (cut to the 15 characters a
// thread name holds). Answers the session's key.
Result<SyncSessionKey> start_sync_compare(SyncSessionRegistry& registry,
                                          const StartSyncCompareRequest& request,
                                          ProgressEmitter emit);

// The body of a comparison thread; its outcome is the final progress record
// (phase "complete", "cancelled" or "failed"), the summary and the event;
// after a complete one it builds the row indexes under the action gate.
void run_sync_comparison(SyncSession& session, const StartSyncCompareRequest& request,
                         const ProgressEmitter& emit,
                         const platform::ItemFileSystem& fs = platform::system_item_file_system());

// Deletes every row below a row that is a reparse point on either side.
Result<void> prune_below_reparse_rows(platform::SqliteConnection& connection);
// Sets state, reason and action "none" on every row in one statement.
Result<void> classify_sync_rows(platform::SqliteConnection& connection, bool ignore_date,
                                const SyncSession& session);
Result<SyncSummary> read_sync_summary(platform::SqliteConnection& connection);

}  // namespace tx::sync
