/*
 * Turns a selected item into a flat list and later leads the removal back through it. TreeWalk
 * lists one folder completely, then enters its subfolders, last listed first, so a folder's index
 * is lower than that of anything below it and working from the end meets contents first.
 * DeletionCursor opens the folder each item is removed from, moving only between the current
 * folder and the next one. Both keep a stack of levels with folder identities and one current
 * descriptor; when a climb does not arrive at the expected identity, they open the branch again by
 * name.
 */
#include "fileops/permanent_delete_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <sys/sysmacros.h>

#include "fileops/delete_preparation.h"
#include "fileops/path_parts.h"
#include "platform/file_handle.h"
#include "platform/os_error.h"

namespace tx::fileops {
namespace {

constexpr unsigned kTypeAndSize = STATX_TYPE | STATX_SIZE;

// `form` is read at run time, so the compiler does not check it: it gets the path first and the
// system's error text second, and a third placeholder would make fmt throw.
std::unexpected<Error> fail_with(int code, std::string_view path, std::string_view form) {
  return fail(Error::from_errno(code, std::string(path))
                  .with_fixed_text(fmt::format(fmt::runtime(form), path,
                                               platform::os_error_text(code))));
}
std::unexpected<Error> cannot_prepare_for_good(int code, std::string_view path) {
  return fail_with(code, path, "Could not prepare permanent delete for {}: {}");
}
std::unexpected<Error> cannot_inspect_for_good(int code, std::string_view path) {
  return fail_with(code, path, "Could not inspect {} before permanent delete: {}");
}
std::unexpected<Error> cannot_enumerate_for_good(int code, std::string_view path) {
  return fail_with(code, path, "Could not enumerate {}: {}");
}

// The empty name with AT_EMPTY_PATH makes statx describe the descriptor itself, so a rename of the
// folder cannot change the answer.
std::optional<WalkDevice> device_of_fd(int fd) {
  struct statx self {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &self) != 0) return std::nullopt;
  return device_of(self);
}

// The flags are 0 here, unlike the statx of items: when the parent is reached through a link, the
// device wanted is that of the folder the link leads to.
std::optional<WalkDevice> device_of_folder_of(const std::string& path) {
  const std::string folder = parent_folder(path).value_or(".");
  struct statx info {};
  if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_TYPE, &info) != 0) return std::nullopt;
  return device_of(info);
}

// Walks below one item of the list. `base` is the open folder the item is
// listed in (AT_FDCWD with the whole path for a selected item) and stays
// open for the whole walk: a folder moved while the walk is below it is
// found again from there.
class TreeWalk {
 public:
  TreeWalk(PermanentDeleteList& list, const operations::OperationControl& control)
      : list_(list), control_(control) {}

  // The first entry goes to the current end of the list, not to index 0, because the list may
  // already hold items. Anything but a listed folder ends the walk after that one entry.
  Result<void> walk(int base, std::size_t folder, std::string name, std::uint32_t depth,
                    std::string path, std::optional<WalkDevice> base_device) {
    if (cancelled()) return fail(preparation_cancelled());
    struct statx info {};
    if (::statx(base, name.c_str(), AT_SYMLINK_NOFOLLOW, kTypeAndSize, &info) != 0)
      return cannot_prepare_for_good(errno, path);
    const PermanentDeleteKind kind = permanent_delete_kind(info, base_device);
    const std::size_t root = list_.size();
    list_.push_back(listed_item(folder, name, depth, info, kind));
    if (!kind.is_dir) return {};
    platform::FileHandle opened(::openat(base, name.c_str(), kWalkFolderFlags));
    if (!opened.valid()) return cannot_inspect_for_good(errno, path);
    base_ = base;
    path_ = std::move(path);
    TX_TRY(enter(std::move(opened), root));
    while (!levels_.empty()) {
      Level& top = levels_.back();
      if (top.subfolders.empty()) {
        // Back up to the nearest folder with subfolders still to visit.
        if (leave_finished_levels(levels_, current_, path_) == LeftLevels::Lost) TX_TRY(reopen());
        continue;
      }
      // Taken off before entering: enter() grows `levels_`, after which `top` may dangle. With
      // subfolders listed at 1 and 2, 2 is entered first and its contents start at 3; those of 1
      // follow after everything below 2.
      const std::size_t next = top.subfolders.back();
      top.subfolders.pop_back();
      // Extended before the open, so that a failure names the subfolder and enter() records the
      // right path length.
      append_component(list_[next].name);
      platform::FileHandle child(::openat(current_.get(), list_[next].name.c_str(), kWalkFolderFlags));
      if (!child.valid()) return cannot_inspect_for_good(errno, path_);
      TX_TRY(enter(std::move(child), next));
    }
    return {};
  }

 private:
  // `item` and `subfolders` are list indices, the latter of folders still to visit; `path_size` is
  // the length of `path_` at this folder.
  struct Level {
    std::size_t item = 0;
    FolderIdentity identity;
    std::size_t path_size = 0;
    std::vector<std::size_t> subfolders;
  };

