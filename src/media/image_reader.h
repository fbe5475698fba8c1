// The general image reader behind metadata, thumbnails, map previews and
// duplicate scans: the file is opened without cloud recall and handed to the
// one picture decoder (platform/picture_decoder.h), which takes the format
// from the content, refuses from the header a picture whose decode would
// hold more than the caller's bound (512 MiB unless the caller says less)
// and fails on damaged data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "media/image_records.h"
#include "platform/picture_decoder.h"

namespace tx::media {

inline constexpr std::string_view kImageFormatUnknown = platform::kPictureFormatUnknown;
inline constexpr std::string_view kImageTooLarge = "Image exceeds the 512 MiB decoding limit";

using ImageFormat = platform::PictureFormat;
using DecodedImage = platform::DecodedPicture;
using DecodeLimits = platform::DecodeLimits;

inline std::optional<ImageFormat> image_format_from_magic(std::string_view first_bytes) {
  return platform::picture_format_from_magic(first_bytes);
}

class ImageReader {
 public:
  explicit ImageReader(platform::PictureDecoder decoder) : decoder_(std::move(decoder)) {}

  std::optional<ImageFormat> format() const { return decoder_.format(); }
  // From the header alone.
  Result<ImageDimensions> dimensions();
  Result<platform::PictureHeader> header() { return decoder_.header(); }
  Result<DecodedImage> decode(const DecodeLimits& limits = {}) { return decoder_.decode(limits); }
  platform::PictureDecoder& decoder() { return decoder_; }

 private:
  platform::PictureDecoder decoder_;
};

// The reader over the file `path` names; the format is left open (and every
// later call fails) when the content is none of the known ones.
Result<ImageReader> open_image_reader(std::string_view path);

// open_image_reader, then the whole picture within the limits.
Result<DecodedImage> decode_image_file(std::string_view path, const DecodeLimits& limits = {});

}  // namespace tx::media
