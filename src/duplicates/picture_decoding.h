// The general picture decoder as the fingerprints take its output.
#pragma once

#include <string>

#include "base/error.h"
#include "duplicates/image_fingerprints.h"

namespace tx::duplicates {

// Decodes any picture file the media layer reads; its error text otherwise.
Result<PixelImage> decode_picture_file(const std::string& path);

}  // namespace tx::duplicates
