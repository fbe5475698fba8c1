/*
 * Reaches a move's source through its folder's descriptor and its name, and compares device and
 * inode with those recorded when it was held. hold_selected_source begins at a path; below it,
 * open_source_folder gives the handle that hold_source_entry shares among the entries. Opening a
 * file or folder checks the descriptor it got, while reading a link, renaming and removing check
 * the name before they act on it.
 */
#include "fileops/held_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fileops/folder_walk.h"
#include "fileops/link_copy.h"
#include "fileops/path_parts.h"

namespace tx::fileops {
namespace {

// An inode number is unique only within its file system, so the device must match too. A changed
// size or time does not make it another item.
bool same_item(const struct stat& left, const struct stat& right) {
  return left.st_dev == right.st_dev && left.st_ino == right.st_ino;
}

Result<struct stat> read_entry(int folder_fd, const std::string& name, const std::string& path) {
  struct stat info {};
  if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno, path);
  return info;
}

}  // namespace

Error source_replaced(const std::string& path) {
  return Error::with_text(ErrorKind::Invalid, std::string(kSourceReplacedText)).with_path(path);
}

Result<HeldSource> hold_selected_source(const std::string& path) {
  const std::optional<std::string> name = final_component(path);
  if (!name) return fail_errno(EINVAL, path);
  // Without a parent in the path, the name is looked up in the current folder.
  const std::string folder_path = parent_folder(path).value_or(".");
  // O_PATH: the item is only named in this folder, which need not be readable.
  auto folder = std::make_shared<const platform::FileHandle>(
      ::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder->valid()) return fail_errno(errno, path);
  HeldSource source{.folder = std::move(folder), .name = *name, .path = path};
  // `folder` was moved from above, so the descriptor is taken from `source`.
  source.info = TX_TRY(read_entry(source.folder_fd(), source.name, path));
  return source;
}

Result<HeldSource> hold_source_entry(const HeldFolder& folder, std::string_view folder_path,
                                     const std::string& name) {
  // Copying the shared handle keeps the folder open as long as one of its entries is held.
  HeldSource source{.folder = folder, .name = name, .path = join_path(folder_path, name)};
  source.info = TX_TRY(read_entry(source.folder_fd(), source.name, source.path));
  return source;
}

Result<struct stat> read_source_again(const HeldSource& source) {
  const struct stat now = TX_TRY(read_entry(source.folder_fd(), source.name, source.path));
  if (!same_item(now, source.info)) return fail(source_replaced(source.path));
  // The fresh metadata, not `source.info`: remove_source picks its flag from the current type.
  return now;
}

Result<HeldFolder> open_source_folder(const HeldSource& source) {
  auto folder = std::make_shared<const platform::FileHandle>(
      ::openat(source.folder_fd(), source.name.c_str(), kWalkFolderFlags));
  if (!folder->valid()) {
    // O_NOFOLLOW refuses a link with ELOOP, O_DIRECTORY anything else with
    // ENOTDIR: both mean the name holds another item now.
    if (errno == ELOOP || errno == ENOTDIR) return fail(source_replaced(source.path));
    return fail_errno(errno, source.path);
  }
  struct stat opened {};
  if (::fstat(folder->get(), &opened) != 0) return fail_errno(errno, source.path);
  // Compared on the open descriptor, so the folder checked is the very one whose entries get
  // listed, whatever happens to the name afterwards.
  if (!same_item(opened, source.info)) return fail(source_replaced(source.path));
  return folder;
}

Result<std::vector<std::string>> read_source_names(int folder_fd, const std::string& path) {
  std::vector<std::string> names;
  std::unique_ptr<char[]> buffer;
  TX_TRY(read_folder_entries(
      folder_fd, buffer,
      [&](const char* name) -> Result<void> {
        names.emplace_back(name);
        return {};
      },
      [&](int code) -> Result<void> { return fail_errno(code, path); }));
  // The system lists entries in no promised order; sorting makes the order repeatable.
  std::ranges::sort(names);
  return names;
}

Result<platform::FileHandle> open_source_file(const HeldSource& source) {
  platform::FileHandle file(::openat(source.folder_fd(), source.name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ELOOP) return fail(source_replaced(source.path));
    return fail_errno(errno, source.path);
  }
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return fail_errno(errno, source.path);
  // Also turns away a FIFO or device put under the name, which the open itself may accept.
  if (!same_item(opened, source.info)) return fail(source_replaced(source.path));
  return file;
}

Result<std::string> read_source_link(const HeldSource& source) {
  // Catches a different link under the same name, which would otherwise be read without an error.
  TX_TRY(read_source_again(source));
  auto text = read_link_text_at(source.folder_fd(), source.name, source.path);
  // EINVAL: not a link any more.
  if (!text && text.error().os_code() == EINVAL) return fail(source_replaced(source.path));
  return text;
}

Result<void> rename_source(const HeldSource& source, const std::string& destination, bool replace) {
  TX_TRY(read_source_again(source));
  // Without `replace`, an existing destination fails with EEXIST in the same call, so no separate
  // check can be outrun. A relative destination is resolved from the current folder, not the held
  // one.
  const int renamed =
      replace ? ::renameat(source.folder_fd(), source.name.c_str(), AT_FDCWD, destination.c_str())
              : ::renameat2(source.folder_fd(), source.name.c_str(), AT_FDCWD, destination.c_str(),
                            RENAME_NOREPLACE);
  if (renamed != 0) return fail_errno(errno, source.path);
  return {};
}

Result<void> remove_source(const HeldSource& source) {
  const struct stat now = TX_TRY(read_source_again(source));
  // unlinkat refuses a folder without AT_REMOVEDIR, and with it removes only an empty one, so
  // entries still inside make this fail rather than disappear.
  const int flags = S_ISDIR(now.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(source.folder_fd(), source.name.c_str(), flags) != 0) return fail_errno(errno, source.path);
  return {};
}

}  // namespace tx::fileops
