#include "duplicates/picture_decoding.h"

namespace tx::duplicates {

Result<PixelImage> decode_picture_file(const std::string& path) {
  (void)path;
  return fail_text(ErrorKind::Unsupported, "Picture decoding is not available");
}

}  // namespace tx::duplicates
