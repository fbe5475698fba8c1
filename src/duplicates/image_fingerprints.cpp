/*
 * Turns a picture into eight 64-bit hashes and an aspect ratio, by two methods offered as tables
 * of function pointers. The frequency method takes luminance first, shrinks it to 32 x 32 and
 * derives all orientations from one DCT table. The gradient method shrinks the colour channels to
 * 9 x 9 first, then takes luminance and reads that grid in eight orders. Files with a JPEG
 * extension reach the gradient method through a reduced decode; other pictures are decoded in
 * full. The order of passes, the float widths and the rounding all feed the hash bits, so changing
 * them can change fingerprints.
 */
#include "duplicates/image_fingerprints.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

#include "duplicates/analysis_control.h"
#include "duplicates/content_digests.h"
#include "duplicates/fingerprint_algorithms.h"
#include "duplicates/picture_decoding.h"
#include "json/utf8.h"
#include "platform/file_handle.h"
#include "platform/picture_decoder.h"

namespace tx::duplicates {
namespace {

// Filled once, on first use, and only read afterwards.
using DctBasis = std::array<std::array<double, 32>, 8>;
// Row k holds the cosine of frequency k at the centres of 32 samples, unscaled: row 0 is all ones,
// and low_frequency_dct applies the scale factors. C++ initialises a local static once even when
// threads arrive together, so readers need no lock.
const DctBasis& dct_basis() {
  static const DctBasis basis = [] {
    DctBasis table{};
    for (int k = 0; k < 8; ++k) {
      for (int n = 0; n < 32; ++n)
        table[k][n] = std::cos(static_cast<double>((2 * n + 1) * k) * std::numbers::pi / 64.0);
    }
    return table;
  }();
  return basis;
}

float sinc(float x) {
  // The limit at 0 is 1; without this line the division would be 0 / 0 and the NaN would spread
  // through the whole sum of weights.
  if (x == 0.0f) return 1.0f;
  const float a = x * std::numbers::pi_v<float>;
  return std::sin(a) / a;
}

float lanczos3(float x) { return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f; }

// The taps of one output sample along one axis.
struct Taps {
  // weights[t] applies to source sample first + t.
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Needs source and target of at least 1. Halving 64 samples to 32 gives ratio 2 and support 6;
// output 0 is centred at 1.0, its window -5 to 7 is cut to samples 0 to 6, and samples 0 and 1 lie
// at -0.25 and 0.25 on the kernel, so they weigh the same.
std::vector<Taps> lanczos_taps(std::uint32_t source, std::uint32_t target) {
  const float ratio = static_cast<float>(source) / static_cast<float>(target);
  const float scale = std::max(ratio, 1.0f);  // widens the kernel when shrinking
  const float support = 3.0f * scale;
  std::vector<Taps> out(target);
  for (std::uint32_t i = 0; i < target; ++i) {
    const float centre = (static_cast<float>(i) + 0.5f) * ratio;
    const auto left = static_cast<std::int64_t>(std::floor(centre - support));
    const auto right = static_cast<std::int64_t>(std::ceil(centre + support));
    // The window is cut at the picture's edges instead of repeating edge pixels. `to` is at least
    // from + 1, so a sample always has one tap or more, and `first` plus the taps stays within the
    // source.
    const std::int64_t from = std::clamp<std::int64_t>(left, 0, source - 1);
    const std::int64_t to = std::clamp<std::int64_t>(right, from + 1, source);
    Taps& taps = out[i];
    taps.first = static_cast<std::uint32_t>(from);
    float sum = 0.0f;
    for (std::int64_t j = from; j < to; ++j) {
      const float w = lanczos3((static_cast<float>(j) - centre + 0.5f) / scale);
      taps.weights.push_back(w);
      sum += w;
    }
    // Weights are scaled to add up to 1, so that a flat area keeps its value, also near an edge
    // where part of the kernel was cut off. A zero sum is left as it is, as there is nothing to
    // divide by.
    if (sum != 0.0f) {
      for (float& w : taps.weights) w /= sum;
    }
  }
  return out;
}

// The kernel's negative lobes can push a sum below 0 or above 255 beside a sharp edge. The clamp
// has to come before the cast, since converting an out-of-range float to an integer is undefined.
std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f));
}

