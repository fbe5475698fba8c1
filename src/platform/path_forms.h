// Path forms that local file access goes through. POSIX paths have no length
// prefix to add or remove, so the extended-length helpers are identities;
// containment compares whole components byte for byte.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tx::platform {

std::string to_extended_length_path(std::string_view path);
std::filesystem::path to_extended_length_path_string(const std::filesystem::path& path);
std::string_view strip_extended_length_prefix(std::string_view path);

// True when candidate is root itself or lies below it, by whole components
// and exact bytes: "/a/bc" is not inside "/a/b".
bool is_same_or_inside_path(std::string_view root, std::string_view candidate);

// True for an absolute path of the local file system ("/..."); false for
// the empty text, a text holding NUL, a path inside an archive ("::"), a
// relative path and a location prefix ("DEVICE://..."). Touches no file.
bool is_local_absolute_path(std::string_view path);

// Whether the file name's extension (after its last "."), letters folded to
// lower case, is "avif" or "jxl": pictures whose edited copies are kept as PNG.
bool is_modern_image_path(std::string_view path);

}  // namespace tx::platform
