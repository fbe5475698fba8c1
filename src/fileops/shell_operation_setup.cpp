/*
 * Checks a run's needs before the engine starts and makes the items it is given. Sources are
 * examined with lstat and folders with stat, so a link is itself as a source but stands for its
 * target as a destination.
 */
#include "fileops/shell_operation_setup.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/app.h"
#include "fileops/path_parts.h"
#include "shell/shell.h"

namespace tx::fileops {

Result<void> configure_file_operation(std::string_view operation, bool without_recycle_bin,
                                      core::App& app) {
  if (operation == "delete" && !without_recycle_bin && !app.shell().has_window("main")) {
    return fail_text(ErrorKind::Unsupported, std::string(kRecycleDeleteNeedsWindow));
  }
  return {};
}

Result<ShellItem> create_shell_item_from_path(const std::string& path) {
  struct stat info {};
  // A dangling link still counts as existing here.
  if (::lstat(path.c_str(), &info) != 0) return fail_errno(errno, path);
  return shell_item_of_path(path);
}

Result<ShellItem> create_shell_item_for_delete(const std::string& path) {
  const auto parent = parent_folder(path);
  const auto name = final_component(path);
  if (!parent || !name) return create_shell_item_from_path(path);
  // Only the check matters; the parent's item is discarded, and its error is returned ahead of the
  // entry's.
  TX_TRY(create_shell_item_for_folder(*parent));
  return create_shell_item_from_path(join_path(*parent, *name));
}

Result<ShellItem> create_shell_item_for_folder(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail_errno(errno, path);
  // stat succeeded and set no errno, so the error is supplied by hand.
  if (!S_ISDIR(info.st_mode)) return fail_errno(ENOTDIR, path);
  return shell_item_of_path(path);
}

}  // namespace tx::fileops