// Box taps when an axis shrinks (edges moved up to whole pixels), linear
// blending of the two nearest when it grows.
std::vector<Taps> area_taps(std::uint32_t source, std::uint32_t target) {
  std::vector<Taps> out(target);
  for (std::uint32_t i = 0; i < target; ++i) {
    Taps& taps = out[i];
    if (source >= target) {
      // Both edges are i * source / target rounded up, in 64 bits so that the product can't wrap.
      // One block ends where the next begins, so no sample is skipped or counted twice: 20 samples
      // to 9 give edges 0, 3, 5, 7, 9, 12, 14, 16, 18, 20. With source >= target no block is
      // empty.
      const std::uint64_t from = (static_cast<std::uint64_t>(i) * source + target - 1) / target;
      const std::uint64_t to = (static_cast<std::uint64_t>(i + 1) * source + target - 1) / target;
      taps.first = static_cast<std::uint32_t>(from);
      taps.weights.assign(to - from, 1.0f / static_cast<float>(to - from));
      continue;
    }
    // The output sample's centre in source coordinates, counted from the centre of sample 0. For 3
    // samples to 9, output 2 lies at 0.33 and blends samples 0 and 1 by about 2/3 and 1/3, while
    // output 0 lies at -0.33 and is clamped to sample 0.
    const float position = (static_cast<float>(i) + 0.5f) * static_cast<float>(source) /
                               static_cast<float>(target) - 0.5f;
    const float clamped = std::clamp(position, 0.0f, static_cast<float>(source - 1));
    const auto left = static_cast<std::uint32_t>(std::floor(clamped));
    const float fraction = clamped - static_cast<float>(left);
    taps.first = left;
    // At the last sample there is no right neighbour; a second tap there would read past the row
    // or the plane.
    if (left + 1 < source && fraction > 0.0f) {
      taps.weights = {1.0f - fraction, fraction};
    } else {
      taps.weights = {1.0f};
    }
  }
  return out;
}

// Resamples a float plane of `channels` interleaved channels along x then y.
std::vector<float> resample_separable(const std::vector<float>& plane, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t channels,
                                      const std::vector<Taps>& along_x, const std::vector<Taps>& along_y,
                                      bool vertical_first) {
  // The output size is the number of taps entries, so along_x and along_y must have been built for
  // this width and height.
  const auto out_w = static_cast<std::uint32_t>(along_x.size());
  const auto out_h = static_cast<std::uint32_t>(along_y.size());
  // Adds whole weighted rows into the output row, which walks memory in order instead of jumping
  // down a column for each sample. `w` is a parameter because the rows may already have been
  // narrowed by the horizontal pass.
  auto vertical = [&](const std::vector<float>& in, std::uint32_t w) {
    std::vector<float> out(static_cast<std::size_t>(w) * out_h * channels, 0.0f);
    for (std::uint32_t y = 0; y < out_h; ++y) {
      const Taps& taps = along_y[y];
      for (std::size_t t = 0; t < taps.weights.size(); ++t) {
        const float weight = taps.weights[t];
        const float* row = &in[static_cast<std::size_t>(taps.first + t) * w * channels];
        float* dst = &out[static_cast<std::size_t>(y) * w * channels];
        for (std::size_t i = 0; i < static_cast<std::size_t>(w) * channels; ++i) dst[i] += weight * row[i];
      }
    }
    return out;
  };
  // Reads rows of the source width in either order of passes, as the vertical pass leaves the
  // width alone; only the number of rows differs.
  auto horizontal = [&](const std::vector<float>& in, std::uint32_t h) {
    std::vector<float> out(static_cast<std::size_t>(out_w) * h * channels, 0.0f);
    const std::uint32_t in_w = width;
    for (std::uint32_t y = 0; y < h; ++y) {
      const float* row = &in[static_cast<std::size_t>(y) * in_w * channels];
      float* dst = &out[static_cast<std::size_t>(y) * out_w * channels];
      for (std::uint32_t x = 0; x < out_w; ++x) {
        const Taps& taps = along_x[x];
        for (std::uint32_t c = 0; c < channels; ++c) {
          float sum = 0.0f;
          for (std::size_t t = 0; t < taps.weights.size(); ++t)
            sum += taps.weights[t] * row[(taps.first + t) * channels + c];
          dst[static_cast<std::size_t>(x) * channels + c] = sum;
        }
      }
    }
    return out;
  };
  // The pass that runs second gets the already changed size: out_h rows here, out_w columns below.
  // Both orders compute the same sums on paper, but float rounding differs, so each caller fixes
  // its order.
  if (vertical_first) return horizontal(vertical(plane, width), out_h);
  return vertical(horizontal(plane, height), out_w);
}

