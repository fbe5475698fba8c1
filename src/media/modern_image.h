// Modern pictures (JPEG XL, AVIF) behind file paths: which paths are modern,
// reading their bytes within the size and cloud rules, one decode at a time
// in the process with the viewer first, and the operations built on that.
// Every other picture goes to the general image reader.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "media/decode_gate.h"
#include "media/image_metadata.h"
#include "media/image_reader.h"
#include "media/metadata_provider.h"
#include "media/image_records.h"
#include "platform/file_handle.h"

namespace tx::media {

inline constexpr std::string_view kImageSourceNotAFile = "Image source is not a file";
inline constexpr std::string_view kImageCloudOnly = "Image content is cloud-only; download it before decoding";

Result<void> ensure_image_not_cloud_only(std::string_view path);

// At most 64 MiB of a regular file; the handle is closed on every path.
Result<std::string> read_image_source(platform::FileHandle handle);
Result<std::string> read_image_source_file(std::string_view path);

// Any picture for fingerprinting: a modern one's first frame (RGBA, 8 or
// 16 bits, through the gate), any other in the layout the file has.
Result<DecodedImage> decode_any_image_file(DecodeGate& gate, std::string_view path);

// A modern picture's first frame fitted into the box (each side 32 to
// 2,048) as PNG, through the gate as an ordinary caller.
Result<std::string> render_modern_image_thumbnail(DecodeGate& gate, std::string_view path, std::uint32_t width,
                                                  std::uint32_t height);

struct ModernImageProbe {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> exif;
};
// Without the gate and without decoding pixels.
Result<ModernImageProbe> probe_modern_image(std::string_view path, bool want_exif);

// "width", "height", "dimensions" and the EXIF fields; never fails.
MetadataFieldMap read_modern_image_metadata(std::string_view path);

// The body of `get_image_dimensions`: modern pictures from their headers,
// others through the general reader; no pixels are decoded.
Result<ImageDimensions> read_image_dimensions(std::string_view path);

}  // namespace tx::media
