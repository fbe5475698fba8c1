// What a copy into an archive read of its local sources, item by item, with
// the device and inode of what it read; and the removal of exactly that when
// the copy was a move. Removal goes through folder handles opened without
// following links and checked against the folders the copy listed, so a
// source folder exchanged for a link (or for another folder) after the copy
// leads the removal nowhere: what is no longer what was read stays, and is
// reported.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "operations/control_table.h"

namespace tx::operations {
class OperationRegistry;
}

namespace tx::archive {

struct ReadIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const ReadIdentity&, const ReadIdentity&) = default;
};

inline constexpr std::size_t kSelectedItem = std::numeric_limits<std::size_t>::max();

struct ReadLocalItem {
  std::size_t folder = kSelectedItem;  // the folder item it was listed in; none for a selected item
  std::string name;                    // its name there; the whole path for a selected item
  std::string path;                    // the whole path, for reports
  bool is_folder = false;
  std::optional<ReadIdentity> identity;  // none: its content was never read
};

// Filled by one copy on its own thread: folders before what they hold.
class LocalSourceReads {
 public:
  std::size_t add_selected(const std::string& path, bool is_folder, std::optional<ReadIdentity> identity);
  std::size_t add_listed(std::size_t folder, std::string name, std::string path, bool is_folder,
                         std::optional<ReadIdentity> identity);
  // A file's identity is the one of the descriptor its content came through.
  void set_read(std::size_t item, ReadIdentity identity) { items_[item].identity = identity; }
  const std::vector<ReadLocalItem>& items() const { return items_; }

 private:
  std::vector<ReadLocalItem> items_;
};

struct ReadItemsRemoval {
  std::uint64_t files_removed = 0;
  // "{path}: {why}" of each item left, in the order met (deepest first).
  std::vector<std::string> changed;    // no longer what was read, or not removable
  std::vector<std::string> not_empty;  // folders holding items the copy did not read
  bool cancelled = false;
};

// Removes the items, deepest first, as steps of the delete `op_id`: each
// holds its own admission (a refusal ends the removal with its text), and a
// cancellation seen in `control` stops before the next item.
Result<ReadItemsRemoval> remove_read_local_items(const LocalSourceReads& reads,
                                                 operations::OperationRegistry& registry, const std::string& op_id,
                                                 const operations::OperationControl& control);

}  // namespace tx::archive