// Any depth but 8 is taken as 16 bits. Since 65535 = 255 * 257, dividing by 257 maps the full
// range onto 0 to 255, and adding 128 rounds to nearest: 128 gives 0, 129 gives 1, 65535 gives
// 255.
std::uint8_t sample_to_8bit(std::uint32_t value, std::uint8_t bits) {
  if (bits == 8) return static_cast<std::uint8_t>(value);
  return static_cast<std::uint8_t>((value + 128) / 257);
}

// The lookup's result is dereferenced without a test, so `id` must be one that
// find_fingerprint_algorithm knows.
DuplicateScanAlgorithm make_descriptor(std::string_view id) { return *find_fingerprint_algorithm(id); }

// Dividing the long side by the short makes the ratio independent of quarter turns: 1920 x 1080
// and 1080 x 1920 both give 1.78. Neither side may be 0; the callers reject that first.
double aspect_of(std::uint32_t width, std::uint32_t height) {
  const double a = width;
  const double b = height;
  return std::max(a, b) / std::min(a, b);
}

// Compares the hashes alone; the aspect ratios have no part in the distance.
std::uint32_t fingerprint_distance(const ImageFingerprint& a, const ImageFingerprint& b) {
  return min_orientation_distance(a.hashes, b.hashes);
}

bool has_jpeg_extension(const std::string& path) {
  // The search for the dot is confined to the last path component, so a directory named "a.jpg"
  // doesn't make the file "a.jpg/photo" a JPEG.
  const std::string_view name = [&] {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  }();
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (!json::is_valid_utf8(extension)) return false;
  // Folds ASCII capitals by hand, so the answer doesn't depend on the locale; `word` must be in
  // lower case.
  auto equals = [&](std::string_view word) {
    return extension.size() == word.size() &&
           std::equal(extension.begin(), extension.end(), word.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
  };
  return equals("jpg") || equals("jpeg");
}

// The fast path's bound on what its decode holds (the reduced picture and
// the decoder's buffers), as the JPEG decoder's own buffer limit was.
constexpr std::uint64_t kJpegMemoryLimit = 134'217'728;

}  // namespace

LumaImage to_luma8(const PixelImage& image) {
  LumaImage out{image.width, image.height, {}};
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  out.pixels.resize(count);
  // The vector that matches `bits` must hold width * height * channels samples; the other one is
  // not read.
  auto sample = [&](std::size_t index) -> std::uint32_t {
    return image.bits == 8 ? image.samples8[index] : image.samples16[index];
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t base = i * image.channels;
    std::uint32_t y = 0;
    if (image.channels >= 3) {
      // The weights add up to 10000, so white keeps its full value; an 8-bit pure red gives 2126 *
      // 255 / 10000 = 54. Reduction to 8 bits comes after the weighting, so 16-bit channels are
      // mixed at full precision.
      y = static_cast<std::uint32_t>(
          (2126ull * sample(base) + 7152ull * sample(base + 1) + 722ull * sample(base + 2)) / 10000);
    } else {
      y = sample(base);
    }
    out.pixels[i] = sample_to_8bit(y, image.bits);
  }
  return out;
}

LumaImage resize_lanczos3(const LumaImage& image, std::uint32_t width, std::uint32_t height) {
  if (image.width == width && image.height == height) return image;
  std::vector<float> plane(image.pixels.begin(), image.pixels.end());
  const std::vector<float> out =
      resample_separable(plane, image.width, image.height, 1, lanczos_taps(image.width, width),
                         lanczos_taps(image.height, height), /*vertical_first=*/true);
  LumaImage result{width, height, std::vector<std::uint8_t>(out.size())};
  // Rounding waits until both passes are done; rounding between them would alter the hashed
  // pixels.
  std::ranges::transform(out, result.pixels.begin(), to_byte);
  return result;
}

PixelImage area_thumbnail(const PixelImage& image, std::uint32_t width, std::uint32_t height) {
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height * image.channels;
  std::vector<float> plane(count);
  for (std::size_t i = 0; i < count; ++i)
    plane[i] = image.bits == 8 ? image.samples8[i] : image.samples16[i];
  const std::vector<float> out =
      resample_separable(plane, image.width, image.height, image.channels,
                         area_taps(image.width, width), area_taps(image.height, height),
                         /*vertical_first=*/false);
  PixelImage result{width, height, image.channels, image.bits, {}, {}};
  // Area weights don't overshoot, but the clamp keeps float error from leaving the sample type's
  // range at the cast.
  const float top = image.bits == 8 ? 255.0f : 65535.0f;
  for (const float value : out) {
    const float v = std::clamp(std::round(value), 0.0f, top);
    if (image.bits == 8) {
      result.samples8.push_back(static_cast<std::uint8_t>(v));
    } else {
      result.samples16.push_back(static_cast<std::uint16_t>(v));
    }
  }
  return result;
}

