// How the native side treats a path text the interface sends: whether it is
// an ordinary absolute local path, and what a typed path leads to before a
// panel navigates there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fs/directory_listing.h"
#include "fs/navigation_records.h"
#include "platform/mount_table.h"
#include "platform/network_share_path.h"
#include "platform/path_forms.h"

namespace tx::fs {

// Moved down so the inspectors share it.
using platform::is_local_absolute_path;

// True for the refusals that signing in to a network file system can cure:
// access denied, and the missing, expired or rejected credential keys that
// network file systems (CIFS, NFS with Kerberos) answer.
bool is_authentication_error(const Error& error);

// True when the path lies on a mounted network file system, the counterpart
// of a network share path; reads the mount table.
bool is_network_path(std::string_view path);

// The same against a given mount table: the deepest mount covering the path
// decides, and the last mount over one point hides the earlier ones.
bool lies_on_network_mount(std::string_view path, const std::vector<platform::MountEntry>& table);

// What a typed path names: "directory" or "file" when it (or its parent
// folder) can be listed, "missing", "inaccessible", "authentication_required"
// for a network path whose refusal a sign-in can cure, and "invalid" for a
// relative path or an item that is neither a folder nor a regular file.
// Never fails. `fs` and `is_network` are the probes it makes (tests replace them).
NavigationTargetKind classify_navigation_target(
    std::string_view path, const ItemFileSystem& fs = system_item_file_system(),
    const std::function<bool(std::string_view)>& is_network = is_network_path);

// The same for a path that may be a UNC share path (\\SERVER\SHARE\...): it
// stands for the folder the desktop mounted the share at; a share not mounted
// yet asks for the sign-in that mounts it. `mounted` finds the folder.
NavigationTargetKind classify_navigation_target_or_share(
    std::string_view path,
    const std::function<std::optional<std::string>(std::string_view)>& mounted =
        platform::mounted_network_share_path);

}  // namespace tx::fs
