// The user's private temporary folder: "tarvex-{uid}" under $TMPDIR (or
// /tmp), mode 0700, owned by the user and not a link. Work files of every
// subsystem live in it, never under a predictable name in a shared folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace tx::platform {

// Made on first use; refused (Denied) when the name is taken by something
// that is not a private folder of this user, such as another user's folder
// or a link planted in its place.
Result<std::filesystem::path> private_temp_folder();

// The folder when it exists already and is private, for work that only
// tidies it up; never made.
std::optional<std::filesystem::path> existing_private_temp_folder();

// The user's private cache folder, for caches that outlive a run (decoded
// pictures, thumbnails): "tarvex" in $XDG_CACHE_HOME (or ~/.cache), or the
// folder "cache" beside the executable in portable mode. Made with its
// missing parents on first use, mode 0700; refused (Denied) when it is a
// link or not this user's private folder.
Result<std::filesystem::path> private_cache_folder();

// The folder `name` inside private_cache_folder(), made and checked the same
// way: a cache sub-folder planted as a link or by another user is refused.
Result<std::filesystem::path> private_cache_subfolder(std::string_view name);

// The folder exists and is a private folder of this user: a real folder
// (links not followed), owned by the effective user, with no rights for
// group or others.
Result<void> check_private_folder(const std::filesystem::path& folder);

}  // namespace tx::platform
