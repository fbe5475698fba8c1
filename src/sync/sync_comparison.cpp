/*
 * Runs a folder comparison from the request to the indexed result. start_sync_compare makes the
 * database and the session, then hands both to a detached thread that shares ownership of the
 * session. That thread scans, prunes, classifies and counts in this order, each step relying on
 * the rows the one before it left in the database. Whatever the outcome, it is written to the
 * session's locked status and emitted once as the final event. Only a complete comparison goes on
 * to build indexes, sharing the action gate with the commands that may arrive by then.
 */
#include "sync/sync_comparison.h"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "sync/sync_database.h"
#include "sync/sync_scan.h"

namespace tx::sync {
namespace {

// Must equal the LIMIT in the query of prune_below_reparse_rows: a batch smaller than this is
// taken as the last one, so a lower LIMIT alone would end the pruning after its first batch.
constexpr int kPruneBatch = 256;
constexpr std::chrono::milliseconds kGiveWayPause{1};

// COALESCE turns the NULL of an absent side into 0, so the test gives true or false and never
// NULL.
constexpr std::string_view kReparse = "(COALESCE(left_reparse,0)=1 OR COALESCE(right_reparse,0)=1)";

// The classification: the state and the reason rules, first match wins. A
// NULL size or time never satisfies a comparison.
const std::string kClassify = fmt::format(
    "UPDATE rows SET action='none', state=CASE"
    " WHEN left_error IS NOT NULL OR right_error IS NOT NULL THEN 'error'"
    " WHEN {0} THEN 'reparse'"
    " WHEN left_path IS NULL THEN 'unique-right'"
    " WHEN right_path IS NULL THEN 'unique-left'"
    " WHEN left_is_dir<>right_is_dir THEN 'type-conflict'"
    " WHEN left_is_dir=1 THEN 'equal'"
    " WHEN left_size=right_size AND (?1 OR abs(left_modified-right_modified)<2000) THEN 'equal'"
    " ELSE 'different' END,"
    " reason=CASE"
    " WHEN left_error IS NOT NULL THEN left_error"
    " WHEN right_error IS NOT NULL THEN right_error"
    " WHEN {0} AND (left_path IS NULL OR right_path IS NULL)"
    " THEN 'Reparse point exists on one side only (not traversed)'"
    " WHEN {0} AND left_kind=right_kind AND COALESCE(left_reparse_tag,0)=COALESCE(right_reparse_tag,0)"
    " AND COALESCE(left_link_target,'')=COALESCE(right_link_target,'')"
    " THEN 'Matching reparse points (not traversed)'"
    " WHEN {0} THEN 'Reparse point and destination object have different identities'"
    " WHEN left_path IS NULL THEN 'Only on right'"
    " WHEN right_path IS NULL THEN 'Only on left'"
    " WHEN left_is_dir<>right_is_dir THEN 'One side is a file and the other is a folder'"
    " WHEN left_is_dir=1 THEN 'Directory exists on both sides'"
    " WHEN left_size=right_size AND (?2 OR abs(left_modified-right_modified)<2000) THEN 'Size and date match'"
    " WHEN left_size<>right_size AND abs(left_modified-right_modified)>=2000 THEN 'Size and date differ'"
    " WHEN left_size<>right_size THEN 'Size differs'"
    " ELSE 'Timestamp differs' END",
    kReparse);

Error run_text(std::string text) { return Error::with_text(ErrorKind::Other, std::move(text)); }

// Pruning comes before classification so that rows below a link are neither classified nor
// counted. The text "cancelled" is what run_sync_comparison looks for to tell a cancel from a
// failure.
Result<void> comparison_steps(SyncSession& session, const StartSyncCompareRequest& request,
                              const ProgressEmitter& emit, const platform::ItemFileSystem& fs) {
  TX_TRY(scan_sync_sides(session, request, emit, fs));
  if (session.is_cancelled()) return fail(Error::with_text(ErrorKind::Cancelled, "cancelled"));
  set_shared_status_text(session, "classifying");
  auto connection = TX_TRY(open_sync_database(session.database_path));
  TX_TRY(prune_below_reparse_rows(connection));
  TX_TRY(classify_sync_rows(connection, request.ignore_date, session));
  TX_TRY(ensure_sync_not_cancelled(session));
  const SyncSummary summary = TX_TRY(read_sync_summary(connection));
  *session.summary.lock() = summary;
  return {};
}

// The indexes of the page orders, filters and counts are built once the
// comparison is complete and announced: the rows are on screen sooner, and
// until they are built a page is only slower. Each is built under the
// action gate, so the action commands (which write) never meet the build at
// their busy timeout; one that comes for the gate interrupts the index in
// progress and goes first (take_action_gate), and that index is built again
// after it. A cancel ends the build; a failure leaves pages to sort for
// themselves.
void index_compared_rows(SyncSession& session) {
  auto connection = open_sync_database(session.database_path);
  if (!connection) return;
  // Setting this flag makes a running CREATE INDEX fail early, which is how a waiting command gets
  // the gate without sitting through a whole build.
  connection->interrupt_when_set(&session.index_build_yield, kSyncInterruptPeriod);
  for (const std::string_view statement : sync_row_index_statements()) {
    for (;;) {
      if (session.is_cancelled()) return;
      {
        const std::lock_guard gate(session.action_gate);
        // Looked at again with the gate held, since a command may have begun to wait in the
        // meantime; the index is then left for a later round.
        if (session.gate_waiters.load() == 0) {
          if (connection->execute(statement)) break;
          // A failure without the yield flag is a real one and would only repeat, so the build
          // stops; with the flag set, the same statement is tried again.
          if (!session.index_build_yield.load()) return;
        }
      }
      // Let the waiting command take the gate before asking again.
      std::this_thread::sleep_for(kGiveWayPause);
    }
  }
}

std::string thread_name(const std::string& id) {
  std::string name = fmt::format("tx-{}", id);
  // Linux refuses a longer thread name instead of cutting it. With generation 12 and a time
  // beginning 1700, the name becomes "tx-sync-12-1700".
  if (name.size() > 15) name.resize(15);
  return name;
}

}  // namespace

Result<void> prune_below_reparse_rows(platform::SqliteConnection& connection) {
  auto select = TX_TRY(sync_db(connection.prepare(
      "SELECT id FROM rows WHERE (left_reparse=1 OR right_reparse=1) AND id>? ORDER BY id LIMIT 256")));
  auto remove = TX_TRY(sync_db(connection.prepare("DELETE FROM rows WHERE id>=? AND id<?")));
  // Each query resumes after the last id handled, so no OFFSET is needed and deletions between
  // batches cannot shift the position.
  std::string cursor;
  for (;;) {
    std::vector<std::string> batch;
    select.reset();
    select.bind(1, cursor);
    while (TX_TRY(sync_db(select.step()))) batch.push_back(TX_TRY(sync_db(select.text(0))));
    // Ends the read before the transaction that deletes from the same table begins.
    select.reset();
    if (batch.empty()) return {};
    cursor = batch.back();
    auto transaction = TX_TRY(sync_db(platform::SqliteTransaction::begin(connection, "BEGIN DEFERRED")));
    for (const std::string& id : batch) {
      remove.reset();
      // "0" is the character right after "/" in ASCII, so the half-open range holds exactly the
      // ids below this one. For "a/b" it takes "a/b/c" but leaves "a/b" itself, "a/b.txt" and
      // "a/b0".
      remove.bind(1, id + "/").bind(2, id + "0");
      TX_TRY(sync_db(remove.run()));
    }
    remove.reset();
    TX_TRY(sync_db(transaction.commit()));
    // Saves a last empty query: 600 links, none below another, are read as 256, 256 and 88. With
    // exactly 512, the third query finds nothing and the empty check ends the loop.
    if (batch.size() < static_cast<std::size_t>(kPruneBatch)) return {};
  }
}

// With dates compared, equal sizes and times of 5000 and 6999 give "equal", while 5000 and 7000
// give "different" with the reason "Timestamp differs". With ignore_date, equal file sizes
// suffice.
Result<void> classify_sync_rows(platform::SqliteConnection& connection, bool ignore_date,
                                const SyncSession& session) {
  TX_TRY(ensure_sync_not_cancelled(session));
  connection.interrupt_when_set(&session.cancelled, kSyncInterruptPeriod);
  // Takes the write lock at once, so waiting for another writer happens here and not partway
  // through the update.
  auto transaction = TX_TRY(sync_db(platform::SqliteTransaction::begin(connection, "BEGIN IMMEDIATE")));
  // The inner scope destroys the statement before the commit or rollback, and keeps the raw error
  // for the branch below to translate.
  auto updated = [&]() -> Result<void> {
    auto statement = TX_TRY(connection.prepare(kClassify));
    statement.bind(1, std::int64_t{ignore_date ? 1 : 0}).bind(2, std::int64_t{ignore_date ? 1 : 0});
    return statement.run();
  }();
  if (!updated) {
    // SQLite may already have rolled back the transaction when it interrupted the update, and a
    // second ROLLBACK would then be an error.
    if (connection.in_transaction()) (void)connection.execute("ROLLBACK");
    // An update interrupted by a cancel must be reported as the cancel, not as a database error.
    TX_TRY(ensure_sync_not_cancelled(session));
    return fail(sync_database_error(updated.error()));
  }
  TX_TRY(sync_db(transaction.commit()));
  return ensure_sync_not_cancelled(session);
}

Result<SyncSummary> read_sync_summary(platform::SqliteConnection& connection) {
  auto statement = TX_TRY(sync_db(connection.prepare(
      "SELECT COUNT(*), SUM(state='equal'), SUM(state='different'), SUM(state='unique-left'), "
      "SUM(state='unique-right'), SUM(state='type-conflict'), SUM(state IN ('error','reparse')), "
      "SUM(action<>'none') FROM rows")));
  SyncSummary summary;
  if (TX_TRY(sync_db(statement.step()))) {
    // In the order of the selected columns; the two lists must change together.
    std::uint64_t* fields[] = {&summary.total,       &summary.equal,        &summary.different,
                               &summary.unique_left, &summary.unique_right, &summary.conflict,
                               &summary.special,     &summary.marked};
    for (int column = 0; column < 8; ++column) {
      // SUM over no rows is NULL, so an empty table leaves these fields at their initial values.
      if (statement.is_null(column)) continue;
      const std::int64_t value = TX_TRY(sync_db(statement.integer(column)));
      *fields[column] = value < 0 ? 0 : static_cast<std::uint64_t>(value);
    }
  }
  return summary;
}

void run_sync_comparison(SyncSession& session, const StartSyncCompareRequest& request,
                         const ProgressEmitter& emit, const platform::ItemFileSystem& fs) {
  const Result<void> outcome = comparison_steps(session, request, emit, fs);
  {
    auto status = session.status.lock();
    if (outcome) {
      status->phase = "complete";
      status->complete = true;
    } else if (outcome.error().text() == "cancelled") {
      status->phase = "cancelled";
      status->cancelled = true;
    } else {
      status->phase = "failed";
      status->error = outcome.error().text();
    }
    // Sent with the status still locked, so the event carries exactly the outcome just written.
    if (emit) emit(SyncProgressEvent{.session_id = session.id, .generation = session.generation, .status = *status});
  }
  if (outcome) index_compared_rows(session);
}

Result<SyncSessionKey> start_sync_compare(SyncSessionRegistry& registry,
                                          const StartSyncCompareRequest& request,
                                          ProgressEmitter emit) {
  TX_TRY(validate_sync_root(request.left_root));
  TX_TRY(validate_sync_root(request.right_root));
  const std::uint64_t generation = registry.take_generation();
  const std::string id = fmt::format("sync-{}-{}", generation, unix_nanoseconds_now());
  const auto database = registry.work_folder() / fmt::format("{}.sqlite", id);
  if (auto created = create_sync_database(database); !created) {
    // The session is not registered yet, so a half-made database has to be removed here.
    remove_sync_session_files(database);
    return fail(created.error());
  }
  auto session = std::make_shared<SyncSession>(id, database, request.left_root, request.right_root, generation);
  registry.insert(session);
  try {
    // The captured shared pointer keeps the session alive for the detached thread even after the
    // registry has dropped it; the request is copied for the same reason, and the ticket lives as
    // long as the closure.
    std::thread thread([session, request, emit = std::move(emit), ticket = registry.thread_started()] {
      run_sync_comparison(*session, request, emit);
    });
    // Must come before detach, after which the handle no longer refers to the thread.
    pthread_setname_np(thread.native_handle(), thread_name(id).c_str());
    thread.detach();
  } catch (const std::system_error& error) {
    registry.remove(id);
    return fail(run_text(fmt::format("Could not start folder comparison: {}", error.code().message())));
  }
  return SyncSessionKey{.session_id = id, .generation = generation};
}

}  // namespace tx::sync
