// Carrying out a session's plan as one registered operation "sync": all
// copies first, in batches through the copy engine, then, only when every
// copy of the plan completed, each delete on its own to the Trash. Every
// plan row ends with a status and, where something went wrong, a reason; a
// retry runs again only what failed, was cancelled or was not attempted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/sqlite_database.h"
#include "sync/comparison_reply_records.h"
#include "sync/comparison_request_records.h"
#include "sync/sync_engines.h"
#include "sync/sync_session.h"

namespace tx::sync {

// Stored error texts keep their first 2048 characters; a UTF-8 sequence is
// never split.
inline constexpr std::size_t kSyncErrorCharacters = 2048;
std::string cut_sync_error_text(std::string_view text);

// The whole plan counted by status (an empty plan: all 0).
Result<SyncExecutionResult> read_sync_execution_counts(platform::SqliteConnection& connection,
                                                       bool user_cancelled);

// The pending rows of a plan through the engines, inside the registered
// operation; answers the plan's counts. A database failure ends it at once
// ("Sync database error: {}"): rows not reached stay "pending".
Result<SyncExecutionResult> run_sync_execution(platform::SqliteConnection& connection, const SyncSession& session,
                                               const SyncOperation& operation, SyncEngines& engines,
                                               bool confirm_overwrites, std::uint64_t files_total,
                                               std::uint64_t bytes_total);

// `execute_sync_session`'s body, on a blocking-pool thread: the plan built
// (or its incomplete rows re-queued), the operation registered under
// `opId` (no admission: the engines take their own), run, completed and
// unregistered, all under the session's action gate.
Result<SyncExecutionResult> execute_sync_session_task(SyncSessionRegistry& sessions, core::App& app,
                                                      operations::OperationRegistry& registry,
                                                      SyncEngines& engines, const ExecuteSyncRequest& request);

}  // namespace tx::sync
