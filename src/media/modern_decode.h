// JPEG XL and AVIF pictures decoded from their bytes into RGBA frames with
// what a PNG needs to show them faithfully (ICC profile, H.273 code points,
// light levels). Memory is bounded before any pixel buffer exists: a
// 64-megapixel limit per frame, 500 frames and 256 MiB per animation.
// libavif and libjxl are opened on first use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tx::media {

inline constexpr std::uint64_t kModernSourceLimit = 64ULL * 1024 * 1024;
inline constexpr std::uint32_t kDecodeSideLimit = 32'768;
inline constexpr std::uint64_t kDecodePixelLimit = 67'108'864;
inline constexpr std::size_t kFrameLimit = 500;
inline constexpr std::uint64_t kAnimationByteLimit = 268'435'456;
inline constexpr std::size_t kColorProfileLimit = 4'194'304;
// An EXIF block taken from a modern picture's container.
inline constexpr std::size_t kExifBlockLimit = 4'194'304;

inline constexpr std::string_view kSourceEmptyOrTooLarge = "Image source is empty or exceeds 64 MiB";
inline constexpr std::string_view kInvalidModernSignature = "Invalid JPEG XL or AVIF signature";
inline constexpr std::string_view kDecodeLimit = "Image exceeds the supported 64-megapixel decode limit";
inline constexpr std::string_view kAnimationLimit = "Image animation exceeds the supported frame/memory limit";
inline constexpr std::string_view kProfileTooLarge = "Image color profile exceeds 4 MiB";
inline constexpr std::string_view kJxlTruncated = "JPEG XL image is truncated";

// One frame: interleaved RGBA, straight alpha, rows top to bottom; 8-bit
// samples (4 bytes a pixel) or 16-bit samples in host order (8 bytes).
struct DecodedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_sample = 1;
  std::vector<std::uint8_t> pixels;
  double duration_ms = 0;
};

struct Cicp {
  std::uint8_t primaries = 0;
  std::uint8_t transfer = 0;
  friend bool operator==(const Cicp&, const Cicp&) = default;
};

struct ContentLightLevel {
  std::uint32_t max_cll = 0;   // 0.0001 cd/m2
  std::uint32_t max_pall = 0;  // 0.0001 cd/m2
  friend bool operator==(const ContentLightLevel&, const ContentLightLevel&) = default;
};

struct DecodedModernImage {
  std::vector<DecodedFrame> frames;
  std::string icc_profile;
  std::optional<ContentLightLevel> content_light_level;
  std::optional<Cicp> cicp;
  std::uint32_t loop_count = 0;  // 0: endless, and every still picture
};

// The whole file's bytes; with first_frame_only exactly one frame.
Result<DecodedModernImage> decode_modern_image(std::string_view bytes, bool first_frame_only);

enum class ModernFormat : std::uint8_t { JpegXl, Avif };
// The format the signature names, or the error text for the bytes.
Result<ModernFormat> recognise_modern_format(std::string_view bytes);

Result<void> check_decode_dimensions(std::uint32_t width, std::uint32_t height);
Result<void> check_avif_result(std::uint32_t code);

// The ICC 'cicp' tag of a profile (RGB, full range), if it has one.
std::optional<Cicp> cicp_of_icc_profile(std::string_view icc);

// An RGB profile with D65 white, the primaries and transfer curve the code
// points name and relative-colorimetric intent.
Result<std::string> icc_profile_for_cicp(std::uint16_t primaries, std::uint16_t transfer);

// Width, height (turned and cropped as the picture is shown) and, when
// asked for, an EXIF block of at most 4 MiB, without decoding pixels.
struct ModernProbe {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> exif;
};
Result<ModernProbe> probe_modern_bytes(std::string_view bytes, bool want_exif);

// The EXIF data of a JPEG XL container's Exif box: from the offset its
// first 4 bytes name (counted after them) to the box's end, at most 4 MiB.
std::optional<std::string> read_jxl_container_exif(std::string_view bytes);

// Fits the frame into the box keeping its aspect ratio (each side at least
// 1; smaller pictures are enlarged), averaging areas; the sample size stays.
DecodedFrame fit_frame_into(const DecodedFrame& frame, std::uint32_t box_width, std::uint32_t box_height);

// For each of `target` output indices along a side: the first of the
// `source` indices it covers and the shares of each (adding up to 1); the
// area-averaging reductions are built on it.
struct AreaSpan {
  std::uint32_t first = 0;
  std::vector<float> weights;
};
std::vector<AreaSpan> area_spans(std::uint32_t source, std::uint32_t target);

// Geometry on whole frames (pixels of 4 or 8 bytes).
void mirror_left_right(DecodedFrame& frame);
void mirror_top_bottom(DecodedFrame& frame);
// Quarter turns clockwise, 0 to 3.
void turn_clockwise(DecodedFrame& frame, unsigned quarter_turns);
void crop_frame(DecodedFrame& frame, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

// Linear-light float RGBA to 16-bit PQ; alpha is only clamped.
std::vector<std::uint16_t> encode_linear_to_pq(std::span<const float> samples, float intensity_target);

}  // namespace tx::media
