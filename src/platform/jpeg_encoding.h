// Baseline JPEG of 8-bit RGB rows through libjpeg (loaded on first use):
// thumbnails and map previews write their pictures with it.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tx::platform {

// `rgb` holds width x height pixels of 3 bytes, rows top to bottom. A
// failure's text is the library's own message.
Result<std::string> encode_rgb_jpeg(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                                    int quality);

}  // namespace tx::platform
