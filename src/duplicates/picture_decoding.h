// The general picture decoder as the fingerprints take its output.
#pragma once

#include <string>

#include "base/error.h"
#include "duplicates/image_fingerprints.h"
#include "media/decode_gate.h"
#include "media/image_reader.h"

namespace tx::duplicates {

// The media layer's decoded samples in the fingerprints' layout.
PixelImage pixel_image_of(media::DecodedImage decoded);

// Decodes any picture file the media layer reads (modern ones behind the
// process's decode gate); its error text otherwise.
Result<PixelImage> decode_picture_file(media::DecodeGate& gate, const std::string& path);

}  // namespace tx::duplicates
