// Putting a downloaded package in place of the installed executable: the new
// file is written beside the old one and renamed over it, so the
// installation is at every moment either wholly old or wholly new.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.h"

namespace tx::config {

// Replaces the executable at target (links resolved, "/proc/self/exe" for the
// running one) with package, keeping its permission bits. A failure's text
// reads "The update could not be installed: {}"; on failure the old
// executable is untouched and no temporary file is left.
Result<void> install_update_package(std::span<const std::uint8_t> package,
                                    const std::filesystem::path& target);

}  // namespace tx::config
