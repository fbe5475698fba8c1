// Picture fingerprints for the similar-image scan: eight 64-bit hashes, one
// for each orientation (four turns, four mirror images), and the aspect
// ratio. "phash-dct64" thresholds the low DCT frequencies of a 32 x 32
// luminance copy; "dhash-gradient64" compares neighbours on a 9 x 9 one.
//
// The resamplers are our own rather than an image library's: fingerprints
// are kept in the cache across runs, and a library upgrade that moved one
// rounding step would make every cached fingerprint disagree with a fresh
// one of the same picture.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "duplicates/duplicate_scan_records.h"
#include "media/decode_gate.h"
#include "operations/control_table.h"

namespace tx::duplicates {

struct ImageFingerprint {
  std::array<std::uint64_t, 8> hashes{};  // orientation 0 (as decoded) to 7
  double aspect_ratio = 1.0;              // long side over short side
  friend bool operator==(const ImageFingerprint&, const ImageFingerprint&) = default;
};

// A decoded picture in one of the layouts the fingerprints take: 1 (grey),
// 2 (grey and alpha), 3 (RGB) or 4 (RGBA) channels of 8 or 16 bits, rows
// packed, samples in native order.
struct PixelImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 1;
  std::uint8_t bits = 8;
  std::vector<std::uint8_t> samples8;    // with 8 bits
  std::vector<std::uint16_t> samples16;  // with 16 bits
};

// An 8-bit single-channel picture.
struct LumaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Y = (2126 R + 7152 G + 722 B) / 10000 at the source's depth, truncated;
// 16-bit values are then brought to 8 bits; alpha is ignored.
LumaImage to_luma8(const PixelImage& image);

// Lanczos resampling with three lobes to exactly width x height, vertical
// pass first, float intermediates; a picture of that size is copied.
LumaImage resize_lanczos3(const LumaImage& image, std::uint32_t width, std::uint32_t height);

// Area-averaging thumbnail of every channel to exactly width x height: each
// output sample is the mean of the source block it covers, with block edges
// moved up to the next whole pixel; an axis that grows blends neighbours.
PixelImage area_thumbnail(const PixelImage& image, std::uint32_t width, std::uint32_t height);

// The orientation table on a square grid of side n: the source (column, row)
// that orientation k shows at (x, y).
std::array<std::uint32_t, 2> oriented_source(unsigned k, std::uint32_t x, std::uint32_t y,
                                             std::uint32_t n);

// The 8 x 8 low-frequency DCT coefficients C[u][v] of a 32 x 32 picture
// (u vertical, v horizontal).
using DctTable = std::array<std::array<double, 8>, 8>;
DctTable low_frequency_dct(const LumaImage& picture32);

// The perceptual hashes of the eight orientations from one coefficient
// table; bit 63 is always 0.
std::array<std::uint64_t, 8> phash_hashes(const DctTable& coefficients);

// The gradient hashes of the eight orientations of a 9 x 9 grid.
std::array<std::uint64_t, 8> dhash_hashes(const LumaImage& grid9);

// Both from a decoded picture, with its aspect ratio (of `aspect_width` x
// `aspect_height`, the picture's own size unless given).
Result<ImageFingerprint> phash_of_pixels(const PixelImage& image);
Result<ImageFingerprint> dhash_of_pixels(const PixelImage& image, std::uint32_t aspect_width,
                                         std::uint32_t aspect_height);

// The smallest Hamming distance over all 64 pairs of orientations.
std::uint32_t min_orientation_distance(const std::array<std::uint64_t, 8>& a,
                                       const std::array<std::uint64_t, 8>& b);

// The buffer conversions of the JPEG path.
std::vector<std::uint16_t> read_16bit_jpeg_samples(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> convert_cmyk_to_rgb(std::span<const std::uint8_t> cmyk);

// The JPEG path of the gradient hash: scaled decoding to about 9 pixels.
Result<ImageFingerprint> dhash_of_jpeg_file(const std::string& path);

DuplicateScanAlgorithm phash_descriptor();
DuplicateScanAlgorithm dhash_descriptor();

// Modern pictures are decoded behind `gate`, the process's one decode gate.
Result<ImageFingerprint> compute_phash_fingerprint(media::DecodeGate& gate, const std::string& path,
                                                   const operations::OperationControl* control);
Result<ImageFingerprint> compute_dhash_fingerprint(media::DecodeGate& gate, const std::string& path,
                                                   const operations::OperationControl* control);

// A similarity method as a table of operations.
struct ImageSimilarityStrategy {
  DuplicateScanAlgorithm (*descriptor)();
  Result<ImageFingerprint> (*fingerprint)(media::DecodeGate& gate, const std::string& path,
                                          const operations::OperationControl* control);
  std::uint32_t (*distance)(const ImageFingerprint& a, const ImageFingerprint& b);
};

const ImageSimilarityStrategy& phash_strategy();
const ImageSimilarityStrategy& dhash_strategy();

inline constexpr std::string_view kInvalidDimensionsText = "Image has invalid dimensions";

}  // namespace tx::duplicates
