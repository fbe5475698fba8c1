// The deletion list of one selected item: the item and everything below it,
// every folder before what it holds, made before anything is removed.
//
// Links are never followed and a mount point counts as a link: neither is
// listed, each is removed as one item, so a delete never reaches outside the
// selected tree. Trees may be tens of thousands of folders deep, deeper than
// a path the system takes: an item is kept as its name and the index of the
// folder it is listed in, the walk holds one folder open at a time and
// climbs back through "..", checking that it arrived where it left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fileops/folder_walk.h"
#include "operations/control_table.h"
#include "platform/file_handle.h"

namespace tx::fileops {

inline constexpr std::size_t kNoFolder = std::numeric_limits<std::size_t>::max();

struct PermanentDeleteItem {
  std::size_t folder = kNoFolder;  // index of the folder it is listed in; none for the source
  std::string name;                // its name in that folder; the whole path for the source
  std::uint32_t depth = 0;         // 0 for the source
  bool is_dir = false;             // a folder that is listed (not a link, not a mount point)
  bool is_reparse = false;         // a link or a mount point
  bool is_file = false;            // a regular file when listed
  std::uint64_t size = 0;          // 0 for a folder
  friend bool operator==(const PermanentDeleteItem&, const PermanentDeleteItem&) = default;
};

// A list holds an item per file of the tree: grown in blocks, it never
// copies what it holds to grow, and the memory it touches (each new page is
// a fault) stays at what the items need.
using PermanentDeleteList = std::deque<PermanentDeleteItem>;

// The kind of an item as its metadata (links not followed) gives it.
struct PermanentDeleteKind {
  bool is_dir = false;
  bool is_reparse = false;
  friend bool operator==(const PermanentDeleteKind&, const PermanentDeleteKind&) = default;
};
PermanentDeleteKind permanent_delete_kind(const struct statx& info,
                                          std::optional<WalkDevice> folder_device);

// The item as listed, of the kind worked out from its metadata `info`.
PermanentDeleteItem listed_item(std::size_t folder, std::string name, std::uint32_t depth,
                                const struct statx& info, PermanentDeleteKind kind);

// The item's whole path, built from its folders.
std::string permanent_delete_path(const PermanentDeleteList& list, std::size_t index);

// The list of `root`. Fails with "Could not prepare permanent delete for
// {}: {}", "Could not inspect {} before permanent delete: {}" or "Could not
// enumerate {}: {}", or with the preparation's cancelled error when the
// control's cancel flag is seen set.
Result<PermanentDeleteList> enumerate_permanent_delete_tree(const std::string& root,
                                                            const operations::OperationControl& control);

// Walks a folder taken from the list again (`item`, listed in the open
// folder `folder_fd`, whose path is `folder_path`; AT_FDCWD for a source)
// and appends its new list: a new entry for the folder itself, then what is
// below it. The same failures.
Result<void> append_permanent_delete_tree(PermanentDeleteList& list, const PermanentDeleteItem& item,
                                          int folder_fd, std::string_view folder_path,
                                          const operations::OperationControl& control);

// The folder the next item of a list is removed from, kept open between
// items. The list is worked from its end, so the next item's folder is
// almost always the current one, one of its ancestors or a folder just
// below one of them: only the steps between the two are taken, climbing by
// "..", and at most one folder is open at a time. A folder that is not where
// it was when the cursor climbed out of it is opened again from the source
// by its names.
class DeletionCursor {
 public:
  explicit DeletionCursor(const PermanentDeleteList& list) : list_(list) {}

  // Opens the folder `folder` (an index of the list, kNoFolder for the one
  // the source is in) and answers its descriptor (AT_FDCWD for the source's
  // folder, whose items are named by their whole path), or the error of the
  // step that failed.
  Result<int> open_folder(std::size_t folder);

  // The folder the cursor stands in (kNoFolder when none is open), and its
  // path; after a failed step the folder reached before it.
  std::size_t folder() const { return levels_.empty() ? kNoFolder : levels_.back().item; }
  const std::string& folder_path() const { return path_; }
  std::optional<WalkDevice> folder_device() const;

 private:
  struct Level {
    std::size_t item = 0;
    FolderIdentity identity;
    std::size_t path_size = 0;
  };

  void drop_levels(std::size_t count);
  Result<void> climb();
  Result<void> descend(std::size_t item);
  Result<void> reopen();

  const PermanentDeleteList& list_;
  std::vector<Level> levels_;  // the folders from the source down to the current one
  std::size_t pending_climbs_ = 0;
  platform::FileHandle current_;  // the last level's folder, when there is one
  std::string path_;
};

}  // namespace tx::fileops
