// Sizes of whole folder trees: the stoppable sum behind
// `calculate_folder_size` and the plain sum the size tree uses below its
// depth limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fs/directory_listing.h"
#include "platform/file_handle.h"

namespace tx::fs {

// Managed state: the one flag that stops every folder-size calculation that
// is running. A stale read only delays the stop to the next item, so plain
// relaxed loads and stores are enough.
class CalculationAbortFlag {
 public:
  void set() { aborted_.store(true, std::memory_order_relaxed); }
  void clear() { aborted_.store(false, std::memory_order_relaxed); }
  bool is_set() const { return aborted_.load(std::memory_order_relaxed); }
  const std::atomic<bool>& flag() const { return aborted_; }

 private:
  std::atomic<bool> aborted_{false};
};

// Other threads one calculation may borrow: `post` runs a job on one of
// them (the blocking pool), at most `helpers` jobs are posted. A job may
// start late, even after the calculation ended; it then does nothing.
struct WorkSharing {
  std::function<void(std::function<void()>)> post;
  unsigned helpers = 0;
};

// The bytes of every item below the folder, each by its own metadata: links
// count their own size and are not entered, folders are entered and add
// nothing themselves, unreadable items and folders count as empty. 0 as
// soon as `aborted` is seen set (on entering each folder and before each
// item); the partial sum is dropped. With helpers, a folder is handed to a
// helper that waits for work instead of being walked by the thread that
// found it; the caller walks too and returns when every part is summed.
std::uint64_t sum_folder_size(const std::string& path, const std::atomic<bool>& aborted,
                              const ItemFileSystem& fs = system_item_file_system(),
                              const WorkSharing& sharing = {});

// The same sum without a flag, for an open folder or a path (0 when it
// cannot be opened).
std::uint64_t sum_enumerated_sizes(platform::FileHandle folder,
                                   const ItemFileSystem& fs = system_item_file_system());
std::uint64_t sum_enumerated_sizes(const std::string& path,
                                   const ItemFileSystem& fs = system_item_file_system());

// Body of `calculate_folder_size`: clears the flag first, then checks the
// path ("Path does not exist: {}", "Path is not a directory: {}") and sums;
// "Calculation aborted" when the flag is set once the sum is done.
Result<std::uint64_t> compute_folder_size(std::string_view path, CalculationAbortFlag& abort,
                                          const ItemFileSystem& fs = system_item_file_system(),
                                          const WorkSharing& sharing = {});

}  // namespace tx::fs
