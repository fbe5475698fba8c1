#include "archive/zip_handle_cache.h"

#include <sys/stat.h>

#include <algorithm>

namespace tx::archive {

ZipHandleCache::~ZipHandleCache() { clear(); }

namespace {

// Waiting longer for a busy handle than opening the file took would only
// lose time; a slow open (a loaded machine) is still no reason to wait long.
constexpr auto kLongestWait = std::chrono::milliseconds(500);

}  // namespace

std::vector<ZipHandleCache::Busy>::iterator ZipHandleCache::busy_locked(const ZipFileIdentity& identity) {
  return std::find_if(busy_.begin(), busy_.end(), [&](const Busy& busy) { return busy.identity == identity; });
}

zip_t* ZipHandleCache::take(const std::string& path, const ZipFileIdentity& identity) {
  std::list<Idle> dropped;
  zip_t* found = nullptr;
  std::uint64_t found_entries = 0;
  std::chrono::steady_clock::duration found_cost{};
  {
    std::unique_lock lock(mutex_);
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      evict_locked(dropped);
      for (auto it = idle_.begin(); it != idle_.end();) {
        const auto here = it++;
        if (found == nullptr && here->identity == identity) {
          found = here->zip;
          found_entries = here->entries;
          found_cost = here->open_cost;
          idle_entries_ -= here->entries;
          ++reuses_;
          idle_.erase(here);
        } else if (here->path == path && here->identity != identity) {
          idle_entries_ -= here->entries;
          dropped.splice(dropped.end(), idle_, here);
        }
      }
      auto busy = busy_locked(identity);
      if (found != nullptr || busy == busy_.end()) break;
      if (busy->entries == 0) {
        // The first open of the file ends either way; the wait for its
        // handle starts then.
        returned_.wait(lock);
        start = std::chrono::steady_clock::now();
        continue;
      }
      const auto wait = std::min<std::chrono::steady_clock::duration>(busy->open_cost, kLongestWait);
      if (returned_.wait_until(lock, start + wait) == std::cv_status::timeout) break;
    }
    if (auto busy = busy_locked(identity); busy != busy_.end())
      ++busy->readers;
    else
      busy_.push_back(Busy{identity, 1, found_entries, found_cost});
  }
  discard_all(dropped);
  return found;
}

void ZipHandleCache::opened(const ZipFileIdentity& identity, std::uint64_t entries,
                            std::chrono::steady_clock::duration took) {
  {
    std::lock_guard lock(mutex_);
    if (auto busy = busy_locked(identity); busy != busy_.end() && busy->entries == 0) {
      busy->entries = std::max<std::uint64_t>(entries, 1);
      busy->open_cost = took;
    }
  }
  returned_.notify_all();
}

void ZipHandleCache::release(const ZipFileIdentity& identity, std::uint64_t entries) {
  {
    std::lock_guard lock(mutex_);
    release_locked(identity, entries);
  }
  returned_.notify_all();
}

void ZipHandleCache::release_locked(const ZipFileIdentity& identity, std::uint64_t entries) {
  auto busy = busy_locked(identity);
  if (busy == busy_.end()) return;
  if (entries != 0) busy->entries = entries;
  if (--busy->readers == 0) busy_.erase(busy);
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
    release(identity, entries);
    return;
  }
  // What the last reader left behind (a wrong password's error) is not the
  // next reader's.
  zip_error_clear(zip);
  std::list<Idle> dropped;
  {
    std::lock_guard lock(mutex_);
    const auto busy = busy_locked(identity);
    const auto cost = busy != busy_.end() ? busy->open_cost : std::chrono::steady_clock::duration{};
    idle_.push_front(Idle{path, identity, zip, entries, std::chrono::steady_clock::now(), cost});
    idle_entries_ += entries;
    release_locked(identity, entries);
    evict_locked(dropped);
  }
  returned_.notify_all();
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
  // Never destroyed: a reader finishing on another thread while the process
  // exits still finds it, and the exit closes the idle files anyway.
  static auto* cache = new ZipHandleCache;
  return *cache;
}

void ZipHandleCache::discard_all(std::list<Idle>& handles) {
  for (auto& handle : handles) zip_discard(handle.zip);
  handles.clear();
}

}  // namespace tx::archive
