// Folder comparison sessions: the record of one comparison of a left and a
// right root, the process-wide registry that holds the open ones, and the
// lookups, cancellation and closing every session command starts with.
//
// A session is shared: the registry's map, its comparison thread and every
// command running on it hold a reference. Its work database (and the "-wal"
// and "-shm" beside it) goes when the last reference does, so closing a
// session while its comparison runs deletes the files only once the thread
// has let go.
//
// Locks, each a std::mutex that a failed holder never leaves unusable (so
// the "unavailable" texts of a damaged lock have no path here): the registry
// lock guards the map alone; the status lock guards the progress record and
// is held while its event leaves, so events go out in the order of updates;
// the summary lock guards the counts; the action gate lets the action
// commands of one session run one at a time. The cancel flag is never
// cleared.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "operations/guarded.h"
#include "platform/file_handle.h"
#include "sync/comparison_event_records.h"
#include "sync/comparison_reply_records.h"
#include "sync/comparison_request_records.h"

namespace tx::sync {

// Sends one "sync-session-progress" payload to every window; a failure to
// deliver is the sender's own affair.
using ProgressEmitter = std::function<void(const SyncProgressEvent&)>;

struct SyncSession {
  SyncSession(std::string id, std::filesystem::path database_path, std::string left_root,
              std::string right_root, std::uint64_t generation);
  SyncSession(const SyncSession&) = delete;
  SyncSession& operator=(const SyncSession&) = delete;
  // Removes the work database and its companions.
  ~SyncSession();

  const std::string id;
  const std::filesystem::path database_path;
  const std::string left_root;
  const std::string right_root;
  const std::uint64_t generation;
  operations::Guarded<SyncScanProgress, operations::LockRank::SyncStatus> status;
  operations::Guarded<SyncSummary, operations::LockRank::SyncSummary> summary;
  mutable operations::RankedMutex<operations::LockRank::SyncActionGate> action_gate;
  std::atomic<bool> cancelled{false};
  // The commands waiting for the action gate, and the flag that interrupts
  // the background index build under it: set while one waits or once the
  // session is cancelled.
  std::atomic<int> gate_waiters{0};
  std::atomic<bool> index_build_yield{false};

  bool is_cancelled() const { return cancelled.load(); }
};

using SessionPointer = std::shared_ptr<SyncSession>;

using ActionGateLock = std::unique_lock<operations::RankedMutex<operations::LockRank::SyncActionGate>>;

// The action gate for a command: an index build holding it gives way at
// once (sync_comparison.cpp) rather than keep the command waiting.
ActionGateLock take_action_gate(SyncSession& session);

// Sets the cancel flag and stops an index build in progress.
void cancel_sync_session(SyncSession& session);

// Deletes the database file, then "{}-wal" and "{}-shm"; each failure
// (absent, still open) is passed over and the next one still tried.
void remove_sync_session_files(const std::filesystem::path& database_path);

// Replaces the progress record's phase; sends no event.
void set_shared_status_text(SyncSession& session, std::string phase);

// "Sync session was cancelled" once the session's cancel flag is set.
Result<void> ensure_sync_not_cancelled(const SyncSession& session);

// "Sync database error: {}" around a failed database call's text.
Error sync_database_error(const Error& error);

// Every open session of the process. The managed state `SyncSessionRegistry`.
class SyncSessionRegistry {
 public:
  // Work folder "tarvex-sync-sessions/{pid}-{ns}" in the private temporary
  // folder; made now with its parents (a failure shows when the first
  // session's database cannot be made). The folders that killed hosts left
  // there go first (sync_work_folders.h).
  SyncSessionRegistry();
  // Makes the folder and holds it as in use while the registry lives.
  explicit SyncSessionRegistry(std::filesystem::path work_folder);
  SyncSessionRegistry(const SyncSessionRegistry&) = delete;
  SyncSessionRegistry& operator=(const SyncSessionRegistry&) = delete;
  // Cancels every session and waits (bounded) for their comparison threads,
  // which would otherwise outlive the application they send events through.
  ~SyncSessionRegistry();

  const std::filesystem::path& work_folder() const { return work_folder_; }

  // The next generation (the first is 1).
  std::uint64_t take_generation() { return next_generation_.fetch_add(1); }

  // The session by id and generation: "Sync session is no longer
  // available", "Stale sync generation", "Sync session was cancelled".
  Result<SessionPointer> find(const std::string& session_id, std::uint64_t generation) const;
  void insert(SessionPointer session);
  void remove(const std::string& session_id);
  // Sets the cancel flag and takes the session out of the map; a wrong
  // generation leaves it registered.
  Result<void> close(const std::string& session_id, std::uint64_t generation);

  // A running comparison thread; the registry's end waits for all of them.
  class ThreadTicket {
   public:
    ThreadTicket(ThreadTicket&& other) noexcept : threads_(std::move(other.threads_)) {}
    ThreadTicket(const ThreadTicket&) = delete;
    ThreadTicket& operator=(const ThreadTicket&) = delete;
    ~ThreadTicket();

   private:
    friend class SyncSessionRegistry;
    struct Threads {
      std::mutex mutex;
      std::condition_variable ended;
      std::size_t running = 0;
    };
    explicit ThreadTicket(std::shared_ptr<Threads> threads) : threads_(std::move(threads)) {}
    std::shared_ptr<Threads> threads_;
  };
  ThreadTicket thread_started();

 private:
  std::filesystem::path work_folder_;
  platform::FileHandle work_folder_hold_;
  std::atomic<std::uint64_t> next_generation_{1};
  operations::Guarded<std::map<std::string, SessionPointer>, operations::LockRank::SyncRegistry>
      sessions_;
  std::shared_ptr<ThreadTicket::Threads> threads_ = std::make_shared<ThreadTicket::Threads>();
};

// `cancel_sync_compare`: the lookup's failures, else the cancel flag set.
Result<void> cancel_sync_compare(SyncSessionRegistry& registry, const SyncSessionKey& key);
// `close_sync_session`.
Result<void> close_sync_session(SyncSessionRegistry& registry, const SyncSessionKey& key);

// Nanoseconds since the Unix epoch; 0 before it.
std::uint64_t unix_nanoseconds_now();

}  // namespace tx::sync