// 0 to 3 are turns and 4 to 7 include a mirroring. With n = 9 and k = 1, (0, 0) shows source (0,
// 8): the bottom left corner moves to the top left, a clockwise quarter turn. phash_hashes numbers
// its cases the same way, so a change here must be matched there.
std::array<std::uint32_t, 2> oriented_source(unsigned k, std::uint32_t x, std::uint32_t y,
                                             std::uint32_t n) {
  const std::uint32_t rx = n - 1 - x;
  const std::uint32_t ry = n - 1 - y;
  switch (k) {
    case 0: return {x, y};
    case 1: return {y, rx};
    case 2: return {rx, ry};
    case 3: return {ry, x};
    case 4: return {rx, y};
    case 5: return {ry, rx};
    case 6: return {x, ry};
    default: return {y, x};
  }
}

DctTable low_frequency_dct(const LumaImage& picture32) {
  // Needs 1024 pixels. Rows are transformed first and the columns of that result second, which
  // takes 8192 + 2048 products instead of 65536 for 64 direct double sums.
  const DctBasis& basis = dct_basis();
  std::array<std::array<double, 8>, 32> rows{};  // Σ_x p[y][x] B[v][x]
  for (int y = 0; y < 32; ++y) {
    for (int v = 0; v < 8; ++v) {
      double sum = 0;
      for (int x = 0; x < 32; ++x) sum += static_cast<double>(picture32.pixels[y * 32 + x]) * basis[v][x];
      rows[y][v] = sum;
    }
  }
  const double corner = std::sqrt(1.0 / 8.0) * std::sqrt(1.0 / 8.0);  // 0.12500000000000003
  constexpr double kEdge = 0.1767766952966369;                        // √(1/8) · √(2/8)
  DctTable table{};
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      double sum = 0;
      for (int y = 0; y < 32; ++y) sum += rows[y][v] * basis[u][y];
      // Frequency 0 weighs 1/√2 of the others along each axis. A positive factor common to all
      // coefficients would drop out in the comparison with the median, but this ratio decides
      // which ones exceed it.
      const double scale = (u == 0 && v == 0) ? corner : (u == 0 || v == 0) ? kEdge : 0.25;
      table[u][v] = scale * sum;
    }
  }
  return table;
}

// No picture is turned here. Reversing an axis negates its odd frequencies, because cosine k read
// backwards is itself times (-1)^k, and swapping the axes swaps the indices. For k = 1 the
// coefficient at row 2, column 3 is therefore -c[3][2].
std::array<std::uint64_t, 8> phash_hashes(const DctTable& c) {
  std::array<std::uint64_t, 8> hashes{};
  for (unsigned k = 0; k < 8; ++k) {
    std::array<double, 64> oriented{};
    for (int r = 0; r < 8; ++r) {
      for (int col = 0; col < 8; ++col) {
        const bool odd_r = (r & 1) != 0;
        const bool odd_c = (col & 1) != 0;
        double value = 0;
        switch (k) {
          case 0: value = c[r][col]; break;
          case 1: value = odd_c ? -c[col][r] : c[col][r]; break;
          case 2: value = (odd_r != odd_c) ? -c[r][col] : c[r][col]; break;
          case 3: value = odd_r ? -c[col][r] : c[col][r]; break;
          case 4: value = odd_c ? -c[r][col] : c[r][col]; break;
          case 5: value = (odd_r != odd_c) ? -c[col][r] : c[col][r]; break;
          case 6: value = odd_r ? -c[r][col] : c[r][col]; break;
          default: value = c[col][r]; break;
        }
        oriented[r * 8 + col] = value;
      }
    }
    std::array<double, 63> sorted{};
    // Position 0, the average brightness, is left out: it would be an outlier that says nothing of
    // the structure. Of the 63 left, index 31 is the exact middle, with 31 values on either side.
    std::copy(oriented.begin() + 1, oriented.end(), sorted.begin());
    std::nth_element(sorted.begin(), sorted.begin() + 31, sorted.end());
    const double median = sorted[31];
    std::uint64_t hash = 0;
    for (int p = 1; p < 64; ++p) {
      // Position p goes to bit p - 1. Values equal to the median leave their bit at 0, so a wholly
      // black picture, with all coefficients zero, hashes to 0.
      if (oriented[p] > median) hash |= std::uint64_t{1} << (p - 1);
    }
    hashes[k] = hash;
  }
  return hashes;
}