  bool cancelled() const { return control_.cancelled().load(); }

  void append_component(std::string_view name) {
    if (path_.empty() || path_.back() != '/') path_.push_back('/');
    path_.append(name);
  }

  // Expects `path_` to name `folder` already. The identity comes from the open descriptor, not
  // from the name, and replacing `current_` closes the parent, which is why the way back needs a
  // climb.
  Result<void> enter(platform::FileHandle folder, std::size_t item) {
    const std::optional<FolderIdentity> identity = folder_identity_of(folder.get());
    if (!identity) return cannot_inspect_for_good(errno, path_);
    current_ = std::move(folder);
    levels_.push_back({item, *identity, path_.size(), {}});
    return list_current();
  }

  Result<void> list_current() {
    const int fd = current_.get();
    const std::size_t folder = levels_.back().item;
    const std::uint32_t depth = list_[folder].depth + 1;
    const std::optional<WalkDevice> own_device = device_of_fd(fd);
    const auto visit = [&](const char* name) -> Result<void> {
      // Asked for every entry, so a cancel does not wait for the end of a large folder.
      if (cancelled()) return fail(preparation_cancelled());
      struct statx info {};
      // An entry that vanishes between the directory read and this call fails the whole walk; it
      // is not skipped.
      if (::statx(fd, name, AT_SYMLINK_NOFOLLOW, kTypeAndSize, &info) != 0)
        return cannot_prepare_for_good(errno, join_path(path_, name));
      const PermanentDeleteKind kind = permanent_delete_kind(info, own_device);
      // The size before the push is the index the entry is about to get: with five items listed,
      // it becomes item 5. Pushing first would record one too many.
      if (kind.is_dir) levels_.back().subfolders.push_back(list_.size());
      list_.push_back(listed_item(folder, name, depth, info, kind));
      return {};
    };
    return read_folder_entries(fd, buffer_, visit,
                               [&](int code) { return cannot_enumerate_for_good(code, path_); });
  }

  // A folder on the branch was moved while the walk was below it: open the
  // current level again from the base, one name at a time.
  Result<void> reopen() {
    platform::FileHandle folder(::openat(base_, list_[levels_.front().item].name.c_str(),
                                         kWalkFolderFlags));
    for (std::size_t index = 1; folder.valid() && index < levels_.size(); ++index) {
      // The right side is opened before the assignment closes the parent, so each step still has a
      // valid folder to start from.
      folder = platform::FileHandle(
          ::openat(folder.get(), list_[levels_[index].item].name.c_str(), kWalkFolderFlags));
    }
    if (!folder.valid()) return cannot_inspect_for_good(errno, path_);
    // Another folder now found under the same names counts as gone: the walk fails instead of
    // mixing its contents into this level's.
    if (folder_identity_of(folder.get()) != levels_.back().identity)
      return cannot_inspect_for_good(ENOENT, path_);
    current_ = std::move(folder);
    return {};
  }

  PermanentDeleteList& list_;
  const operations::OperationControl& control_;
  // Borrowed from the caller, never closed here.
  int base_ = AT_FDCWD;
  std::string path_;  // of the current folder
  platform::FileHandle current_;
  std::vector<Level> levels_;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace

// The mount check is reached by folders only, so a file that is itself a mount point comes out as
// a plain item. A mounted folder loses `is_dir`, which keeps the walk out of it.
PermanentDeleteKind permanent_delete_kind(const struct statx& info,
                                          std::optional<WalkDevice> folder_device) {
  if (S_ISLNK(info.stx_mode)) return {.is_dir = false, .is_reparse = true};
  if (!S_ISDIR(info.stx_mode)) return {};
  if (is_mount_root(info, folder_device)) return {.is_dir = false, .is_reparse = true};
  return {.is_dir = true, .is_reparse = false};
}

// `is_file` comes from the mode alone. Only a listed folder has its size set to 0; a link or mount
// point keeps the size statx gave.
PermanentDeleteItem listed_item(std::size_t folder, std::string name, std::uint32_t depth,
                                const struct statx& info, PermanentDeleteKind kind) {
  return {.folder = folder,
          .name = std::move(name),
          .depth = depth,
          .is_dir = kind.is_dir,
          .is_reparse = kind.is_reparse,
          .is_file = S_ISREG(info.stx_mode),
          .size = kind.is_dir ? 0 : info.stx_size};
}

// Follows the folder indices up to the source, then joins the names in reverse: "b" in "c" in the
// source "/home/a" gives "/home/a/c/b". The check for a trailing slash keeps a source of "/" from
// giving two.
std::string permanent_delete_path(const PermanentDeleteList& list, std::size_t index) {
  std::vector<std::size_t> chain;
  for (std::size_t at = index; at != kNoFolder; at = list[at].folder) chain.push_back(at);
  std::string path;
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(list[*at].name);
  }
  return path;
}

