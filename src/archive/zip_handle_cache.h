// Idle opened ZIP archives kept for the next open of the same file. Opening
// a ZIP reads its whole central directory (for a large archive most of the
// cost of reading one small member), so a closed `ZipArchive` hands its
// libzip handle back here and the next open of the same, unchanged file
// takes it instead. A libzip handle is not thread-safe: it is leased to one
// reader at a time, never shared.
//
// Every opened directory costs memory while it is open, busy or idle (about
// 270 bytes per entry: a million entries are some 270 MB), so the cache also
// bounds what all open handles hold together: a reader that would read one
// more copy of a directory past that bound waits for a handle of its file
// instead (see `take`).
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/zip_reader.h"

namespace tx::archive {

struct ZipHandleCacheLimits {
  std::size_t max_handles = 4;
  // Directory entries held by all idle handles together. libzip keeps about
  // 270 bytes per entry of short names, so this is some 27 MB at most, and
  // one archive of this many entries still fits for browsing its folders.
  std::uint64_t max_entries = 100'000;
  // Directory entries of all handles open, being opened or idle together
  // (some 108 MB). Reaching it, readers of one file share its handle in
  // turn instead of each reading its own copy of the directory; the first
  // reader of a file still opens it, however large it is.
  std::uint64_t max_open_entries = 4 * 100'000;
  // An idle handle keeps its file open (a deleted archive's space with it):
  // handles idle longer go at the next use of the cache.
  std::chrono::seconds max_idle{30};
};

struct ZipHandleCacheCounts {
  std::uint64_t reuses = 0;  // opens served from an idle handle, ever
  std::size_t idle_handles = 0;
  std::uint64_t idle_entries = 0;
  std::uint64_t open_entries = 0;  // of all handles, busy and idle
};

class ZipHandleCache {
 public:
  explicit ZipHandleCache(ZipHandleCacheLimits limits = {}) : limits_(limits) {}
  ~ZipHandleCache();
  ZipHandleCache(const ZipHandleCache&) = delete;
  ZipHandleCache& operator=(const ZipHandleCache&) = delete;

  // An idle handle of exactly this file, now leased to the caller, or null:
  // then the caller opens the file and ends with `give_back` or `release`.
  // Idle handles of `path` that read another file go. While another reader
  // is opening the same file, or holds its handle, this waits for that
  // handle, the holder for at most what opening it took: many
  // small reads at once then share one directory read instead of each
  // reading (and each paying for) their own. When another copy of the
  // directory would not fit in `max_open_entries`, even beside the idle
  // handles this drops, it waits for the busy handle itself (at most a
  // minute), unless this thread holds that handle: a thread waiting on
  // itself would only stall.
  zip_t* take(const std::string& path, const ZipFileIdentity& identity);
  // Keeps a handle no file of which is open for the next `take` (a reader
  // waiting for it takes it first, whatever its size), or discards it when
  // `path` no longer names the file it reads or it does not fit.
  void give_back(const std::string& path, const ZipFileIdentity& identity, zip_t* zip);
  // Ends a lease of `identity` by discarding its handle (one a member of
  // which is still open, say).
  void discard(const ZipFileIdentity& identity, zip_t* zip);
  // Tells readers waiting for the first open of `identity` how large its
  // directory is and how long reading it took, so they wait for the handle
  // no longer than opening anew would take.
  void opened(const ZipFileIdentity& identity, std::uint64_t entries, std::chrono::steady_clock::duration took);
  // Ends a lease or an open of `identity` whose handle was discarded or
  // never made (`entries` of it when known).
  void release(const ZipFileIdentity& identity, std::uint64_t entries = 0);
  void clear();
  ZipHandleCacheCounts counts() const;

 private:
  struct Idle {
    std::string path;
    ZipFileIdentity identity;
    zip_t* zip;
    std::uint64_t entries;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::duration open_cost;  // how long reading the directory took
  };
  // Moves the expired handles, and the oldest while over the limits, into
  // `out`; the caller discards them outside the lock.
  void evict_locked(std::list<Idle>& out);
  // Drops the oldest idle handles into `out` until `needed` more entries
  // fit beside all open ones; whether they fit then. Nothing goes when even
  // dropping every idle handle would not make room.
  bool make_room_locked(std::uint64_t needed, std::list<Idle>& out);
  // Drops the oldest idle handles into `out` while all open ones and
  // `needed` more exceed the bound.
  void drop_idle_over_bound_locked(std::uint64_t needed, std::list<Idle>& out);
  std::uint64_t open_entries_locked() const;
  static void discard_all(std::list<Idle>& handles);
  // Readers of one file holding or opening a handle of it. Kept while a
  // reader waits for one of them, even with none left.
  struct Busy {
    ZipFileIdentity identity;
    int readers = 0;
    int waiting = 0;  // readers in `take` waiting for a handle of this file
    std::uint64_t entries = 0;  // 0 while the first open reads the directory
    std::chrono::steady_clock::duration open_cost{};
    // A handle given back for a waiting reader, with its lease.
    zip_t* handed = nullptr;
    // The threads that took the leases (the one that ends a lease is taken
    // to be the one that took it where it is among them).
    std::vector<std::thread::id> takers;
  };
  std::vector<Busy>::iterator busy_locked(const ZipFileIdentity& identity);
  // Waits until `until` (or a notification) counted as a waiter of `identity`.
  void wait_for_handle_locked(std::unique_lock<std::mutex>& lock, const ZipFileIdentity& identity,
                              std::chrono::steady_clock::time_point until);
  void register_reader_locked(const ZipFileIdentity& identity, std::uint64_t entries,
                              std::chrono::steady_clock::duration open_cost);
  void release_locked(const ZipFileIdentity& identity, std::uint64_t entries);
  void erase_if_unused_locked(std::vector<Busy>::iterator busy);
  static void drop_taker(Busy& busy);

  ZipHandleCacheLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::list<Idle> idle_;  // most recently returned first
  std::vector<Busy> busy_;
  std::uint64_t idle_entries_ = 0;
  std::uint64_t reuses_ = 0;
};

// The one cache `ZipArchive::open` uses.
ZipHandleCache& zip_handle_cache();


}  // namespace tx::archive
