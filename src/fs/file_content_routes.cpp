/*
 * Recognises and splits archive paths by their text alone, and passes device checks and copies on
 * to the remote subsystem.
 */
#include "fs/file_content_routes.h"

#include "remote/device_commands.h"
#include "remote/device_paths.h"

namespace tx::fs {

bool is_device_path(std::string_view path) { return remote::is_device_path(path); }

bool contains_archive_separator(std::string_view path) { return path.find("::") != std::string_view::npos; }

ArchiveMemberPath split_archive_path(std::string_view path) {
  const std::size_t separator = path.find("::");
  if (separator == std::string_view::npos) return {std::string(path), {}};
  // "a.zip::b.zip::c" gives "a.zip" and "b.zip::c"; the 2 skips the separator itself.
  return {std::string(path.substr(0, separator)), std::string(path.substr(separator + 2))};
}

Result<std::string> export_device_item_to_local(core::App& app, const std::string& device_path) {
  return remote::export_device_item_for_app(app, device_path);
}

}  // namespace tx::fs
