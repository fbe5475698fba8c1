/*
 * Carries scan results from the scanning threads into the work database. Scans push batches into a
 * bounded queue, and one thread pops them and gives each to the writer. The writer upserts a
 * batch's entries, then its listed folders, inside a transaction that stays open across batches
 * until enough rows have gathered. The caller has to end with finish(), because rows still
 * uncommitted when the writer is destroyed are rolled back.
 */
#include "sync/sync_scan_rows.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "sync/sync_database.h"
#include "sync/sync_scan.h"

namespace tx::sync {
namespace {

// The shared columns (`is_dir`, `name`, `extension`) are the first write's of
// the left side when it has one, else the right's first: as when the left
// was scanned before the right. The right never changes them, and the left
// replaces them only with its first write (its `left_path` still NULL).
std::string_view upsert_for(SyncSide side) {
  // Both statements take the same 14 placeholders in the same order, so write_entries binds either
  // side alike. SQLite evaluates every right-hand side against the row as it was, so the CASE
  // tests still see the old left_path although the same update sets it.
  if (side == SyncSide::Left) {
    return "INSERT INTO rows (id,rel,name,extension,is_dir,left_is_dir,left_path,left_size,left_modified,"
           "left_reparse,left_kind,left_reparse_tag,left_link_target,left_error) VALUES "
           "(?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
           "is_dir=CASE WHEN left_path IS NULL THEN excluded.is_dir ELSE is_dir END,"
           "name=CASE WHEN left_path IS NULL THEN excluded.name ELSE name END,"
           "extension=CASE WHEN left_path IS NULL THEN excluded.extension ELSE extension END,"
           "left_is_dir=excluded.left_is_dir,"
           "left_path=excluded.left_path,left_size=excluded.left_size,left_modified=excluded.left_modified,"
           "left_reparse=excluded.left_reparse,left_kind=excluded.left_kind,left_reparse_tag=excluded."
           "left_reparse_tag,left_link_target=excluded.left_link_target,left_error=excluded.left_error";
  }
  return "INSERT INTO rows (id,rel,name,extension,is_dir,right_is_dir,right_path,right_size,right_modified,"
         "right_reparse,right_kind,right_reparse_tag,right_link_target,right_error) VALUES "
         "(?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET right_is_dir=excluded.right_is_dir,"
         "right_path=excluded.right_path,right_size=excluded.right_size,right_modified=excluded.right_modified,"
         "right_reparse=excluded.right_reparse,right_kind=excluded.right_kind,right_reparse_tag=excluded."
         "right_reparse_tag,right_link_target=excluded.right_link_target,right_error=excluded.right_error";
}

// SQLite integers are signed 64-bit; a size above 2^63-1 is stored as that maximum instead of
// turning negative.
std::int64_t clamp_size(std::uint64_t size) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

ScannedRowWriter::ScannedRowWriter(platform::SqliteConnection connection) : connection_(std::move(connection)) {}

// An open transaction rolls back with its owner.
ScannedRowWriter::~ScannedRowWriter() = default;

Result<void> ScannedRowWriter::write(const ScannedBatch& batch) {
  if (batch.entries.empty() && batch.folders.empty()) return {};
  if (!transaction_) {
    // IMMEDIATE takes SQLite's write lock at once, so a clash with another writer shows here and
    // not halfway through a batch.
    transaction_.emplace(TX_TRY(sync_db(platform::SqliteTransaction::begin(connection_, "BEGIN IMMEDIATE"))));
  }
  auto written = write_entries(batch);
  if (written) written = store_compared_folders(connection_, batch.side, batch.folders);
  if (!written) {
    // Dropping the transaction undoes every batch since the last commit, not just this one.
    transaction_.reset();
    return written;
  }
  uncommitted_ += batch.entries.size() + batch.folders.size();
  // A batch is never split: with 32,700 rows pending, one of 100 brings the count to 32,800, past
  // 32,768, and all of them are committed together.
  if (uncommitted_ >= kScanCommitRows) return finish();
  return {};
}

Result<void> ScannedRowWriter::write_entries(const ScannedBatch& batch) {
  auto* statement = TX_TRY(sync_db(connection_.cached(upsert_for(batch.side))));
  for (const ScannedSyncEntry& entry : batch.entries) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    statement->reset();
    const std::int64_t dir = entry.is_dir ? 1 : 0;
    // The relative path is bound as both id and rel, so an item found on both sides lands in one
    // row.
    statement->bind(1, entry.rel).bind(2, entry.rel).bind(3, entry.name).bind(4, entry.extension);
    statement->bind(5, dir).bind(6, dir).bind(7, entry.path).bind(8, clamp_size(entry.size));
    statement->bind(9, entry.modified).bind(10, std::int64_t{entry.reparse ? 1 : 0}).bind(11, entry.kind);
    if (entry.reparse_tag) {
      statement->bind(12, static_cast<std::int64_t>(*entry.reparse_tag));
    } else {
      // Bindings survive a reset in SQLite, so without this the previous entry's tag would be
      // written again.
      statement->bind_null(12);
    }
    statement->bind(13, entry.link_target).bind(14, entry.error);
    TX_TRY(run_cached_statement(*statement));
  }
  statement->reset();
  return {};
}

// Without an open transaction this succeeds and does nothing. The transaction is dropped even when
// the commit fails, so the next write begins a new one.
Result<void> ScannedRowWriter::finish() {
  uncommitted_ = 0;
  if (!transaction_) return {};
  auto committed = sync_db(transaction_->commit());
  transaction_.reset();
  return committed;
}

bool ScannedBatchQueue::push(ScannedBatch batch) {
  std::unique_lock lock(mutex_);
  // With a capacity of 64, the 65th batch waits here until pop() takes one or close() ends the
  // wait.
  changed_.wait(lock, [&] { return closed_ || batches_.size() < capacity_; });
  if (closed_) return false;
  batches_.push_back(std::move(batch));
  // Producers and the consumer wait on the same condition variable; waking just one could pick a
  // thread that still cannot go on.
  changed_.notify_all();
  return true;
}

void ScannedBatchQueue::producer_done() {
  std::lock_guard lock(mutex_);
  // The count is unsigned, so the test keeps a surplus call from wrapping it round.
  if (producers_ > 0) --producers_;
  changed_.notify_all();
}

std::optional<ScannedBatch> ScannedBatchQueue::pop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || !batches_.empty() || producers_ == 0; });
  // The end of the scans does not cut the queue short: with two batches left and no producers, two
  // more calls return them and the third returns none.
  if (closed_ || batches_.empty()) return std::nullopt;
  ScannedBatch batch = std::move(batches_.front());
  batches_.pop_front();
  changed_.notify_all();
  return batch;
}

void ScannedBatchQueue::close() {
  std::lock_guard lock(mutex_);
  // Nothing sets this back, so a closed queue stays closed.
  closed_ = true;
  batches_.clear();
  changed_.notify_all();
}

}  // namespace tx::sync
