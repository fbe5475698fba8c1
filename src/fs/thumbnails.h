// Thumbnails of files and folders for the panels: rendered pictures, folder
// artwork, modern pictures through the media decoder, and the private cache
// "tarvex_thumbnail_cache" whose entries are named after a digest of the
// item, its size and time, and the requested size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "media/image_reader.h"
#include "media/modern_image.h"

namespace tx::fs {

inline constexpr std::string_view kThumbnailCacheFolderName = "tarvex_thumbnail_cache";
inline constexpr std::string_view kNoFolderArtwork = "No folder artwork";
inline constexpr std::size_t kThumbnailCacheFileLimit = 768;
inline constexpr std::uint64_t kThumbnailCacheByteLimit = 100'663'296;

// The item's lower-case hex key and the entry's path in the cache folder
// ("{key}-{w}x{h}.jpg"); nothing is made on disk.
Result<std::filesystem::path> get_folder_artwork_cache_path(const std::string& source,
                                                            const std::optional<std::string>& artwork,
                                                            std::uint32_t width, std::uint32_t height);

// Oldest first until at most `file_limit` entries of at most `byte_limit`
// bytes remain; only "jpg" and "png" entries count; failures are swallowed.
void prune_thumbnail_cache(const std::filesystem::path& folder, std::size_t file_limit, std::uint64_t byte_limit);

// Fitted into the box with its aspect kept, as 8-bit RGB JPEG.
Result<std::string> encode_thumbnail_image(media::DecodedImage image, std::uint32_t box_width,
                                           std::uint32_t box_height, std::uint8_t quality);

// The picture as a JPEG data URL in the box of twice the size (each side at
// least 32 first), or its own bytes when it cannot be decoded.
Result<std::string> encode_thumbnail_data_url(const std::string& path, std::uint32_t width, std::uint32_t height);

// A file's thumbnail as JPEG: the desktop's thumbnail cache when it has a
// current one, else the picture decoded here.
Result<std::string> render_system_thumbnail(const std::string& path, std::uint32_t width, std::uint32_t height);

std::string base64_encode(std::string_view bytes);

// Copies a "DEVICE://" item to a local file and answers its path.
using DeviceItemExport = std::function<Result<std::string>(const std::string&)>;

// Bodies of `get_system_thumbnail` (a data URL) and
// `get_system_thumbnail_file` (the cache entry's path).
Result<std::string> load_system_thumbnail(media::DecodeGate& gate, const DeviceItemExport& export_item,
                                          std::string path, std::uint32_t width, std::uint32_t height);
Result<std::string> write_system_thumbnail_file(media::DecodeGate& gate, const DeviceItemExport& export_item,
                                                std::string path, std::uint32_t width, std::uint32_t height);

}  // namespace tx::fs
