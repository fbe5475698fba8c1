#include "fs/folder_size.h"

#include <dirent.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/folder_walk.h"

namespace tx::fs {
using platform::FolderWalk;
using platform::walk_root_is_folder;
namespace {

// Checking the flag at every step covers both moments it is due: on
// entering a folder (its first step) and before each item. `give_away`
// may take a subfolder off the walk's hands (true) or leave it (false).
template <class GiveAway>
std::uint64_t sum_walk(FolderWalk& walk, const ItemFileSystem& fs, const std::atomic<bool>* aborted,
                       GiveAway give_away) {
  std::uint64_t total = 0;
  const auto descend = [&](const char* name) {
    if (!give_away(walk.folder_fd(), name)) walk.enter(name);
  };
  while (walk.depth() > 0) {
    if (aborted != nullptr && aborted->load(std::memory_order_relaxed)) return 0;
    const auto item = walk.next();
    if (!item) {
      walk.leave();
      continue;
    }
    // A folder adds nothing of its own, so the enumeration's type spares
    // reading its metadata.
    if (item->type == DT_DIR) {
      descend(item->name);
      continue;
    }
    struct statx own {};
    if (fs.stat_at(walk.folder_fd(), item->name, /*follow_links=*/false, own) != 0) continue;
    if (S_ISDIR(own.stx_mode)) {
      descend(item->name);
    } else {
      total += own.stx_size;
    }
  }
  return total;
}

constexpr auto kKeepAll = [](int, const char*) { return false; };

// One calculation walked by several threads. Work is a queue of open
// folders; a walker hands a subfolder over only while some thread waits
// for work, so the queue and the descriptors it holds stay small. Helpers
// own a share of this object: one that starts after the end finds `done_`
// and leaves without touching the file system or the flag.
class SharedSum {
 public:
  SharedSum(const ItemFileSystem& fs, const std::atomic<bool>& aborted, platform::FileHandle root)
      : fs_(fs), aborted_(aborted) {
    queue_.push_back(std::move(root));
  }

  // Walks queued folders until all are summed.
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (done_) return;
      if (!queue_.empty()) {
        platform::FileHandle folder = std::move(queue_.back());
        queue_.pop_back();
        ++busy_;
        lock.unlock();
        const std::uint64_t sum = walk(std::move(folder));
        total_.fetch_add(sum, std::memory_order_relaxed);
        lock.lock();
        --busy_;
        continue;
      }
      if (busy_ == 0) {
        done_ = true;
        changed_.notify_all();
        return;
      }
      idle_.fetch_add(1, std::memory_order_relaxed);
      changed_.wait(lock);
      idle_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::uint64_t walk(platform::FileHandle folder) {
    FolderWalk walk(fs_, /*follow_links=*/false);
    if (!walk.start(std::move(folder))) return 0;
    return sum_walk(walk, fs_, &aborted_, [this](int dir_fd, const char* name) {
      return give_away(dir_fd, name);
    });
  }

  bool give_away(int dir_fd, const char* name) {
    if (idle_.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard lock(mutex_);
    if (queue_.size() >= idle_.load(std::memory_order_relaxed)) return false;
    platform::FileHandle child;
    if (fs_.open_subfolder(dir_fd, name, /*follow_links=*/false, child) != 0) return false;
    queue_.push_back(std::move(child));
    changed_.notify_one();
    return true;
  }

  const ItemFileSystem& fs_;
  const std::atomic<bool>& aborted_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<platform::FileHandle> queue_;
  unsigned busy_ = 0;
  bool done_ = false;
  std::atomic<unsigned> idle_{0};
  std::atomic<std::uint64_t> total_{0};
};

}  // namespace

std::uint64_t sum_folder_size(const std::string& path, const std::atomic<bool>& aborted,
                              const ItemFileSystem& fs, const WorkSharing& sharing) {
  if (aborted.load(std::memory_order_relaxed)) return 0;
  platform::FileHandle root;
  if (fs.open_directory(AT_FDCWD, path.c_str(), root) != 0) return 0;
  if (sharing.helpers == 0 || !sharing.post) {
    FolderWalk walk(fs, /*follow_links=*/false);
    if (!walk.start(std::move(root))) return 0;
    return sum_walk(walk, fs, &aborted, kKeepAll);
  }
  const auto shared = std::make_shared<SharedSum>(fs, aborted, std::move(root));
  for (unsigned i = 0; i < sharing.helpers; ++i) sharing.post([shared] { shared->work(); });
  shared->work();
  return aborted.load(std::memory_order_relaxed) ? 0 : shared->total();
}

std::uint64_t sum_enumerated_sizes(platform::FileHandle folder, const ItemFileSystem& fs) {
  FolderWalk walk(fs, /*follow_links=*/false);
  if (!walk.start(std::move(folder))) return 0;
  return sum_walk(walk, fs, nullptr, kKeepAll);
}

std::uint64_t sum_enumerated_sizes(const std::string& path, const ItemFileSystem& fs) {
  FolderWalk walk(fs, /*follow_links=*/false);
  if (!walk.start(path)) return 0;
  return sum_walk(walk, fs, nullptr, kKeepAll);
}

Result<std::uint64_t> compute_folder_size(std::string_view path, CalculationAbortFlag& abort,
                                          const ItemFileSystem& fs, const WorkSharing& sharing) {
  abort.clear();
  if (!TX_TRY(walk_root_is_folder(fs, path)))
    return fail_text(ErrorKind::Invalid, fmt::format("Path is not a directory: {}", path));
  const std::uint64_t total = sum_folder_size(std::string(path), abort.flag(), fs, sharing);
  if (abort.is_set()) return fail_text(ErrorKind::Cancelled, "Calculation aborted");
  return total;
}

}  // namespace tx::fs
