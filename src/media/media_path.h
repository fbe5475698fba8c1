// The pieces of a path that the metadata readers choose by: the final
// component, its extension and its folder. Paths are taken as bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tx::media {

// The text after the last "/" (the whole path when there is none).
std::string_view final_component(std::string_view path);

// The bytes after the last "." of the final component; none for a component
// without a dot, one whose only dot is its first character (".png") and
// "..". A component ending in a dot has the empty extension.
std::optional<std::string_view> path_extension_bytes(std::string_view path);

// The extension when it is valid UTF-8, with full Unicode lower-casing.
std::optional<std::string> lowercase_path_extension(std::string_view path);

// The extension when it is valid UTF-8, lower-casing ASCII letters only.
std::optional<std::string> ascii_lowercase_path_extension(std::string_view path);

// The folder part of the path ("/" for an item at the root); none when the
// path has no "/" before its final component.
std::optional<std::string> parent_folder(std::string_view path);

}  // namespace tx::media
