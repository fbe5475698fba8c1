/*
 * Runs the media layer's decoder on a file, checks that the sample buffer fits the stated
 * dimensions, and hands the samples on as 8-bit or 16-bit values.
 */
#include "duplicates/picture_decoding.h"

#include <cstring>

#include "media/modern_image.h"

namespace tx::duplicates {

PixelImage pixel_image_of(media::DecodedImage decoded) {
  PixelImage image{decoded.width, decoded.height, static_cast<std::uint8_t>(decoded.bands),
                   static_cast<std::uint8_t>(decoded.bytes_per_sample * 8), {}, {}};
  // Two-byte samples are copied into 16-bit storage in the byte order they already have; one-byte
  // samples are moved without a copy.
  if (decoded.bytes_per_sample == 2) {
    image.samples16.resize(decoded.pixels.size() / 2);
    std::memcpy(image.samples16.data(), decoded.pixels.data(), image.samples16.size() * 2);
  } else {
    image.samples8 = std::move(decoded.pixels);
  }
  return image;
}

Result<PixelImage> decode_picture_file(media::DecodeGate& gate, const std::string& path) {
  media::DecodedImage decoded = TX_TRY(media::decode_any_image_file(gate, path));
  // Widened before multiplying. A 100 by 50 picture with 3 bands has 15000 samples, so 30000 bytes
  // at two bytes each.
  const std::size_t samples = static_cast<std::size_t>(decoded.width) * decoded.height * decoded.bands;
  if (decoded.bands < 1 || decoded.bands > 4 || (decoded.bytes_per_sample != 1 && decoded.bytes_per_sample != 2) ||
      decoded.pixels.size() < samples * decoded.bytes_per_sample) {
    if (decoded.width == 0 || decoded.height == 0)
      return fail_text(ErrorKind::Invalid, std::string(kInvalidDimensionsText));
    return fail_text(ErrorKind::Corrupt, "Decoded picture has an unknown layout");
  }
  // Drops bytes beyond the last sample, so the buffer's length matches the dimensions exactly.
  decoded.pixels.resize(samples * decoded.bytes_per_sample);
  return pixel_image_of(std::move(decoded));
}

}  // namespace tx::duplicates
