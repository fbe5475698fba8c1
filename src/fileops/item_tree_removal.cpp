#include "fileops/item_tree_removal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fileops/permanent_delete_list.h"

namespace tx::fileops {

Result<void> remove_item_tree(const std::string& path) {
  // Never cancelled: the removal runs to its end or its first failure.
  const operations::OperationControl uncancelled;
  PermanentDeleteList list = TX_TRY(enumerate_permanent_delete_tree(path, uncancelled));
  DeletionCursor cursor(list);
  while (!list.empty()) {
    const PermanentDeleteItem item = std::move(list.back());
    list.pop_back();
    const int folder = TX_TRY(cursor.open_folder(item.folder));
    if (::unlinkat(folder, item.name.c_str(), item.is_dir ? AT_REMOVEDIR : 0) == 0) continue;
    int error = errno;
    // A mount point is listed as a link; the system calls it a folder and
    // refuses to remove it as busy.
    if (error == EISDIR && ::unlinkat(folder, item.name.c_str(), AT_REMOVEDIR) == 0) continue;
    if (error == EISDIR) error = errno;
    return fail_errno(error);
  }
  return {};
}

}  // namespace tx::fileops
