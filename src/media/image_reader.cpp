/*
 * Opens a local file without cloud recall, moves its handle into a picture decoder, and answers
 * from that decoder either the size in the header or the decoded picture within the caller's
 * limits.
 */
#include "media/image_reader.h"

#include "media/local_file_open.h"

namespace tx::media {

Result<ImageDimensions> ImageReader::dimensions() {
  const platform::PictureHeader header = TX_TRY(decoder_.header());
  return ImageDimensions{header.width, header.height};
}

Result<ImageReader> open_image_reader(std::string_view path) {
  auto file = TX_TRY(open_local_file_without_recall(path));
  return ImageReader(TX_TRY(platform::PictureDecoder::from_file(std::move(file))));
}

Result<DecodedImage> decode_image_file(std::string_view path, const DecodeLimits& limits) {
  auto reader = TX_TRY(open_image_reader(path));
  return reader.decode(limits);
}

}  // namespace tx::media
