/*
 * Carries out a stored plan with the execution_plan table as its queue: rows are picked up while
 * 'pending' and settled by writing another status. execute_sync_session_task takes the session's
 * gate, fills or re-queues the table and registers the operation, then calls run_sync_execution.
 * That asks for free space, runs the copy phase and, if no copy row falls short of 'completed',
 * the delete phase, writing back what the engines report. RunProgress carries the running totals
 * through both phases, and the cancel flag is polled between batches. The counts returned are read
 * from the table, not tallied on the way.
 */
#include "sync/sync_execution.h"

#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "operations/operation_events.h"
#include "operations/operation_registry.h"
#include "sync/compared_folders.h"
#include "sync/sync_database.h"
#include "sync/sync_plan.h"

namespace tx::sync {
namespace {

constexpr std::string_view kOperationWord = "sync";
constexpr std::string_view kFreeSpaceLabel = "Selected Sync items";
// Upper bound of rows handed to one engine call; the cancel flag is polled by the copy phase only
// between such batches.
constexpr std::int64_t kCopyBatch = 128;

constexpr std::string_view kCancelledBeforeExecution = "Cancelled before execution";
constexpr std::string_view kCancelledDuringCopy = "Cancelled during copy";
constexpr std::string_view kCancelledBeforeAction = "Operation was cancelled before this action";

enum class PlanPhase { Copy, Delete };

// One row of execution_plan. The action word carries both the phase (its prefix) and the
// direction; delete rows may come without a destination.
struct PlanItem {
  std::int64_t seq = 0;
  std::string action;
  std::string source;
  std::optional<std::string> destination;
  std::int64_t size = 0;
};

// Adds without wrapping, and counts a negative size as 0. The test subtracts from the maximum
// instead of adding first, so it cannot overflow itself: with total 5 below the maximum and size
// 10, 10 > 5 holds and the maximum is returned.
std::uint64_t saturating_add(std::uint64_t total, std::int64_t size) {
  const auto amount = static_cast<std::uint64_t>(size < 0 ? 0 : size);
  return amount > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + amount;
}

std::uint64_t count_of(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// There is no offset: a batch is the first `limit` rows of the phase still pending, in seq order.
// The caller must therefore give every row it got another status before it reads again, or it
// would get the same rows forever.
Result<std::vector<PlanItem>> read_pending_plan_batch(platform::SqliteConnection& connection, PlanPhase phase,
                                                      std::int64_t limit) {
  auto statement = TX_TRY(sync_db(connection.prepare(
      phase == PlanPhase::Copy
          ? "SELECT seq,action,source,destination,size FROM execution_plan WHERE status='pending' AND "
            "action LIKE 'copy-%' ORDER BY seq LIMIT ?"
          : "SELECT seq,action,source,destination,size FROM execution_plan WHERE status='pending' AND "
            "action LIKE 'delete-%' ORDER BY seq LIMIT ?")));
  statement.bind(1, limit);
  std::vector<PlanItem> items;
  while (TX_TRY(sync_db(statement.step()))) {
    items.push_back({.seq = TX_TRY(sync_db(statement.integer(0))),
                     .action = TX_TRY(sync_db(statement.text(1))),
                     .source = TX_TRY(sync_db(statement.text(2))),
                     .destination = TX_TRY(sync_db(statement.optional_text(3))),
                     .size = TX_TRY(sync_db(statement.integer(4)))});
  }
  return items;
}

// Outside a transaction a row's status is its own commit (the deletes,
// one at a time); a copy batch writes its rows' statuses in one
// transaction after the engine call, so a killed run keeps every outcome of
// the batches before (a retry runs again only the rest) at a fraction of
// the cost.
Result<void> set_plan_row_status(platform::SqliteConnection& connection, std::int64_t seq, std::string_view status,
                                 std::optional<std::string_view> error) {
  auto statement = TX_TRY(sync_db(connection.cached("UPDATE execution_plan SET status=?,error=? WHERE seq=?")));
  // The statement is kept for reuse, and SQLite refuses to bind to one that has been stepped and
  // not reset.
  statement->reset();
  statement->bind(1, status);
  if (error) {
    statement->bind(2, cut_sync_error_text(*error));
  } else {
    // Bindings survive a reset, so without this the row would take over the error text of an
    // earlier call.
    statement->bind_null(2);
  }
  statement->bind(3, seq);
  // The outcome is held back so that the statement is reset on failure as well as on success.
  auto ran = statement->run();
  statement->reset();
  return sync_db(std::move(ran));
}

// Closes a cancelled run. Only pending rows change, of both phases, so outcomes already written
// stay as they are.
Result<void> mark_pending_not_attempted(platform::SqliteConnection& connection) {
  return sync_db(connection.execute(
      "UPDATE execution_plan SET status='not-attempted',error='Operation was cancelled before this action' "
      "WHERE status='pending'"));
}

// Called once the copy phase has ended by itself, when no copy row is pending any more; the delete
// rows get a reason that tells them apart from cancelled ones.
Result<void> skip_deletes_after_incomplete_copy(platform::SqliteConnection& connection) {
  return sync_db(connection.execute(
      "UPDATE execution_plan SET status='not-attempted',error='Delete phase was not started because the copy "
      "phase was incomplete' WHERE status='pending' AND action LIKE 'delete-%'"));
}

// The pending bytes of one copy direction, which all land below the same root.
struct CopyGroup {
  std::string action;
  std::int64_t bytes = 0;
};

// Yields one group per copy action that still has pending rows. With none, GROUP BY returns no row
// at all, so a run of deletes only never asks about free space.
Result<std::vector<CopyGroup>> read_copy_groups(platform::SqliteConnection& connection) {
  auto statement = TX_TRY(sync_db(connection.prepare(
      "SELECT action,COALESCE(SUM(size),0) FROM execution_plan WHERE status='pending' AND action LIKE 'copy-%' "
      "GROUP BY action")));
  std::vector<CopyGroup> groups;
  while (TX_TRY(sync_db(statement.step()))) {
    groups.push_back({TX_TRY(sync_db(statement.text(0))), TX_TRY(sync_db(statement.integer(1)))});
  }
  return groups;
}

// Looks at the whole plan, not just this run's rows. A skipped copy counts as incomplete too, and
// since a retry does not re-queue skipped rows, it holds the deletes back there as well.
Result<bool> any_copy_incomplete(platform::SqliteConnection& connection) {
  auto statement = TX_TRY(sync_db(connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM execution_plan WHERE action LIKE 'copy-%' AND status<>'completed')")));
  if (!TX_TRY(sync_db(statement.step()))) return false;
  return TX_TRY(sync_db(statement.integer(0))) != 0;
}

// What is still to do when the operation starts, deletes included; these become the fixed totals
// of its progress.
struct PendingTotals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// COALESCE is needed because SUM over no rows is NULL, while COUNT gives 0.
Result<PendingTotals> read_pending_plan_totals(platform::SqliteConnection& connection) {
  auto statement = TX_TRY(sync_db(
      connection.prepare("SELECT COUNT(*),COALESCE(SUM(size),0) FROM execution_plan WHERE status='pending'")));
  if (!TX_TRY(sync_db(statement.step()))) return PendingTotals{};
  return PendingTotals{count_of(TX_TRY(sync_db(statement.integer(0)))),
                       count_of(TX_TRY(sync_db(statement.integer(1))))};
}

// The side a plan row's source is on: left for "copy-left-to-right" and
// "delete-left"; its destination is on the other side.
SyncSide source_side(std::string_view action) {
  // Every other action, such as a copy from right to left, falls to the right side.
  return action == "copy-left-to-right" || action == "delete-left" ? SyncSide::Left : SyncSide::Right;
}

const std::string& root_of(const SyncSession& session, SyncSide side) {
  return side == SyncSide::Left ? session.left_root : session.right_root;
}

// Whether the folders the row reaches its items through (the source's and
// a copy's destination's) are still the compared ones; the failure text
// when not. Called right before the row goes to an engine, so the engine
// works through the folders that were compared.
//
// A batch checks its rows one after the other right before its one engine
// call, so a folder's answer holds for every row of the batch in it: each
// folder is walked once a batch (`checked`), not once a row.
using CheckedFolders = std::map<std::pair<SyncSide, std::string>, std::optional<std::string>, std::less<>>;

// The cache key is the side plus the path up to its last slash, so "/l/a/x" and "/l/a/y" share the
// entry "/l/a". With no cache given, the folders are checked anew at each call, which is what
// deletes do.
Result<std::optional<std::string>> check_folder_of(platform::SqliteConnection& connection,
                                                   const SyncSession& session, SyncSide side,
                                                   const std::string& path, CheckedFolders* checked) {
  if (checked == nullptr) return check_compared_folders(connection, side, root_of(session, side), path);
  const std::size_t slash = path.rfind('/');
  std::string folder = path.substr(0, slash == std::string::npos ? 0 : slash);
  auto key = std::make_pair(side, std::move(folder));
  // A stored "no objection" counts as found too; that is the usual answer and the one that saves
  // the walks.
  if (const auto found = checked->find(key); found != checked->end()) return found->second;
  auto answer = TX_TRY(check_compared_folders(connection, side, root_of(session, side), path));
  checked->emplace(std::move(key), answer);
  return answer;
}

// Has two levels of failure: an error means the check itself could not be made and ends the run,
// while a returned text refuses only this row. The source is checked first, then a copy's
// destination on the opposite side.
Result<std::optional<std::string>> refuse_changed_folders(platform::SqliteConnection& connection,
                                                          const SyncSession& session, const PlanItem& item,
                                                          CheckedFolders* checked = nullptr) {
  const SyncSide from = source_side(item.action);
  if (auto refused = TX_TRY(check_folder_of(connection, session, from, item.source, checked))) return refused;
  // Without a destination there is no second folder to check.
  if (!item.destination) return std::nullopt;
  const SyncSide to = from == SyncSide::Left ? SyncSide::Right : SyncSide::Left;
  return check_folder_of(connection, session, to, *item.destination, checked);
}

// The run's standing answers, as the next copy batch gets them.
struct CopySettings {
  bool confirm_overwrites = false;
  SyncCopyAnswers answers;

  // Depends on the setting alone; an answer given at a prompt reaches the engine through policy()
  // instead.
  bool skip_existing() const { return !confirm_overwrites; }
  // The order of the tests is the precedence. With confirmation on and no answer yet the result is
  // Prompt; after a "replace_all" it is ReplaceAll, and after a "skip_all" at an existing
  // destination Merge, for the batches that follow. With confirmation off it is Merge from the
  // start.
  records::LocalCopyConflictPolicy policy() const {
    using records::LocalCopyConflictPolicy;
    if (answers.replace_existing) return LocalCopyConflictPolicy::ReplaceAll;
    if (answers.skip_existing || !confirm_overwrites) return LocalCopyConflictPolicy::Merge;
    return LocalCopyConflictPolicy::Prompt;
  }
};

// The run's own progress: which rows it has processed, whatever their end.
class RunProgress {
 public:
  // Keeps a reference to the operation, which must outlive this object. The totals are fixed here
  // and do not shrink when rows fail.
  RunProgress(const SyncOperation& operation, std::uint64_t files_total, std::uint64_t bytes_total)
      : operation_(operation), files_total_(files_total), bytes_total_(bytes_total) {}

  // Called once per row after its outcome is known. Failed, skipped and cancelled rows count with
  // their full size too, so the numbers show how far the run got, not how much was copied.
  void processed(const PlanItem& item) {
    files_done_ = files_done_ == std::numeric_limits<std::uint64_t>::max() ? files_done_ : files_done_ + 1;
    bytes_done_ = saturating_add(bytes_done_, item.size);
  }
  // Engine reports under the id count as the run's, from where it stands.
  void rebase_engine() const {
    // With 300 rows and a first batch of 128 behind it, the next engine call starts from a base of
    // 128 out of 300 files.
    operations::set_progress_rebase(operation_.app, operation_.op_id,
                                    {.label = std::string(kOperationWord),
                                     .files_base = files_done_,
                                     .files_total = files_total_,
                                     .bytes_base = bytes_done_,
                                     .bytes_total = bytes_total_});
  }
  void report(std::string_view current_file) const {
    // The figures below are already those of the whole run, so the base has to go before they are
    // sent under the same id.
    operations::clear_progress_rebase(operation_.app, operation_.op_id);
    operations::emit_operation_progress(operation_.app, operation_.op_id, kOperationWord, current_file,
                                        {.files_completed = files_done_,
                                         .files_total = files_total_,
                                         .bytes_copied = bytes_done_,
                                         .bytes_total = bytes_total_});
  }

 private:
  const SyncOperation& operation_;
  std::uint64_t files_total_;
  std::uint64_t bytes_total_;
  std::uint64_t files_done_ = 0;
  std::uint64_t bytes_done_ = 0;
};

enum class CopyPhaseEnd { Done, Cancelled };

// One batch: the folder and pair checks row by row, so a refused row fails
// alone, then one engine call for the rest. True when the engine reported
// a cancellation.
Result<bool> run_copy_batch(platform::SqliteConnection& connection, const SyncSession& session,
                            const SyncOperation& operation, SyncEngines& engines, CopySettings& settings,
                            const std::vector<PlanItem>& batch, RunProgress& progress) {
  // Runs parallel to `batch`: an entry with text means row i was refused and not sent. `pairs`
  // holds only the rows that passed, so its indexes do not match.
  std::vector<std::optional<std::string>> refusals(batch.size());
  std::vector<SyncCopyPair> pairs;
  CheckedFolders checked;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // Such a row is not sent; the loop below settles it like a source the engine did not mention.
    if (!batch[i].destination) continue;
    refusals[i] = TX_TRY(refuse_changed_folders(connection, session, batch[i], &checked));
    if (refusals[i]) continue;
    SyncCopyPair pair{batch[i].source, *batch[i].destination};
    refusals[i] = engines.refuse_copy_pair(pair);
    if (!refusals[i]) pairs.push_back(std::move(pair));
  }
  // Starts as an empty success, so a batch whose rows were all refused skips the engine and still
  // has its refusals written.
  Result<SyncCopyReport> report = SyncCopyReport{};
  if (!pairs.empty()) {
    report = engines.copy(operation, pairs, settings.skip_existing(), settings.policy(),
                          settings.answers.skip_failures);
    // The report includes the answers handed in, so it can replace them whole. After a failed call
    // the earlier answers stand.
    if (report) settings.answers = report->answers;
  }
  const bool user_cancelled = report && report->user_cancelled;
  // Begun only after the engine call, because that may take long or wait for the user, and BEGIN
  // IMMEDIATE takes the database's write lock at once.
  auto outcomes = TX_TRY(sync_db(platform::SqliteTransaction::begin(connection, "BEGIN IMMEDIATE")));
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const PlanItem& item = batch[i];
    if (refusals[i]) {
      // Refusals come first, since these rows were not part of the engine call and its result says
      // nothing about them.
      TX_TRY(set_plan_row_status(connection, item.seq, "failed", *refusals[i]));
    } else if (!report) {
      // An error ended the whole call, so every row that was sent gets the same text.
      TX_TRY(set_plan_row_status(connection, item.seq, "failed", report.error().text()));
    } else if (const auto found = report->items.find(item.source); found != report->items.end()) {
      // The engine's own word on an item goes before the cancellation test below: a file finished
      // before the user cancelled stays "completed".
      const auto& reason = found->second.reason;
      TX_TRY(set_plan_row_status(connection, item.seq, found->second.status,
                                 reason ? std::optional<std::string_view>(*reason) : std::nullopt));
    } else if (user_cancelled || operation.control.cancelled().load()) {
      // The cancel flag is tested next to the report because it can be set without the engine
      // having reported a cancellation.
      TX_TRY(set_plan_row_status(connection, item.seq, "cancelled", kCancelledDuringCopy));
    } else {
      TX_TRY(set_plan_row_status(connection, item.seq, "failed", report->message));
    }
    progress.processed(item);
  }
  TX_TRY(sync_db(outcomes.commit()));
  // Only the engine's report is passed on; the cancel flag is left to the caller, which polls it
  // itself.
  return user_cancelled;
}

// Reads batches until none is left: 300 pending rows give 128, 128 and 44, then an empty read that
// means Done. Cancelled leaves the unread rows pending for the caller to mark.
Result<CopyPhaseEnd> run_copy_phase(platform::SqliteConnection& connection, const SyncSession& session,
                                    const SyncOperation& operation, SyncEngines& engines, bool confirm_overwrites,
                                    RunProgress& progress) {
  // Lives outside the loop so that an answer "for all" from one batch reaches the next.
  CopySettings settings{.confirm_overwrites = confirm_overwrites};
  for (;;) {
    if (operation.control.cancelled().load()) return CopyPhaseEnd::Cancelled;
    const std::vector<PlanItem> batch = TX_TRY(read_pending_plan_batch(connection, PlanPhase::Copy, kCopyBatch));
    if (batch.empty()) return CopyPhaseEnd::Done;
    // Must come before the engine call, whose own reports would otherwise not count from the run's
    // position.
    progress.rebase_engine();
    // A refused or failed batch does not end the phase: the next one runs.
    if (TX_TRY(run_copy_batch(connection, session, operation, engines, settings, batch, progress))) {
      return CopyPhaseEnd::Cancelled;  // the caller clears the base
    }
    progress.report(batch.back().source);
    if (operation.control.cancelled().load()) return CopyPhaseEnd::Cancelled;
  }
}

// Trashes one row's item once its folders are checked; true when the
// delete reported a cancellation.
Result<bool> run_one_delete(platform::SqliteConnection& connection, const SyncSession& session,
                            const SyncOperation& operation, SyncEngines& engines, const PlanItem& item) {
  // No cache is passed: earlier deletes and the time they took lie between two rows, so an old
  // answer would not do.
  if (const auto refused = TX_TRY(refuse_changed_folders(connection, session, item))) {
    TX_TRY(set_plan_row_status(connection, item.seq, "failed", *refused));
    return false;
  }
  const Result<SyncDeleteReport> report = engines.trash(operation, item.source);
  if (!report) {
    // A failed delete costs only its own row; the false returned at the end lets the phase go on.
    TX_TRY(set_plan_row_status(connection, item.seq, "failed", report.error().text()));
  } else if (report->success) {
    // Success is tested before cancellation, so an item that did reach the Trash is recorded as
    // completed in any case.
    TX_TRY(set_plan_row_status(connection, item.seq, "completed", std::nullopt));
  } else if (report->user_cancelled) {
    TX_TRY(set_plan_row_status(connection, item.seq, "cancelled", report->message));
    return true;
  } else {
    TX_TRY(set_plan_row_status(connection, item.seq, "failed", report->message));
  }
  return false;
}

// True when a delete reported a cancellation.
Result<bool> run_delete_phase(platform::SqliteConnection& connection, const SyncSession& session,
                              const SyncOperation& operation, SyncEngines& engines, RunProgress& progress) {
  for (;;) {
    // Answers false here although the run was cancelled; run_sync_execution polls the flag again
    // afterwards to notice it.
    if (operation.control.cancelled().load()) return false;
    // One row at a time, so a cancellation takes effect before the next item is touched.
    const std::vector<PlanItem> batch = TX_TRY(read_pending_plan_batch(connection, PlanPhase::Delete, 1));
    if (batch.empty()) return false;
    const PlanItem& item = batch.front();
    progress.rebase_engine();
    const bool cancelled = TX_TRY(run_one_delete(connection, session, operation, engines, item));
    progress.processed(item);
    progress.report(item.source);
    if (cancelled) return true;
  }
}

// Derives the closing event from the counts of the whole plan. With 10 rows, 7 completed, 2
// skipped and 1 failed, success is false, files_count 7, files_failed 3 and partial_success true;
// with none completed, partial_success is false.
void complete_sync_operation(core::App& app, const std::string& op_id, const Result<SyncExecutionResult>& result,
                             bool cancel_flag) {
  operations::OpCompletePayload completion{.op_id = op_id, .operation = std::string(kOperationWord)};
  if (result) {
    const std::uint64_t unfinished = result->skipped + result->failed + result->cancelled + result->not_attempted;
    completion.success = unfinished == 0;
    completion.files_count = result->completed;
    completion.files_failed = unfinished;
    completion.partial_success = result->completed != 0 && result->completed != result->total;
    completion.user_cancelled = result->user_cancelled;
  } else {
    // A run that ended in an error has no counts, so it is shown as one failure, and the cancel
    // flag stands in for the missing user_cancelled.
    completion.files_failed = 1;
    completion.error = result.error().text();
    completion.user_cancelled = cancel_flag;
  }
  operations::complete_operation(app, std::move(completion));
}

}  // namespace

// Counts the bytes that begin a character and cuts before the 2049th, so 2048 two-byte characters
// are kept as 4096 bytes. The comparison uses the count before the increment; a text of exactly
// 2048 characters comes back whole.
std::string cut_sync_error_text(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // A character begins at every byte that does not continue a sequence.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && characters++ == kSyncErrorCharacters) {
      return std::string(text.substr(0, at));
    }
  }
  return std::string(text);
}

