// Metadata of pictures: the format from the name, the pixel size from the
// general image reader, the EXIF block of JPEG, PNG and WebP files, PNG text
// chunks and the WebP XMP packet. The JPEG, PNG and WebP walks read segment
// and chunk headers and seek over the rest, so a huge file costs no memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/metadata_provider.h"

namespace tx::media {

// A chunk or segment payload larger than this is passed over unread.
inline constexpr std::uint64_t kImagePayloadLimit = 16ULL * 1024 * 1024;

// Random access to a file's bytes, for the walks.
class PositionedBytes {
 public:
  virtual ~PositionedBytes() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly `length` bytes at `offset`, or none.
  virtual std::optional<std::string> read_at(std::uint64_t offset, std::size_t length) const = 0;
};

class MemoryBytes final : public PositionedBytes {
 public:
  explicit MemoryBytes(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::optional<std::string> read_at(std::uint64_t offset, std::size_t length) const override;

 private:
  std::string_view bytes_;
};

// The first EXIF block's fields; the walk stops at the start of scan.
MetadataFieldMap scan_jpeg_metadata(const PositionedBytes& bytes);
// eXIf fields and text chunks up to IEND.
MetadataFieldMap scan_png_metadata(const PositionedBytes& bytes);
// EXIF fields and the XMP packet.
MetadataFieldMap scan_webp_metadata(const PositionedBytes& bytes);

// Whether the path names an AVIF or JPEG XL file (ASCII letters without case).
bool is_modern_image_path(std::string_view path);

class ImageMetadataProvider final : public MetadataProvider {
 public:
  std::vector<std::string_view> supported_extensions() const override {
    return {"png", "jpg", "jpeg", "bmp", "gif", "webp", "jxl", "avif"};
  }
  MetadataFieldMap read(const std::string& path) const override;
};

}  // namespace tx::media
