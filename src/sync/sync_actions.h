// What a synchronisation will do with each compared row: the six actions, the
// rule that turns an action that does not fit a row into "none", and the
// commands that set actions by row id, over a span of the shown list and by
// preset, and count them. A session's action commands run one at a time
// (its action gate); a cancel stops them between rows and, inside a long
// statement, through the connection's interrupt check.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/sqlite_database.h"
#include "sync/comparison_reply_records.h"
#include "sync/comparison_request_records.h"
#include "sync/sync_session.h"

namespace tx::sync {

// "Invalid sync action" unless the text is one of the six, byte for byte.
Result<void> validate_sync_action(std::string_view action);

// The action rule on each listed row, in one deferred transaction that a
// failure or a cancel rolls back whole.
Result<void> update_row_actions(platform::SqliteConnection& connection, std::span<const std::string> ids,
                                const std::string& action, const std::atomic<bool>& cancelled);

// Counts the marked rows into the session's summary and answers a copy.
Result<SyncSummary> refresh_marked_summary(platform::SqliteConnection& connection, SyncSession& session);

// The bodies of set_sync_actions, set_sync_action_range,
// set_sync_action_preset and get_sync_action_stats.
Result<SyncSummary> apply_sync_actions(SyncSessionRegistry& registry, const SetSyncActionsRequest& request);
// Sees each batch of a range (its number from 0 and its ids) before it is
// applied: the seam where a test holds a range midway.
using RangeBatchObserver = std::function<void(std::size_t batch, std::size_t ids)>;
Result<SyncSummary> apply_sync_action_range(SyncSessionRegistry& registry,
                                            const SetSyncActionRangeRequest& request,
                                            const RangeBatchObserver& observe = {});
Result<SyncSummary> apply_sync_action_preset(SyncSessionRegistry& registry,
                                             const SetSyncActionPresetRequest& request);
Result<SyncActionStats> read_sync_action_stats(SyncSessionRegistry& registry,
                                               const SyncActionStatsRequest& request);

}  // namespace tx::sync
