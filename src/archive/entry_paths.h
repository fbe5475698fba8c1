// The paths stored in an archive are written by whoever made it. These pure
// rules choose entries by the user's file mask and turn an entry's stored path
// into a place below the destination folder, refusing the paths that would
// leave it. Only the stored text is looked at here; what lies on the disk
// (links in the destination) is the extracted-file writer's concern.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tx::archive {

// A mask list is never empty after parsing. An element is either a glob
// ("*" and "?" wildcards, "/" as the only separator) or an exact path: a NUL
// followed by a normalised entry path, which only the program builds.
using FileMasks = std::vector<std::string>;

inline constexpr std::string_view kAllFilesMask = "*.*";

// The exact-path mask of one member: NUL, then the path with "\" as "/".
std::string exact_path_mask(std::string_view member_path);

// "Invalid file mask: {piece as typed}" for a piece that holds NUL or "..",
// begins with a slash, or holds one of < > | and the double quote. An absent
// or blank text selects everything ("*.*").
Result<FileMasks> parse_file_masks(const std::optional<std::string>& text);

// Globs holding "/" compare with the whole path, others with the entry name,
// both lower-cased; "*.*" also takes names without a dot, never a folder path.
bool matches_file_mask(std::string_view entry_path, const FileMasks& masks);

// The entry's place under `destination`: its whole path with `preserve_paths`,
// else its last piece alone ("Invalid archive entry path: {}" when that is
// empty), joined by `safe_join_entry_path`.
Result<std::filesystem::path> resolve_entry_destination(const std::filesystem::path& destination,
                                                        std::string_view entry_path, bool preserve_paths);

// Appends the path's non-empty components; "." or ".." anywhere refuses the
// whole path with "Unsafe archive entry path: {the text given}". A rooted
// path loses its root and stays inside.
Result<std::filesystem::path> safe_join_entry_path(const std::filesystem::path& destination,
                                                   std::string_view entry_path);

}  // namespace tx::archive