Result<PermanentDeleteList> enumerate_permanent_delete_tree(
    const std::string& root, const operations::OperationControl& control) {
  PermanentDeleteList list;
  TreeWalk walk(list, control);
  TX_TRY(walk.walk(AT_FDCWD, kNoFolder, root, 0, root, device_of_folder_of(root)));
  return list;
}

// The new entry keeps the item's folder index and depth, so the cursor finds its ancestors as
// before. After a failure, the entries appended so far stay in `list`.
Result<void> append_permanent_delete_tree(PermanentDeleteList& list, const PermanentDeleteItem& item,
                                          int folder_fd, std::string_view folder_path,
                                          const operations::OperationControl& control) {
  const bool source = item.folder == kNoFolder;
  std::string path = source ? item.name : join_path(folder_path, item.name);
  TreeWalk walk(list, control);
  return walk.walk(folder_fd, item.folder, item.name, item.depth, std::move(path),
                   source ? device_of_folder_of(item.name) : device_of_fd(folder_fd));
}

// Brings target and stack to the same depth, then steps both up until they meet. With levels 0, 1,
// 4 open and target 3 inside 2 inside 0, it drops 4 and 1, notes 3 and 2, meets at 0, climbs twice
// and opens 2, then 3.
Result<int> DeletionCursor::open_folder(std::size_t folder) {
  // The target's ancestors not yet open, deepest first.
  std::vector<std::size_t> below;
  std::size_t at = folder;
  // Signed, so that "no folder" is depth -1 and equals the top depth of an empty stack.
  std::ptrdiff_t at_depth = folder == kNoFolder ? -1 : static_cast<std::ptrdiff_t>(list_[folder].depth);
  std::ptrdiff_t top_depth = static_cast<std::ptrdiff_t>(levels_.size()) - 1;
  while (at_depth > top_depth) {
    below.push_back(at);
    at = list_[at].folder;
    --at_depth;
  }
  if (top_depth > at_depth) drop_levels(static_cast<std::size_t>(top_depth - at_depth));
  while (!levels_.empty() && levels_.back().item != at) {
    drop_levels(1);
    below.push_back(at);
    at = list_[at].folder;
  }
  // Must come before the descents, which open names relative to `current_`.
  TX_TRY(climb());
  for (auto next = below.rbegin(); next != below.rend(); ++next) TX_TRY(descend(*next));
  return levels_.empty() ? AT_FDCWD : current_.get();
}

// The first item of the list is the source, so its parent stands in when no folder is open.
// Otherwise the recorded identity answers without a system call.
std::optional<WalkDevice> DeletionCursor::folder_device() const {
  if (levels_.empty()) {
    if (list_.empty()) return std::nullopt;
    return device_of_folder_of(list_.front().name);
  }
  const dev_t device = levels_.back().identity.device;
  return WalkDevice{major(device), minor(device)};
}

// Only counts the steps: until climb() runs, `levels_` and `path_` are ahead of the descriptor.
void DeletionCursor::drop_levels(std::size_t count) {
  for (; count > 0 && !levels_.empty(); --count) {
    levels_.pop_back();
    ++pending_climbs_;
  }
  path_.resize(levels_.empty() ? 0 : levels_.back().path_size);
}

Result<void> DeletionCursor::climb() {
  if (pending_climbs_ == 0) return {};
  // Reset before trying, so a climb that fails is not repeated by the next call.
  const std::size_t climbs = std::exchange(pending_climbs_, 0);
  if (levels_.empty()) {
    current_.reset();
    return {};
  }
  if (!climb_folders(current_, climbs, levels_.back().identity)) return reopen();
  return {};
}

// The cursor changes only after both the open and the identity succeed, so a failure leaves it in
// the folder reached before.
Result<void> DeletionCursor::descend(std::size_t item) {
  const int from = levels_.empty() ? AT_FDCWD : current_.get();
  platform::FileHandle folder(::openat(from, list_[item].name.c_str(), kWalkFolderFlags));
  if (!folder.valid()) return fail_errno(errno);
  const std::optional<FolderIdentity> identity = folder_identity_of(folder.get());
  if (!identity) return fail_errno(errno);
  current_ = std::move(folder);
  if (!path_.empty() && path_.back() != '/') path_.push_back('/');
  path_.append(list_[item].name);
  levels_.push_back({item, *identity, path_.size()});
  return {};
}

// Items are removed by their names, as the user selected them: a folder
// that moved is looked for where it was.
Result<void> DeletionCursor::reopen() {
  // Moved aside because descend() fills `levels_` anew, recording the identity of each folder as
  // it is opened now.
  std::vector<Level> wanted = std::move(levels_);
  levels_.clear();
  path_.clear();
  current_.reset();
  for (const Level& level : wanted) TX_TRY(descend(level.item));
  return {};
}

}  // namespace tx::fileops
