/*
 * Walks the fixed folder table, asks the caller's locator for each id and copies the table's texts
 * into owned entries for the folders it finds.
 */
#include "records/system_folder_records.h"

namespace tx::records {

std::vector<SystemFolder> list_system_folders(const FolderLocator& locate) {
  std::vector<SystemFolder> folders;
  folders.reserve(kStandardFolders.size());
  for (const StandardFolder& folder : kStandardFolders) {
    std::optional<std::string> path = locate(folder.id);
    if (!path) continue;
    folders.push_back({std::string(folder.id), std::string(folder.name), std::move(*path),
                       std::string(folder.icon)});
  }
  return folders;
}

}  // namespace tx::records
