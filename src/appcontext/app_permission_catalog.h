// The permission vocabulary of the program's own IPC commands: an allow and a
// deny permission per command, and one grouped permission each for the
// commands of the main window and of the viewer windows.
#pragma once

#include <span>
#include <string_view>

#include "appcontext/permission_catalog.h"

namespace tx::appcontext {

inline constexpr std::string_view kMainCommandsIdentifier = "main-commands";
inline constexpr std::string_view kViewerCommandsIdentifier = "viewer-commands";

// Every command the interface may invoke by its bare name, in byte order,
// including the two debug commands that have grants but no handler.
std::span<const std::string_view> app_command_names();

PermissionCatalog build_app_permission_catalog();

}  // namespace tx::appcontext
