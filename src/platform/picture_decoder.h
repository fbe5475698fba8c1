// Every picture that comes from outside (files in the panels, downloads of
// the plugin catalog) is decoded here and nowhere else, so that three rules
// hold for all of them:
//   - the format comes from the content, never from a name;
//   - what the decode will hold (width x height x bands x bytes per sample)
//     is checked against the caller's bound from the header, before any
//     pixel is decoded;
//   - damaged data is a failure, never a picture with blank rows.
// The bound travels as DecodeLimits, and with it the admission through
// which callers share decoding memory (the thumbnails' budget): the decode
// says what it will hold once its header is known.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_handle.h"

namespace tx::platform {

enum class PictureFormat : std::uint8_t { Bmp, Gif, Jpeg, Png, Tiff, Webp };

inline constexpr std::string_view kPictureFormatUnknown = "The image format could not be determined";

// The format the first bytes announce; none when they name none of these.
std::optional<PictureFormat> picture_format_from_magic(std::string_view first_bytes);

// What a full decode will hold, from the header alone.
struct PictureHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bands = 0;
  std::uint32_t bytes_per_sample = 1;
  std::uint64_t allocation() const {
    return std::uint64_t{width} * height * bands * bytes_per_sample;
  }
};

// Told, once the header is read and before any pixel is decoded, how many
// bytes the decode will hold at its peak (the picture handed back
// included) and the shape of that picture. A caller that shares memory
// between decodes running at once may hold the decode back here until
// others have given theirs back; a failure ends the decode with it.
class DecodeAdmission {
 public:
  virtual Result<void> admit(std::uint64_t decoding_bytes, const PictureHeader& result) = 0;

 protected:
  ~DecodeAdmission() = default;
};

struct DecodeLimits {
  std::uint32_t max_width = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t max_height = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t max_allocation = 512ULL * 1024 * 1024;
  DecodeAdmission* admission = nullptr;  // none: every decode starts at once
};

// "Image exceeds the {} MiB decoding limit" and the like; kind TooLarge.
Result<void> check_decode_limits(const PictureHeader& header, const DecodeLimits& limits);

// Interleaved samples, rows top to bottom, in the layout the file has:
// 1 to 4 bands (more for unusual TIFFs) of 8 or 16 bits (16-bit samples in
// host order).
struct DecodedPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bands = 0;
  std::uint32_t bytes_per_sample = 1;
  std::vector<std::uint8_t> pixels;
};

class PictureDecoder {
 public:
  class Source;
  explicit PictureDecoder(std::unique_ptr<Source> source);
  PictureDecoder(PictureDecoder&&) noexcept;
  PictureDecoder& operator=(PictureDecoder&&) noexcept;
  ~PictureDecoder();

  // The format is left open (and every later call fails with
  // kPictureFormatUnknown) when the content is none of the known ones.
  static Result<PictureDecoder> from_file(FileHandle file);
  // The bytes are borrowed: they must outlive the decoder.
  static Result<PictureDecoder> from_bytes(std::string_view bytes);

  std::optional<PictureFormat> format() const;
  Result<PictureHeader> header();
  // The whole picture, within the limits.
  Result<DecodedPicture> decode(const DecodeLimits& limits);
  // The whole picture resized to exactly width x height, channels and
  // sample size kept.
  Result<DecodedPicture> decode_resized(const DecodeLimits& limits, std::uint32_t width, std::uint32_t height);
  // At least min_width x min_height where the format can skip detail while
  // decoding (JPEG, as 8-bit RGB: the smallest DCT scale of n/8 that is not
  // below it, read from a file in small pieces rather than whole), else the
  // whole picture. The limits bound the full-size picture. Error kinds tell the steps apart: Invalid, the header did not
  // read; Other, the scaling failed; Corrupt, the data is damaged.
  Result<DecodedPicture> decode_reduced(const DecodeLimits& limits, std::uint32_t min_width,
                                            std::uint32_t min_height);
  // Through the JPEG decoder whatever the first bytes say (its own text
  // tells what else they are), at the smallest scale of 1/8, 2/8, 4/8 or
  // 8/8 at which either side reaches `side` pixels (8/8 when none does), in
  // the colour the file holds: grey as one band, CMYK as its four decoded
  // bands, else RGB. The limits bound what this reduced decode holds;
  // `full` receives the picture's own size. Damaged data fails as above.
  Result<DecodedPicture> decode_jpeg_reaching(const DecodeLimits& limits, std::uint32_t side, PictureHeader& full);

 private:
  std::unique_ptr<Source> source_;
};

// A decoded picture as PNG with the image library's default settings.
Result<std::string> encode_picture_png(const DecodedPicture& picture);

}  // namespace tx::platform
