#include "archive/zip_handle_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <numeric>

#include "platform/allocator_tuning.h"

namespace tx::archive {

ZipHandleCache::~ZipHandleCache() { clear(); }

namespace {

using Clock = std::chrono::steady_clock;

// Waiting longer for a busy handle than opening the file took would only
// lose time; a slow open (a loaded machine) is still no reason to wait long.
constexpr auto kLongestWait = std::chrono::milliseconds(500);
// A reader kept from reading another copy of a directory waits this long at
// most for the handle in use (a long extraction may hold it), then opens its
// own after all.
constexpr auto kLongestWaitForMemory = std::chrono::seconds(60);
// A discarded directory this large is worth handing its pages back to the
// system at once (some 2.7 MB and more).
constexpr std::uint64_t kLargeDirectoryEntries = 10'000;

}  // namespace

std::vector<ZipHandleCache::Busy>::iterator ZipHandleCache::busy_locked(const ZipFileIdentity& identity) {
  return std::find_if(busy_.begin(), busy_.end(), [&](const Busy& busy) { return busy.identity == identity; });
}

zip_t* ZipHandleCache::take(const std::string& path, const ZipFileIdentity& identity) {
  std::list<Idle> dropped;
  zip_t* found = nullptr;
  bool handed = false;
  std::uint64_t found_entries = 0;
  Clock::duration found_cost{};
  {
    std::unique_lock lock(mutex_);
    auto start = Clock::now();
    const auto memory_deadline = start + kLongestWaitForMemory;
    for (;;) {
      evict_locked(dropped);
      if (auto busy = busy_locked(identity); busy != busy_.end() && busy->handed != nullptr) {
        found = std::exchange(busy->handed, nullptr);
        handed = true;
        ++reuses_;
        busy->takers.push_back(std::this_thread::get_id());
        break;
      }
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
      if (found != nullptr || busy == busy_.end() || busy->readers == 0) break;
      if (busy->entries == 0) {
        // The first open of the file ends either way; the wait for its
        // handle starts then.
        wait_for_handle_locked(lock, identity, Clock::time_point::max());
        start = Clock::now();
        continue;
      }
      const bool holds_one = std::ranges::find(busy->takers, std::this_thread::get_id()) != busy->takers.end();
      const auto now = Clock::now();
      if (holds_one || now >= memory_deadline || make_room_locked(busy->entries, dropped)) {
        const auto until = start + std::min<Clock::duration>(busy->open_cost, kLongestWait);
        if (now >= until) break;
        wait_for_handle_locked(lock, identity, until);
      } else {
        wait_for_handle_locked(lock, identity, memory_deadline);
      }
    }
    if (!handed) register_reader_locked(identity, found_entries, found_cost);
  }
  discard_all(dropped);
  return found;
}

void ZipHandleCache::wait_for_handle_locked(std::unique_lock<std::mutex>& lock, const ZipFileIdentity& identity,
                                            Clock::time_point until) {
  ++busy_locked(identity)->waiting;
  if (until == Clock::time_point::max())
    returned_.wait(lock);
  else
    returned_.wait_until(lock, until);
  // Still there: an entry with a waiter is not erased.
  const auto busy = busy_locked(identity);
  --busy->waiting;
  erase_if_unused_locked(busy);
}

void ZipHandleCache::register_reader_locked(const ZipFileIdentity& identity, std::uint64_t entries,
                                            Clock::duration open_cost) {
  auto busy = busy_locked(identity);
  if (busy == busy_.end()) {
    busy_.push_back(Busy{identity});
    busy = std::prev(busy_.end());
  }
  if (busy->readers == 0) {
    busy->entries = entries;
    busy->open_cost = open_cost;
  }
  ++busy->readers;
  busy->takers.push_back(std::this_thread::get_id());
}

void ZipHandleCache::opened(const ZipFileIdentity& identity, std::uint64_t entries, Clock::duration took) {
  std::list<Idle> dropped;
  {
    std::lock_guard lock(mutex_);
    if (auto busy = busy_locked(identity); busy != busy_.end() && busy->entries == 0) {
      busy->entries = std::max<std::uint64_t>(entries, 1);
      busy->open_cost = took;
    }
    // A first open is never kept waiting, so what it read may push the open
    // handles past their bound: idle ones make up for it.
    drop_idle_over_bound_locked(0, dropped);
  }
  returned_.notify_all();
  discard_all(dropped);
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
  --busy->readers;
  drop_taker(*busy);
  erase_if_unused_locked(busy);
}

void ZipHandleCache::drop_taker(Busy& busy) {
  auto taker = std::ranges::find(busy.takers, std::this_thread::get_id());
  if (taker == busy.takers.end()) taker = busy.takers.begin();
  if (taker != busy.takers.end()) busy.takers.erase(taker);
}

void ZipHandleCache::erase_if_unused_locked(std::vector<Busy>::iterator busy) {
  if (busy->readers <= 0 && busy->waiting == 0 && busy->handed == nullptr) busy_.erase(busy);
}

void ZipHandleCache::discard(const ZipFileIdentity& identity, zip_t* zip) {
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  const std::uint64_t entries = count < 0 ? 0 : static_cast<std::uint64_t>(count);
  // Freed before a reader waiting for room hears of it.
  zip_discard(zip);
  release(identity, entries);
  if (entries >= kLargeDirectoryEntries) platform::release_freed_memory();
}

void ZipHandleCache::give_back(const std::string& path, const ZipFileIdentity& identity, zip_t* zip) {
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  const std::uint64_t entries = count < 0 ? 0 : static_cast<std::uint64_t>(count);
  // A handle of a file since deleted, replaced or rewritten would only hold
  // the old file open.
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0 || zip_file_identity(now) != identity) {
    discard(identity, zip);
    return;
  }
  // What the last reader left behind (a wrong password's error) is not the
  // next reader's.
  zip_error_clear(zip);
  std::list<Idle> dropped;
  bool kept = true;
  {
    std::lock_guard lock(mutex_);
    const auto busy = busy_locked(identity);
    if (busy != busy_.end() && busy->waiting > 0 && busy->handed == nullptr) {
      // Straight to a waiting reader, lease and all: it may be waiting
      // because no second copy of this directory fits.
      busy->handed = zip;
      busy->entries = entries;
      drop_taker(*busy);
    } else if (entries <= limits_.max_entries && limits_.max_handles != 0) {
      const auto cost = busy != busy_.end() ? busy->open_cost : Clock::duration{};
      idle_.push_front(Idle{path, identity, zip, entries, Clock::now(), cost});
      idle_entries_ += entries;
      release_locked(identity, entries);
      evict_locked(dropped);
    } else {
      kept = false;
    }
  }
  if (!kept) {
    discard(identity, zip);
    return;
  }
  returned_.notify_all();
  discard_all(dropped);
}

