// An image viewer keeps an edited picture as a new file beside its source
// (IMG_7_rotated.jpg beside IMG_7.JPG), never over anything and never half
// written: the bytes are flushed in an unnamed file that is named only when
// whole, and a name already taken is refused before anything is written.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "viewers/viewer_security.h"

namespace tx::viewers {

inline constexpr std::size_t kMaxImageCopyBytes = 134'217'728;

// Whether the leading bytes are those of an image kind the viewers accept.
enum class ImageSignature : std::uint8_t { None, Png, Other };
ImageSignature recognise_image(std::span<const std::uint8_t> content);

// `viewer_save_image_copy`. The registrations' lock is held for the whole
// save, so no registration changes between the checks and the write.
Result<void> save_viewer_image_copy(ViewerSecurity& security, std::string_view caller,
                                    std::string_view source_path, std::string_view path,
                                    std::span<const std::uint8_t> content);

}  // namespace tx::viewers
