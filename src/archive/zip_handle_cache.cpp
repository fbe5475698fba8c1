#include "archive/zip_handle_cache.h"

#include <sys/stat.h>

namespace tx::archive {

ZipHandleCache::~ZipHandleCache() { clear(); }

zip_t* ZipHandleCache::take(const std::string& path, const ZipFileIdentity& identity) {
  std::list<Idle> dropped;
  zip_t* found = nullptr;
  {
    std::lock_guard lock(mutex_);
    evict_locked(dropped);
    for (auto it = idle_.begin(); it != idle_.end();) {
      const auto here = it++;
      if (found == nullptr && here->identity == identity) {
        found = here->zip;
        idle_entries_ -= here->entries;
        ++reuses_;
        idle_.erase(here);
      } else if (here->path == path && here->identity != identity) {
        idle_entries_ -= here->entries;
        dropped.splice(dropped.end(), idle_, here);
      }
    }
  }
  discard_all(dropped);
  return found;
}

void ZipHandleCache::give_back(const std::string& path, const ZipFileIdentity& identity, zip_t* zip) {
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  const std::uint64_t entries = count < 0 ? 0 : static_cast<std::uint64_t>(count);
  // A handle of a file since deleted, replaced or rewritten would only hold
  // the old file open.
  struct stat now {};
  if (entries > limits_.max_entries || limits_.max_handles == 0 || ::stat(path.c_str(), &now) != 0 ||
      zip_file_identity(now) != identity) {
    zip_discard(zip);
    return;
  }
  // What the last reader left behind (a wrong password's error) is not the
  // next reader's.
  zip_error_clear(zip);
  std::list<Idle> dropped;
  {
    std::lock_guard lock(mutex_);
    idle_.push_front(Idle{path, identity, zip, entries, std::chrono::steady_clock::now()});
    idle_entries_ += entries;
    evict_locked(dropped);
  }
  discard_all(dropped);
}

void ZipHandleCache::evict_locked(std::list<Idle>& out) {
  const auto oldest_kept = std::chrono::steady_clock::now() - limits_.max_idle;
  for (auto it = idle_.begin(); it != idle_.end();) {
    const auto here = it++;
    if (here->since <= oldest_kept) {
      idle_entries_ -= here->entries;
      out.splice(out.end(), idle_, here);
    }
  }
  while (!idle_.empty() && (idle_.size() > limits_.max_handles || idle_entries_ > limits_.max_entries)) {
    idle_entries_ -= idle_.back().entries;
    out.splice(out.end(), idle_, std::prev(idle_.end()));
  }
}

void ZipHandleCache::clear() {
  std::list<Idle> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.splice(dropped.end(), idle_);
    idle_entries_ = 0;
  }
  discard_all(dropped);
}

ZipHandleCacheCounts ZipHandleCache::counts() const {
  std::lock_guard lock(mutex_);
  return ZipHandleCacheCounts{reuses_, idle_.size(), idle_entries_};
}

ZipHandleCache& zip_handle_cache() {
  static ZipHandleCache cache;
  return cache;
}

void ZipHandleCache::discard_all(std::list<Idle>& handles) {
  for (auto& handle : handles) zip_discard(handle.zip);
  handles.clear();
}

}  // namespace tx::archive
