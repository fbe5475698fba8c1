// Signing the user in to a network share (or a server as a whole) through
// the desktop's own credential dialog, so that a share that refuses access
// until then can be opened. The desktop keeps the connection; the program
// never sees the user name or the password.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/shell.h"

namespace tx::remote {

inline constexpr std::string_view kSignInMainWindowOnly =
    "Network authentication is available only from the main window";
inline constexpr std::string_view kInvalidUncPath = "Invalid UNC network path";

// The share a path lies on, \\SERVER\SHARE, forward slashes read as
// backslashes; a path naming only a server gives \\SERVER\IPC$. Nothing
// for a path that is not a UNC path of that form (a drive path, a device
// path \\?\ or \\.\, a share with a colon, "." or "..").
std::optional<std::string> share_root_for_path(std::string_view path);

// What the desktop mounts for a share root: smb://SERVER/SHARE, both names
// percent-encoded; the IPC$ of a server-only sign-in is the server itself
// (smb://SERVER/).
std::string share_mount_uri(std::string_view share_root);

// Mounts the share root over the window: true once mounted (or when it
// already was), false when the user cancelled the dialog; a refusal fails
// with "Windows network connection failed (code {})", the desktop's code,
// and a shell that cannot show the dialog with its own text. Blocks until
// the dialog closes.
Result<bool> connect_network_share(shell::Shell& shell, std::string_view window,
                                   std::string_view share_root);

}  // namespace tx::remote
