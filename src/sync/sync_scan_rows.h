// Writing what the two scans of a comparison find. Both sides are walked at
// once, each on a thread of its own, and hand their batches to the one
// thread that writes the work database: SQLite takes one writer at a time,
// and a side's rows must reach it in the order they were found (an
// unreadable folder's row replaces the one its parent's listing wrote).
//
// The writer keeps one transaction open over many batches: the database is
// scratch (synchronous=OFF, a crash means comparing again), and committing
// every few hundred rows rewrote the same index pages at every commit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "platform/sqlite_database.h"
#include "sync/compared_folders.h"

namespace tx::sync {

struct ScannedSyncEntry;

// What a scan hands on at once: its entries and the folders it listed.
struct ScannedBatch {
  SyncSide side = SyncSide::Left;
  std::vector<ScannedSyncEntry> entries;
  std::vector<ComparedFolder> folders;
};

// Upserts batches into `rows` and `compared_folders`, committing every
// `kScanCommitRows` rows and at `finish`. "Sync database error: {}"; a
// failure rolls the open transaction back.
class ScannedRowWriter {
 public:
  static constexpr std::size_t kScanCommitRows = 32768;

  explicit ScannedRowWriter(platform::SqliteConnection connection);
  ScannedRowWriter(const ScannedRowWriter&) = delete;
  ScannedRowWriter& operator=(const ScannedRowWriter&) = delete;
  ~ScannedRowWriter();

  Result<void> write(const ScannedBatch& batch);
  Result<void> finish();

 private:
  Result<void> write_entries(const ScannedBatch& batch);

  platform::SqliteConnection connection_;
  std::optional<platform::SqliteTransaction> transaction_;
  std::size_t uncommitted_ = 0;
};

// The batches on their way from the scanning threads to the writer. A full
// queue holds a scan back, so memory stays bounded whatever the trees'
// size; a closed one turns every hand-over down, so both scans stop.
class ScannedBatchQueue {
 public:
  explicit ScannedBatchQueue(std::size_t producers, std::size_t capacity = 64)
      : producers_(producers), capacity_(capacity) {}

  // False when the queue was closed: the scan stops.
  bool push(ScannedBatch batch);
  // A scan ended (whatever its outcome).
  void producer_done();
  // The next batch in hand-over order; none once every scan ended and all
  // was taken, or once closed.
  std::optional<ScannedBatch> pop();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ScannedBatch> batches_;
  std::size_t producers_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace tx::sync
