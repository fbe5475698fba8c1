/*
 * Lists a folder's names and keeps the folders and media files among them in the order they came,
 * or passes on the status the listing failed with.
 */
#include "share/media_browse_folder.h"

#include "share/share_response.h"

namespace tx::share {

std::variant<std::shared_ptr<const BrowseFolder>, ShareStatus> browse_folder_entries(const ShareContext&,
                                                                                     const FolderToList& folder) {
  auto names = list_folder_names(folder);
  if (auto* status = std::get_if<ShareStatus>(&names)) return *status;
  auto made = std::make_shared<BrowseFolder>();
  // Names are moved out of the listing, which is not used again.
  for (FolderName& name : std::get<std::vector<FolderName>>(names))
    if (name.is_dir || is_media_file(name.name)) made->entries.push_back(std::move(name));
  return std::shared_ptr<const BrowseFolder>(std::move(made));
}

}  // namespace tx::share
