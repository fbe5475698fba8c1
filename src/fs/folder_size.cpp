#include "fs/folder_size.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "fs/folder_walk.h"

namespace tx::fs {
namespace {

// Checking the flag at every step covers both moments it is due: on
// entering a folder (its first step) and before each item.
std::uint64_t sum_walk(FolderWalk& walk, const ItemFileSystem& fs, const std::atomic<bool>* aborted) {
  std::uint64_t total = 0;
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
      walk.enter(item->name);
      continue;
    }
    struct statx own {};
    if (fs.stat_at(walk.folder_fd(), item->name, /*follow_links=*/false, own) != 0) continue;
    if (S_ISDIR(own.stx_mode)) {
      walk.enter(item->name);
    } else {
      total += own.stx_size;
    }
  }
  return total;
}

}  // namespace

std::uint64_t sum_folder_size(const std::string& path, const std::atomic<bool>& aborted,
                              const ItemFileSystem& fs) {
  if (aborted.load(std::memory_order_relaxed)) return 0;
  FolderWalk walk(fs, /*follow_links=*/false);
  if (!walk.start(path)) return 0;
  return sum_walk(walk, fs, &aborted);
}

std::uint64_t sum_enumerated_sizes(platform::FileHandle folder, const ItemFileSystem& fs) {
  FolderWalk walk(fs, /*follow_links=*/false);
  if (!walk.start(std::move(folder))) return 0;
  return sum_walk(walk, fs, nullptr);
}

std::uint64_t sum_enumerated_sizes(const std::string& path, const ItemFileSystem& fs) {
  FolderWalk walk(fs, /*follow_links=*/false);
  if (!walk.start(path)) return 0;
  return sum_walk(walk, fs, nullptr);
}

Result<std::uint64_t> compute_folder_size(std::string_view path, CalculationAbortFlag& abort,
                                          const ItemFileSystem& fs) {
  abort.clear();
  if (!TX_TRY(walk_root_is_folder(fs, path)))
    return fail_text(ErrorKind::Invalid, fmt::format("Path is not a directory: {}", path));
  const std::uint64_t total = sum_folder_size(std::string(path), abort.flag(), fs);
  if (abort.is_set()) return fail_text(ErrorKind::Cancelled, "Calculation aborted");
  return total;
}

}  // namespace tx::fs
