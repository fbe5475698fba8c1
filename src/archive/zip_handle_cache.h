// Idle opened ZIP archives kept for the next open of the same file. Opening
// a ZIP reads its whole central directory (for a large archive most of the
// cost of reading one small member), so a closed `ZipArchive` hands its
// libzip handle back here and the next open of the same, unchanged file
// takes it instead. A libzip handle is not thread-safe: it is leased to one
// reader at a time, never shared.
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
#include <vector>

#include "archive/zip_reader.h"

namespace tx::archive {

struct ZipHandleCacheLimits {
  std::size_t max_handles = 4;
  // Directory entries held by all idle handles together. libzip keeps about
  // 270 bytes per entry of short names, so this is some 27 MB at most, and
  // one archive of this many entries still fits for browsing its folders.
  std::uint64_t max_entries = 100'000;
  // An idle handle keeps its file open (a deleted archive's space with it):
  // handles idle longer go at the next use of the cache.
  std::chrono::seconds max_idle{30};
};

struct ZipHandleCacheCounts {
  std::uint64_t reuses = 0;  // opens served from an idle handle, ever
  std::size_t idle_handles = 0;
  std::uint64_t idle_entries = 0;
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
  // reading (and each paying for) their own.
  zip_t* take(const std::string& path, const ZipFileIdentity& identity);
  // Keeps a handle no file of which is open for the next `take`, or discards
  // it when `path` no longer names the file it reads or it does not fit.
  void give_back(const std::string& path, const ZipFileIdentity& identity, zip_t* zip);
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
  static void discard_all(std::list<Idle>& handles);
  // Readers of one file holding or opening a handle of it.
  struct Busy {
    ZipFileIdentity identity;
    int readers = 0;
    std::uint64_t entries = 0;  // 0 while the first open reads the directory
    std::chrono::steady_clock::duration open_cost{};
  };
  std::vector<Busy>::iterator busy_locked(const ZipFileIdentity& identity);
  void release_locked(const ZipFileIdentity& identity, std::uint64_t entries);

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