// In SQLite a comparison yields 0 or 1, so each SUM counts the rows where it holds. The last two
// columns split the completed rows into copies and deletes and are not further statuses.
Result<SyncExecutionResult> read_sync_execution_counts(platform::SqliteConnection& connection,
                                                       bool user_cancelled) {
  auto statement = TX_TRY(sync_db(connection.prepare(
      "SELECT COUNT(*),SUM(status='completed'),SUM(status='skipped'),SUM(status='failed'),"
      "SUM(status='cancelled'),SUM(status='not-attempted'),SUM(status='completed' AND action LIKE 'copy-%'),"
      "SUM(status='completed' AND action LIKE 'delete-%') FROM execution_plan")));
  SyncExecutionResult result{.user_cancelled = user_cancelled};
  if (!TX_TRY(sync_db(statement.step()))) return result;
  // The order must match the SELECT's columns. On an empty plan the sums are NULL, not 0, hence
  // the null test in the loop.
  std::uint64_t* counts[] = {&result.total,     &result.completed,     &result.skipped, &result.failed,
                             &result.cancelled, &result.not_attempted, &result.copied,  &result.deleted};
  for (int column = 0; column < 8; ++column) {
    *counts[column] = statement.is_null(column) ? 0 : count_of(TX_TRY(sync_db(statement.integer(column))));
  }
  return result;
}