void ZipHandleCache::evict_locked(std::list<Idle>& out) {
  const auto oldest_kept = Clock::now() - limits_.max_idle;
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

std::uint64_t ZipHandleCache::open_entries_locked() const {
  return std::accumulate(busy_.begin(), busy_.end(), idle_entries_, [](std::uint64_t sum, const Busy& busy) {
    return sum + static_cast<std::uint64_t>(std::max(busy.readers, 0)) * busy.entries;
  });
}

bool ZipHandleCache::make_room_locked(std::uint64_t needed, std::list<Idle>& out) {
  if (open_entries_locked() - idle_entries_ + needed > limits_.max_open_entries) return false;
  drop_idle_over_bound_locked(needed, out);
  return true;
}

void ZipHandleCache::drop_idle_over_bound_locked(std::uint64_t needed, std::list<Idle>& out) {
  const std::uint64_t busy_entries = open_entries_locked() - idle_entries_;
  while (!idle_.empty() && busy_entries + idle_entries_ + needed > limits_.max_open_entries) {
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
  return ZipHandleCacheCounts{reuses_, idle_.size(), idle_entries_, open_entries_locked()};
}

ZipHandleCache& zip_handle_cache() {
  // Never destroyed: a reader finishing on another thread while the process
  // exits still finds it, and the exit closes the idle files anyway.
  static auto* cache = new ZipHandleCache;
  return *cache;
}

void ZipHandleCache::discard_all(std::list<Idle>& handles) {
  std::uint64_t largest = 0;
  for (auto& handle : handles) {
    zip_discard(handle.zip);
    largest = std::max(largest, handle.entries);
  }
  handles.clear();
  if (largest >= kLargeDirectoryEntries) platform::release_freed_memory();
}

}  // namespace tx::archive
