// The image viewer's pictures: a JPEG XL or AVIF file (or bytes sent in its
// place), turned or mirrored on request, decoded once into a PNG in the
// private cache folder "tarvex_decoded_images" and named after a digest of
// everything that decides it, so a repeated request is a lookup.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "media/image_records.h"
#include "media/modern_image.h"

namespace tx::media {

inline constexpr std::string_view kDecodedImageFolderName = "tarvex_decoded_images";
inline constexpr std::string_view kRotationNotQuarterTurn = "Image rotation must be a quarter turn";
inline constexpr std::string_view kDecodedCacheLinked = "Decoded image cache cannot be a linked directory";
inline constexpr std::size_t kDecodedCacheFileLimit = 32;
inline constexpr std::uint64_t kDecodedCacheByteLimit = 536'870'912;

// Lower-case hex SHA-256 of the tag, the transform's JSON text, the path and
// either the content or the file's size and last-write time.
Result<std::string> decoded_image_cache_key(std::string_view path, const std::optional<std::string>& content,
                                            const std::optional<ImageTransform>& transform);

// The body of `get_decoded_image`: the PNG's path.
Result<std::filesystem::path> decode_image_to_cache(DecodeGate& gate, std::string_view path,
                                                    const std::optional<std::string>& content,
                                                    const std::optional<ImageTransform>& transform);

// Keeps at most 32 PNGs and 512 MiB, oldest first, never `just_written`.
void prune_decoded_image_cache(const std::filesystem::path& folder, const std::filesystem::path& just_written);

}  // namespace tx::media