Result<SyncExecutionResult> run_sync_execution(platform::SqliteConnection& connection, const SyncSession& session,
                                               const SyncOperation& operation, SyncEngines& engines,
                                               bool confirm_overwrites, std::uint64_t files_total,
                                               std::uint64_t bytes_total) {
  // The free-space question is settled for every direction before the first byte is copied, so a
  // refusal for the second one leaves nothing half done.
  for (const CopyGroup& group : TX_TRY(read_copy_groups(connection))) {
    // Room is needed where the copies arrive, the side opposite to the source.
    const std::string& root = group.action == "copy-left-to-right" ? session.right_root : session.left_root;
    if (!engines.ensure_free_space(operation, count_of(group.bytes), root)) {
      // Covers the pending deletes as well, so the whole remaining plan is given up.
      TX_TRY(sync_db(connection.execute(
          "UPDATE execution_plan SET status='cancelled',error='Cancelled before execution' WHERE status='pending'")));
      return read_sync_execution_counts(connection, true);
    }
  }
  RunProgress progress(operation, files_total, bytes_total);
  if (TX_TRY(run_copy_phase(connection, session, operation, engines, confirm_overwrites, progress)) ==
      CopyPhaseEnd::Cancelled) {
    // Rows of the interrupted batch already have their outcome; this reaches the batches not read
    // and all pending deletes.
    TX_TRY(mark_pending_not_attempted(connection));
    return read_sync_execution_counts(connection, true);
  }
  bool delete_cancelled = false;
  // A delete may remove an item only after all copies are in place, so one copy short of completed
  // stops the whole delete phase.
  if (TX_TRY(any_copy_incomplete(connection))) {
    TX_TRY(skip_deletes_after_incomplete_copy(connection));
  } else {
    delete_cancelled = TX_TRY(run_delete_phase(connection, session, operation, engines, progress));
  }
  // The flag is needed beside the result, since run_delete_phase returns false when the flag
  // stopped it between two items.
  if (delete_cancelled || operation.control.cancelled().load()) {
    TX_TRY(mark_pending_not_attempted(connection));
    return read_sync_execution_counts(connection, true);
  }
  return read_sync_execution_counts(connection, false);
}

