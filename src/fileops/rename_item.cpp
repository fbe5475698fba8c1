/*
 * Renames one item inside its own folder with a single system call. The source, its parent folder,
 * the new name and the unchanged-name case are settled first, so a refused or needless rename
 * never asks the registry for an admission. The command handler only unpacks the arguments and
 * turns an error into a CommandError.
 */
#include "fileops/rename_item.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

#include "core/call.h"
#include "core/command_error.h"
#include "fileops/path_parts.h"
#include "operations/operation_registry.h"
#include "platform/file_name_rule.h"
#include "platform/os_error.h"

namespace tx::fileops {

Result<void> rename_local_item(operations::OperationRegistry& registry, const std::string& old_path,
                               std::string_view new_name) {
  struct stat info {};
  // stat follows links, so a dangling link stops here although the rename itself would act on the
  // link.
  if (::stat(old_path.c_str(), &info) != 0)
    return fail(Error::from_errno(errno, old_path)
                    .with_fixed_text(fmt::format("Source does not exist: {}", old_path)));
  const std::optional<std::string> folder = parent_folder(old_path);
  if (!folder) return fail_text(ErrorKind::Invalid, "Cannot get parent directory");
  if (!platform::is_valid_file_name(new_name))
    return fail_text(ErrorKind::Invalid, fmt::format("Invalid new name: {}", new_name));
  // Without this return the no-replace rename would meet the item itself under the new name and
  // fail with EEXIST.
  if (final_component(old_path) == new_name) return {};
  const std::string new_path = join_path(*folder, new_name);
  const auto admission = TX_TRY(operations::acquire_operation_admission(
      registry, registry.make_operation_id("rename-"), "rename",
      operations::OperationPhase::Executing));
  // RENAME_NOREPLACE lets the kernel test for the name and rename in one step; a separate check
  // would leave a gap between the two.
  if (::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved at once, since later calls may overwrite errno.
    const int error = errno;
    return fail(Error::from_errno(error, old_path)
                    .with_fixed_text(fmt::format("Rename failed: {}", platform::os_error_text(error))));
  }
  return {};
}

void handle_rename_item_v2(core::Call& call) {
  const std::string old_path = call.path_arg("oldPath");
  const auto new_name = call.arg<std::string>("newName");
  const Result<void> renamed =
      rename_local_item(call.state<operations::OperationRegistry>(), old_path, new_name);
  if (!renamed) throw CommandError(renamed.error().text());
  call.reply_null();
}

}  // namespace tx::fileops
