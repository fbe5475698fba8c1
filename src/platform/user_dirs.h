// The user's standard folders as the desktop records them in
// $XDG_CONFIG_HOME/user-dirs.dirs (XDG_DESKTOP_DIR="$HOME/Desktop", …).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tx::platform {

// The entries of a user-dirs.dirs text, keyed by the part between "XDG_"
// and "_DIR" ("DESKTOP", "DOWNLOAD", …). A value is "$HOME", "$HOME/…" or an
// absolute path in double quotes; other lines are skipped, a later line for
// the same key wins, and one trailing "/" is dropped.
std::map<std::string, std::string> parse_user_dirs(std::string_view text, const std::string& home);

// The entries of the user's file, read afresh; empty when it is missing.
std::map<std::string, std::string> read_user_dirs();

}  // namespace tx::platform
