// The work folders of comparison hosts: "tarvex-sync-sessions/{pid}-{ns}"
// in the private temporary folder, one per host process, holding the work
// databases of its sessions. A host holds an exclusive flock on its own
// folder for as long as it runs; a host that is killed leaves its folder
// behind, and the next start removes it.
#pragma once

#include <filesystem>

#include "platform/file_handle.h"

namespace tx::sync {

// Opens `folder` (made by the caller) and takes the exclusive lock that
// marks it as in use; an invalid handle when that fails (the folder is then
// only as safe as its owner's process id is alive).
platform::FileHandle hold_sync_work_folder(const std::filesystem::path& folder);

// Removes from `sessions_root` every "{pid}-{ns}" folder whose process no
// longer runs and whose lock can be taken: the files in it (never a folder
// or through a link), then the folder. The caller's own folder, folders of
// live processes, held folders, links and other names stay.
void remove_stale_sync_work_folders(const std::filesystem::path& sessions_root);

}  // namespace tx::sync