// Errors before the registration return without any event. From the start event on, the run's
// result, its error or a caught exception is followed by a completion event.
Result<SyncExecutionResult> execute_sync_session_task(SyncSessionRegistry& sessions, core::App& app,
                                                      operations::OperationRegistry& registry,
                                                      SyncEngines& engines, const ExecuteSyncRequest& request) {
  const SessionPointer session = TX_TRY(sessions.find(request.session_id, request.generation));
  // Held until this function returns, so it covers building the plan as well as running it.
  const ActionGateLock gate = take_action_gate(*session);
  // Parsed before the plan is touched, so a list that cannot be parsed leaves the table as it was.
  const IncludedActions included = TX_TRY(parse_include_actions(request.include_actions));
  if (request.retry_incomplete_only) {
    auto connection = TX_TRY(open_sync_database(session->database_path));
    // Completed and skipped rows keep their status. Rows an aborted run left pending need no
    // change and run again with the others.
    TX_TRY(sync_db(connection.execute(
        "UPDATE execution_plan SET status='pending',error=NULL WHERE status IN ('failed','cancelled','not-attempted')")));
  } else {
    TX_TRY(build_execution_plan(*session, included));
  }
  auto connection = TX_TRY(open_sync_database(session->database_path));
  const PendingTotals totals = TX_TRY(read_pending_plan_totals(connection));
  // With nothing to do, the plan's counts are returned without registering an operation or sending
  // a start event.
  if (totals.files == 0) return read_sync_execution_counts(connection, false);

  const operations::OperationControl control = TX_TRY(registry.register_operation_control(request.op_id));
  // Unregisters on every way out, the rethrow below included, after the completion event has been
  // sent.
  const operations::UnregisterOnExit unregister{registry, request.op_id};
  operations::emit_operation_start(app, request.op_id, kOperationWord, totals.files, totals.bytes);
  const SyncOperation operation{app, registry, request.op_id, control};
  // Declared outside the try so that it can be used after it; the initial failure is overwritten
  // by the run, or left behind by the rethrow.
  Result<SyncExecutionResult> result = fail_text(ErrorKind::Other, "");
  try {
    result = run_sync_execution(connection, *session, operation, engines, request.confirm_overwrites, totals.files,
                                totals.bytes);
  } catch (const std::exception& failure) {
    // The interface still hears the end of the operation; the command then
    // reports the worker's failure.
    operations::clear_progress_rebase(app, request.op_id);
    complete_sync_operation(app, request.op_id, fail_text(ErrorKind::Other, failure.what()),
                            control.cancelled().load());
    throw;
  }
  // A cancelled copy phase returns with its progress base still set, so it is cleared here for all
  // endings.
  operations::clear_progress_rebase(app, request.op_id);
  operations::emit_operation_phase(app, request.op_id, kOperationWord, operations::OperationPhase::Finalizing);
  complete_sync_operation(app, request.op_id, result, control.cancelled().load());
  return result;
}

}  // namespace tx::sync
