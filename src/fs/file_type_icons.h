// The icon the desktop shows for a file type, from the made-up name
// "file.{extension}" (no file is touched), as a 32 x 32 PNG data URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/call.h"
#include "core/runtime.h"

namespace tx::fs {

// Trimmed, leading dots dropped, lower-cased; none unless 1 to 24 ASCII
// letters and digits remain.
std::optional<std::string> normalize_icon_extension(std::string_view text);

// The data URL, or none for an unusable extension or a type without an icon.
Result<std::optional<std::string>> render_extension_icon(std::string_view extension);

core::Task<void> handle_get_associated_file_icon(core::Call call);

}  // namespace tx::fs
