// The general image reader behind metadata, thumbnails, map previews and
// duplicate scans: the format comes from the content, the file is opened
// without cloud recall, and a picture whose decoded pixels would need more
// than 512 MiB is refused from its header, before anything is decoded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "media/image_records.h"
#include "platform/file_handle.h"

namespace tx::media {

inline constexpr std::uint64_t kImageAllocationLimit = 512ULL * 1024 * 1024;
inline constexpr std::string_view kImageFormatUnknown = "The image format could not be determined";
inline constexpr std::string_view kImageTooLarge = "Image exceeds the 512 MiB decoding limit";

enum class ImageFormat : std::uint8_t { Bmp, Gif, Jpeg, Png, Tiff, Webp };

// The format the first bytes of a file announce; none when they name none
// of these.
std::optional<ImageFormat> image_format_from_magic(std::string_view first_bytes);

// Interleaved samples, rows top to bottom, in the layout the file has:
// 1 to 4 bands of 8 or 16 bits (16-bit samples in host order).
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bands = 0;
  std::uint32_t bytes_per_sample = 1;
  std::vector<std::uint8_t> pixels;
};

class ImageReader {
 public:
  class Decoder;
  explicit ImageReader(std::unique_ptr<Decoder> decoder);
  ImageReader(ImageReader&&) noexcept;
  ImageReader& operator=(ImageReader&&) noexcept;
  ~ImageReader();

  std::optional<ImageFormat> format() const;
  // From the header alone.
  Result<ImageDimensions> dimensions();
  Result<DecodedImage> decode();

 private:
  std::unique_ptr<Decoder> decoder_;
};

// The reader over the file `path` names; the format is left open (and every
// later call fails) when the content is none of the known ones.
Result<ImageReader> open_image_reader(std::string_view path);

// open_image_reader, then the whole picture.
Result<DecodedImage> decode_image_file(std::string_view path);

}  // namespace tx::media