// Nine columns give eight comparisons per row. An orientation leaves its own last row unread, but
// turned ones read other edges, so the full 9 x 9 grid is needed.
std::array<std::uint64_t, 8> dhash_hashes(const LumaImage& grid9) {
  std::array<std::uint64_t, 8> hashes{};
  auto at = [&](unsigned k, std::uint32_t x, std::uint32_t y) {
    const auto [sx, sy] = oriented_source(k, x, y, 9);
    return grid9.pixels[sy * 9 + sx];
  };
  for (unsigned k = 0; k < 8; ++k) {
    std::uint64_t hash = 0;
    for (std::uint32_t y = 0; y < 8; ++y) {
      for (std::uint32_t x = 0; x < 8; ++x) {
        // Bit 8y + x is set when the pixel is strictly brighter than its right neighbour: (3, 2)
        // against (4, 2) sets bit 19. Equal neighbours give 0.
        if (at(k, x, y) > at(k, x + 1, y)) hash |= std::uint64_t{1} << (8 * y + x);
      }
    }
    hashes[k] = hash;
  }
  return hashes;
}

Result<ImageFingerprint> phash_of_pixels(const PixelImage& image) {
  // Zero sides must be stopped here, as both the tap builders and aspect_of divide by or index
  // from them.
  if (image.width == 0 || image.height == 0)
    return fail_text(ErrorKind::Invalid, std::string(kInvalidDimensionsText));
  const LumaImage small = resize_lanczos3(to_luma8(image), 32, 32);
  return ImageFingerprint{phash_hashes(low_frequency_dct(small)), aspect_of(image.width, image.height)};
}

// The aspect size is passed separately because `image` may be a reduced decode, whose rounded
// sides would give a slightly different ratio from the original's.
Result<ImageFingerprint> dhash_of_pixels(const PixelImage& image, std::uint32_t aspect_width,
                                         std::uint32_t aspect_height) {
  if (image.width == 0 || image.height == 0 || aspect_width == 0 || aspect_height == 0)
    return fail_text(ErrorKind::Invalid, std::string(kInvalidDimensionsText));
  const LumaImage grid = to_luma8(area_thumbnail(image, 9, 9));
  return ImageFingerprint{dhash_hashes(grid), aspect_of(aspect_width, aspect_height)};
}

// Built twice, the processor picking at load time: its population count
// instruction where it has one, not a library call per pair.
[[gnu::target_clones("popcnt", "default")]] std::uint32_t min_orientation_distance(
    const std::array<std::uint64_t, 8>& a, const std::array<std::uint64_t, 8>& b) {
  // 64 is the largest distance two 64-bit hashes can have, so it serves as the starting value
  // without affecting the minimum.
  std::uint32_t best = 64;
  for (const std::uint64_t x : a) {
    for (const std::uint64_t y : b)
      best = std::min(best, static_cast<std::uint32_t>(std::popcount(x ^ y)));
  }
  return best;
}

std::vector<std::uint16_t> read_16bit_jpeg_samples(std::span<const std::uint8_t> bytes) {
  // Pairs are joined low byte first on any processor: 0x34, 0x12 gives 0x1234. An odd last byte is
  // dropped.
  std::vector<std::uint16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return samples;
}

std::vector<std::uint8_t> convert_cmyk_to_rgb(std::span<const std::uint8_t> cmyk) {
  std::vector<std::uint8_t> rgb;
  rgb.reserve(cmyk.size() / 4 * 3);
  for (std::size_t i = 0; i + 4 <= cmyk.size(); i += 4) {
    // Here 0 means no ink. Each colour is the light left by its own ink times that left by black:
    // C = 55 and K = 155 give 200 * 100 / 255 = 78. An incomplete group of four at the end is
    // ignored.
    const unsigned k = 255u - cmyk[i + 3];
    for (int channel = 0; channel < 3; ++channel)
      rgb.push_back(static_cast<std::uint8_t>((255u - cmyk[i + channel]) * k / 255u));
  }
  return rgb;
}

