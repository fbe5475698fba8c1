// The name a copy-as gives its copy: one name in the destination folder,
// never a path that would lead the copy out of it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::copyplan {

inline constexpr std::string_view kInvalidCopyName = "Invalid copy name";

// "Invalid copy name" for an empty name, ".", "..", or one holding "/" or
// NUL; a backslash or a colon is an ordinary character here.
Result<void> check_copy_name(std::string_view name);

// The copy-as name a selection uses: the given one with exactly one source.
// Checked as above.
Result<void> check_used_copy_name(std::span<const std::string> sources,
                                  const std::optional<std::string>& copy_as_name);

}  // namespace tx::copyplan
