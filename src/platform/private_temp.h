// The user's private temporary folder: "tarvex-{uid}" under $TMPDIR (or
// /tmp), mode 0700, owned by the user and not a link. Work files of every
// subsystem live in it, never under a predictable name in a shared folder.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"

namespace tx::platform {

// Made on first use; refused (Denied) when the name is taken by something
// that is not a private folder of this user, such as another user's folder
// or a link planted in its place.
Result<std::filesystem::path> private_temp_folder();

// The folder when it exists already and is private, for work that only
// tidies it up; never made.
std::optional<std::filesystem::path> existing_private_temp_folder();

// The folder exists and is a private folder of this user: a real folder
// (links not followed), owned by the effective user, with no rights for
// group or others.
Result<void> check_private_folder(const std::filesystem::path& folder);

}  // namespace tx::platform
