// Typed-path expansion for the interface.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/call.h"
#include "desktop/path_input_records.h"

namespace tx::desktop {

inline constexpr std::size_t kMaxPathInputBytes = 32'768;
inline constexpr std::size_t kMaxExpandedPathBytes = 65'536;

// The value of one environment variable, or none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process environment; names are matched exactly, as POSIX does.
std::optional<std::string> process_environment_value(std::string_view name);

// Expands the %NAME% references of a typed path. Any missing name leaves the
// whole input unchanged and is listed; the error is one of the fixed
// PATH_INPUT_* texts (Denied, Invalid, TooLarge).
Result<PathInputExpansion> expand_path_input(
    std::string_view window, std::string_view input,
    const EnvironmentLookup& lookup = process_environment_value);

// `expand_windows_path_input` { path } -> PathInputExpansion.
void handle_expand_windows_path_input(core::Call& call);

}  // namespace tx::desktop
