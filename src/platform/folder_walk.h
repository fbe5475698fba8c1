// A depth-first walk over a folder tree for the recursive views (branch
// view, size tree, folder sizes) and the folder comparison.
//
// Trees can be nested tens of thousands of folders deep, so the walk keeps
// its branch in a vector instead of on the call stack, and it does not hold
// a descriptor per level: only the outermost `kFoldersKeptOpen` folders and
// the innermost one stay open. A deeper folder reads its remaining names
// into memory before the walk descends below it, and is opened again
// through the ".." of its child when the walk comes back (checked by device
// and inode, with a fall-back that opens it component by component).
//
// A folder that is already on the branch (same device and inode) is never
// entered again, so links followed by the size tree and bind mounts cannot
// make the walk go round in circles. A walk that follows links may also
// refuse every folder it has entered before: links that join again below
// (a folder linking twice to the next, many times over) would otherwise
// make the walk grow with the number of paths instead of the folders.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "platform/file_handle.h"
#include "platform/item_file_system.h"

namespace tx::platform {

// Where a folder lives: two folders with the same identity are one folder.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

// The identity of an open folder; none when it cannot be read.
std::optional<FolderIdentity> identity_of(int fd);

// Whether the root of a walk is a folder, links followed. Any failure to
// read its metadata (a NUL in the path included, refused before the system
// sees a shortened path) is "Path does not exist: {}" with the path.
Result<bool> walk_root_is_folder(const ItemFileSystem& fs, std::string_view path);

class FolderWalk {
 public:
  static constexpr std::size_t kFoldersKeptOpen = 16;

  // One item of a folder as the enumeration returns it. The pointers stay
  // valid until the next call of `next`, `enter` or `leave`.
  struct Item {
    const char* name;
    std::string_view name_view;
    unsigned char type;  // DT_DIR, DT_LNK, DT_REG, ..., DT_UNKNOWN
  };

  enum class Entry : std::uint8_t {
    Entered,        // the folder is now the innermost one
    Unreadable,     // it could not be opened (or was not a folder)
    AlreadyOnBranch, // it is the same folder as one the walk is inside
    AlreadyWalked    // entered before in this walk (only with `each_folder_once`)
  };

  // `follow_links` says whether `enter` goes through links; the root is
  // always reached through them. With `each_folder_once` a folder is
  // entered at most once from `start` on, however many ways lead to it.
  explicit FolderWalk(const ItemFileSystem& fs, bool follow_links, bool each_folder_once = false);
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  // Starts at the folder `path`; false when it cannot be opened.
  bool start(const std::string& path);
  // Starts at a folder that is already open.
  bool start(FileHandle folder);

  // Folders on the branch, the root included; 0 once the root was left.
  std::size_t depth() const { return depth_; }

  // The next item of the innermost folder ("." and ".." left out); none
  // when that folder has no more (the caller then leaves it). A failing
  // enumeration step ends the folder: the kernel keeps no position after it.
  std::optional<Item> next();
  // The errno of the enumeration step that ended the innermost folder, 0
  // when its listing ran to its end (or has not ended yet).
  int listing_error() const { return frames_[depth_ - 1].error; }
  // The errno of the last `enter` that answered Unreadable (ENOTDIR when
  // what it opened was no folder it could identify).
  int enter_error() const { return enter_error_; }

  // The innermost folder's descriptor, for reading its items.
  int folder_fd() const { return frames_[depth_ - 1].fd.get(); }

  // Opens the item `name` of the innermost folder and makes it the
  // innermost folder.
  Entry enter(const char* name);

  // True when a folder with this identity is on the branch.
  bool on_branch(const FolderIdentity& identity) const;

  // For a folder the caller reads outside the walk (sizing it whole): true
  // when the walk may count it, which it then records as walked. Without
  // `each_folder_once` only a folder on the branch is refused.
  bool claim(const FolderIdentity& identity);

  // Leaves the innermost folder and goes back to its parent.
  void leave();

 private:
  struct Frame {
    FileHandle fd;
    FolderIdentity identity;
    std::string name;     // the component the walk entered it by
    std::string records;  // dirent64 records read but not yet handed out
    std::size_t cursor = 0;
    bool exhausted = false;
    int error = 0;  // of the step that ended the listing
  };

  struct IdentityHash {
    std::size_t operator()(const FolderIdentity& id) const {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.inode) * 0x9E3779B97F4A7C15ULL ^
                                        static_cast<std::uint64_t>(id.device));
    }
  };

  void push(FileHandle folder, const FolderIdentity& identity, std::string_view name);
  // Appends one enumeration step through the seam; the bytes read, 0 at
  // the end or on failure (whose errno goes to `error`).
  std::size_t append_records(int fd, std::string& records, int& error);
  bool read_more(Frame& frame);
  void read_all_remaining(Frame& frame);
  bool reopen(std::size_t index, const Frame& child);

  const ItemFileSystem& fs_;
  bool follow_links_;
  bool each_folder_once_;
  // Popped frames keep their buffers for the next folder at their level.
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::unordered_set<FolderIdentity, IdentityHash> branch_;
  std::unordered_set<FolderIdentity, IdentityHash> walked_;  // with `each_folder_once`
  std::unique_ptr<char[]> scratch_;  // one enumeration step
  int enter_error_ = 0;
};

// A FolderWalk that also knows the innermost folder's path, as bytes: a base
// text, then each entered name followed by "/".
class TrackedFolderWalk {
 public:
  TrackedFolderWalk(const ItemFileSystem& fs, bool follow_links) : walk_(fs, follow_links) {}

  // Starts at the folder `path`, naming it `base`; false when it cannot be opened.
  bool start(const std::string& path, std::string base);

  // The next item, leaving each folder that has no more; none once the
  // walk is over. The item stays valid until the next call of `next` or `enter`.
  std::optional<FolderWalk::Item> next();

  // Goes into the item (of the innermost folder) when it is a folder.
  FolderWalk::Entry enter(const FolderWalk::Item& item);

  const std::string& folder_path() const { return path_; }
  int folder_fd() const { return walk_.folder_fd(); }
  // Changes whenever the innermost folder does, so that a copy of its
  // descriptor can be known to be still the innermost folder's.
  std::uint64_t folder_serial() const { return serial_; }

 private:
  FolderWalk walk_;
  std::string path_;
  std::vector<std::size_t> path_starts_;  // the length of path_ before each entered folder
  std::uint64_t serial_ = 0;
};

}  // namespace tx::platform
