/*
 * Deletes, renames and creates items with direct system calls and words each failure for the user.
 * Deletion works through its list in order, sending progress before each item and completion only
 * after the last; rename and folder creation are single steps without events.
 */
#include "copyplan/simple_item_commands.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

#include "copyplan/first_generation_events.h"
#include "fileops/item_tree_removal.h"
#include "fileops/path_parts.h"
#include "platform/file_name_rule.h"
#include "platform/os_error.h"

namespace tx::copyplan {
namespace {

constexpr std::string_view kDeleteOperation = "delete";

// Prefers the system's wording when the error carries an errno, and falls back to the error's own
// text when the code is 0.
std::string os_text_of(const Error& error) {
  return error.os_code() != 0 ? platform::os_error_text(error.os_code()) : error.text();
}

}  // namespace

Result<records::OperationResult> delete_items_simply(core::App& app,
                                                     std::span<const std::string> sources) {
  const std::uint64_t total = sources.size();
  // The index counts items already finished: three sources report 0, 1 and 2 of 3, and the
  // completion event gives 3. An empty list skips the loop and still succeeds with "Deleted 0
  // item(s)".
  for (std::uint64_t index = 0; index < total; ++index) {
    const std::string& source = sources[index];
    send_operation_progress_event(app, kDeleteOperation, fileops::final_component(source).value_or(""),
                                  index, total, index, total);
    if (auto removed = fileops::remove_item_tree(source); !removed) {
      return fail(std::move(removed.error())
                      .with_fixed_text(fmt::format("Failed to delete {}: {}", source,
                                                   os_text_of(removed.error()))));
    }
  }
  send_operation_complete_event(app, kDeleteOperation, total);
  return records::OperationResult{.success = true,
                                  .message = fmt::format("Deleted {} item(s)", total),
                                  .files_processed = total};
}

Result<void> rename_item_simply(const std::string& old_path, const std::string& new_path) {
  struct stat info {};
  // lstat does not follow links, so a link to a folder is renamed like a file and may replace one.
  // If the old path cannot be read, this is false and the rename reports the error.
  const bool folder = ::lstat(old_path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  const unsigned flags = folder ? RENAME_NOREPLACE : 0;
  if (::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(), flags) == 0) return {};
  // Saved at once, since later calls may overwrite errno.
  const int code = errno;
  return fail(Error::from_errno(code, old_path)
                  .with_fixed_text(fmt::format("Failed to rename: {}", platform::os_error_text(code))));
}

Result<void> create_named_folder(const std::string& path, std::string_view name) {
  // Tested before the join, so a refused name never becomes part of a path.
  if (!platform::is_valid_file_name(name))
    return fail_text(ErrorKind::Invalid, fmt::format("Invalid folder name: {}", name));
  const std::string folder = fileops::join_path(path, name);
  struct stat info {};
  // A dangling link counts as absent here, because stat follows it; mkdir then fails with EEXIST
  // and gives the general message. The same happens when an item appears between the two calls.
  if (::stat(folder.c_str(), &info) == 0)
    return fail_text(ErrorKind::Exists, fmt::format("Folder already exists: {}", name));
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  const int code = errno;
  return fail(Error::from_errno(code, folder)
                  .with_fixed_text(fmt::format("Failed to create folder: {}", platform::os_error_text(code))));
}

}  // namespace tx::copyplan
