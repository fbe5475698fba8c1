// The plugins folder and the plugins installed in it: one sub-folder per
// plugin id, beside the reserved ".transactions" and "packed". The folder is
// "plugins" in the local application-data folder (or the portable folder),
// never the working directory.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugins/plugin_manifest.h"

namespace tx::plugins {

inline constexpr std::string_view kPluginsFolderName = "plugins";
inline constexpr std::string_view kPackedFolderName = "packed";

// Decided afresh on every call; not created.
Result<std::filesystem::path> plugins_folder();

// Every valid installed plugin in delivered form (code, readme and folder
// filled in), in listing order, after settling interrupted installs. Folders
// left out are named on standard error.
Result<std::vector<PluginManifest>> scan_local_plugins(const std::filesystem::path& plugins_folder);

// Removes one plugin's folder (a link there as the link); nothing there is
// success.
Result<void> uninstall_plugin(const std::filesystem::path& plugins_folder, std::string_view id);

}  // namespace tx::plugins
