// Decoded modern pictures as PNG (one frame) or animated PNG (several),
// keeping 16-bit samples, the ICC profile, the H.273 code points and the
// content light levels. Written here over zlib: the system's PNG library
// knows neither animation nor the code-point and light-level chunks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "media/modern_decode.h"

namespace tx::media {

inline constexpr std::string_view kImageHasNoFrames = "Image contains no frames";
inline constexpr std::string_view kInconsistentFrames = "Animation contains inconsistent frame dimensions";

// Takes the stream in pieces, in order; an error ends the encoding.
using PngSink = std::function<Result<void>(std::string_view)>;

struct PngDelay {
  std::uint16_t numerator = 0;
  std::uint16_t denominator = 0;
  friend bool operator==(const PngDelay&, const PngDelay&) = default;
};
PngDelay png_frame_delay(double duration_ms);

Result<void> encode_decoded_png(const DecodedModernImage& image, const PngSink& sink);
Result<std::string> encode_decoded_png_bytes(const DecodedModernImage& image);

// Writes through `temporary` (created new, never over anything), then
// renames it onto `final_path`. The caller removes `temporary` afterwards
// whatever the outcome.
Result<std::filesystem::path> write_decoded_png(const std::filesystem::path& temporary,
                                                const DecodedModernImage& image,
                                                const std::filesystem::path& final_path);

}  // namespace tx::media
