// BMP read here rather than through the image library: uncompressed (and
// bit-field 16/32-bit) files of 1, 4, 8, 16, 24 or 32 bits a pixel, decoded
// to 8-bit RGB. Run-length compressed files are refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "platform/picture_decoder.h"

namespace tx::platform {

// Up to `length` bytes of the file from `offset` (fewer at its end).
using PictureBytesAt = std::function<Result<std::string>(std::uint64_t offset, std::size_t length)>;

class BmpPicture {
 public:
  explicit BmpPicture(PictureBytesAt read) : read_(std::move(read)) {}

  Result<PictureHeader> header();
  Result<DecodedPicture> decode(const DecodeLimits& limits);

 private:
  Result<void> read_header();
  Result<void> pixel(const std::uint8_t* row, std::uint32_t x, std::uint8_t* out) const;

  PictureBytesAt read_;
  bool read_done_ = false;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t bit_count_ = 0;
  bool top_down_ = false;
  std::uint64_t pixel_offset_ = 0;
  std::uint32_t red_mask_ = 0;
  std::uint32_t green_mask_ = 0;
  std::uint32_t blue_mask_ = 0;
  std::string palette_;
};

}  // namespace tx::platform