// Damaged data fails here (a truncated file is no grey picture); the
// decoder's text is the answer.
Result<ImageFingerprint> dhash_of_jpeg_file(const std::string& path) {
  platform::FileHandle file = TX_TRY(open_regular_file(path));
  platform::PictureDecoder decoder = TX_TRY(platform::PictureDecoder::from_file(std::move(file)));
  platform::PictureHeader full;
  // `full` receives the header whose size gives the aspect ratio at the end; `decoded` has the
  // reduced size that the buffer checks and the thumbnail use.
  platform::DecodedPicture decoded =
      TX_TRY(decoder.decode_jpeg_reaching({.max_allocation = kJpegMemoryLimit}, 9, full));
  const std::uint32_t w = decoded.width;
  const std::uint32_t h = decoded.height;
  if (w == 0 || h == 0) return fail_text(ErrorKind::Corrupt, "Decoded JPEG dimensions are unavailable");
  const std::size_t pixels = static_cast<std::size_t>(w) * h;
  PixelImage image{w, h, 1, 8, {}, {}};
  if (decoded.bands == 1) {
    if (decoded.pixels.size() < pixels) return fail_text(ErrorKind::Corrupt, "Decoded JPEG luminance buffer is invalid");
    // A buffer longer than the packed picture is cut to size; a shorter one was refused above,
    // since resizing would fill the gap with black.
    decoded.pixels.resize(pixels);
    image.samples8 = std::move(decoded.pixels);
  } else if (decoded.bands == 4) {
    // Converted before the length check, so the check counts three bytes per pixel, as in the RGB
    // branch.
    std::vector<std::uint8_t> rgb = convert_cmyk_to_rgb(decoded.pixels);
    if (rgb.size() < 3 * pixels) return fail_text(ErrorKind::Corrupt, "Decoded JPEG CMYK buffer is invalid");
    rgb.resize(3 * pixels);
    image.channels = 3;
    image.samples8 = std::move(rgb);
  } else {
    if (decoded.pixels.size() < 3 * pixels) return fail_text(ErrorKind::Corrupt, "Decoded JPEG RGB buffer is invalid");
    decoded.pixels.resize(3 * pixels);
    image.channels = 3;
    image.samples8 = std::move(decoded.pixels);
  }
  return dhash_of_pixels(image, full.width, full.height);
}

DuplicateScanAlgorithm phash_descriptor() { return make_descriptor("phash-dct64"); }
DuplicateScanAlgorithm dhash_descriptor() { return make_descriptor("dhash-gradient64"); }

Result<ImageFingerprint> compute_phash_fingerprint(media::DecodeGate& gate, const std::string& path,
                                                   const operations::OperationControl* control) {
  // Polled before the costly decode and again after hashing, so an error reported in the meantime
  // is returned in place of the fingerprint.
  TX_TRY(poll_analysis_control(control));
  const PixelImage image = TX_TRY(decode_picture_file(gate, path));
  ImageFingerprint fingerprint = TX_TRY(phash_of_pixels(image));
  TX_TRY(poll_analysis_control(control));
  return fingerprint;
}

Result<ImageFingerprint> compute_dhash_fingerprint(media::DecodeGate& gate, const std::string& path,
                                                   const operations::OperationControl* control) {
  TX_TRY(poll_analysis_control(control));
  ImageFingerprint fingerprint;
  // The name decides, not the content: a JPEG under another extension takes the full decode, and a
  // file wrongly named .jpg gets the JPEG decoder's error with no second try. The JPEG path does
  // not go through `gate`.
  if (has_jpeg_extension(path)) {
    fingerprint = TX_TRY(dhash_of_jpeg_file(path));
  } else {
    const PixelImage image = TX_TRY(decode_picture_file(gate, path));
    fingerprint = TX_TRY(dhash_of_pixels(image, image.width, image.height));
  }
  TX_TRY(poll_analysis_control(control));
  return fingerprint;
}

const ImageSimilarityStrategy& phash_strategy() {
  // A static constant, so the returned reference stays valid for the whole run and callers may
  // keep it.
  static constexpr ImageSimilarityStrategy kStrategy{&phash_descriptor, &compute_phash_fingerprint,
                                                     &fingerprint_distance};
  return kStrategy;
}

const ImageSimilarityStrategy& dhash_strategy() {
  static constexpr ImageSimilarityStrategy kStrategy{&dhash_descriptor, &compute_dhash_fingerprint,
                                                     &fingerprint_distance};
  return kStrategy;
}

}  // namespace tx::duplicates
