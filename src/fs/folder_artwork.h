// A folder's cover picture: well-known names first (any letter case), else
// the best-scored picture among the folder's first 96 entries. Only image
// headers are read during the search, and cloud-only pictures are skipped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::fs {

// Also what the watcher reports renames of: any picture the search can choose.
inline constexpr std::array<std::string_view, 5> kArtworkImageExtensions{"jpg", "jpeg", "png", "webp", "bmp"};
inline constexpr std::array<std::string_view, 6> kArtworkBaseNames{"folder", "cover", "poster",
                                                                   "movie",  "album", "front"};

// At most 20 MiB, a readable header, each side 1 to 8,192, at most 40 megapixels.
bool is_acceptable_artwork_image(const std::string& path);

std::optional<std::string> find_folder_artwork_image(const std::string& folder);

// The score of a picture of that size and stem, or none when its shape or
// size makes it no candidate.
std::optional<std::int32_t> artwork_score(std::uint32_t width, std::uint32_t height, std::string_view stem);

// The body of `get_folder_artwork`: a data URL, or none when the path is no
// folder or has no artwork.
Result<std::optional<std::string>> load_folder_artwork(const std::string& path, std::uint32_t width,
                                                       std::uint32_t height);

}  // namespace tx::fs
