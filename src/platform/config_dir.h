// Where the application keeps its per-user state: the user's configuration
// folder, or the folder "config" beside the executable in portable mode.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace tx::platform {

inline constexpr std::string_view kPortableMarkerName = "Tarvex.portable";
inline constexpr std::string_view kAppFolderName = "tarvex";

struct ConfigDirOptions {
  // Replaces the whole decision (the headless host's --config-dir).
  std::optional<std::filesystem::path> override_dir;
  // The executable's path; when empty the running executable is asked for.
  std::optional<std::filesystem::path> executable_path;
};

// $XDG_CONFIG_HOME/tarvex (or ~/.config/tarvex); "unknown path" when neither
// the variable nor a home folder is known.
Result<std::filesystem::path> default_user_config_dir();

// The user's data home: $XDG_DATA_HOME (or ~/.local/share); "unknown path"
// when neither the variable nor a home folder is known. Not created.
Result<std::filesystem::path> user_data_home();

// The user's cache home: $XDG_CACHE_HOME (or ~/.cache); "unknown path" when
// neither the variable nor a home folder is known. Not created.
Result<std::filesystem::path> user_cache_home();

// The local application-data folder: "tarvex" in the data home. Not created.
Result<std::filesystem::path> default_user_data_dir();

// This user's private temporary folder, "tarvex-{uid}" under $TMPDIR (or
// /tmp). Not created: its name is predictable in a shared folder, so whoever
// uses it must find it a real folder of this user that nobody else may write.
std::filesystem::path private_temp_dir();

// The folder "config" beside the executable when "Tarvex.portable" exists
// there (file or folder, links followed), otherwise default_dir unchanged.
std::filesystem::path detect_portable_mode(const std::filesystem::path& default_dir,
                                           const std::optional<std::filesystem::path>& executable);

// Decided afresh on every call; the folder is not created.
Result<std::filesystem::path> resolve_app_config_dir(const ConfigDirOptions& options = {});

std::optional<std::filesystem::path> current_executable_path();

}  // namespace tx::platform
