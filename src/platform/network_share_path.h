// UNC share paths (\\SERVER\SHARE\rest) on Linux: the desktop (gvfs) mounts
// a share once the user signs in and shows it as a local folder; the panels
// open a UNC path as that folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tx::platform {

// The smb:// address of a UNC path naming at least a server and a share
// (two backslashes first; further forward slashes read as backslashes, empty
// pieces skipped), each piece
// percent-encoded; nothing for any other path, for a server "." or "?", a
// share "." or "..", a server or share holding a colon, or a "." or ".."
// below the share.
std::optional<std::string> unc_share_uri(std::string_view path);

// The local folder the desktop shows the UNC path at while its share is
// mounted; nothing for another path or a share that is not mounted.
std::optional<std::string> mounted_network_share_path(std::string_view path);

}  // namespace tx::platform
