// The picture hashes against a direct model on synthetic grids: the DCT by
// its formula, each orientation's hash from the turned grid itself, the
// resamplers on pictures whose result is known, and the JPEG path on
// pictures written by the same library.
#include "duplicates/image_fingerprints.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>

#include "media/modern_image.h"
#include "duplicates/picture_decoding.h"
#include "platform/jpeg_library.h"
#include "scan_test_support.h"
#include "test_support/temp_dir.h"

namespace tx::duplicates_test {
namespace {

using duplicates::LumaImage;
using duplicates::PixelImage;

LumaImage random_grid(std::uint32_t n, unsigned seed) {
  std::mt19937 random(seed);
  LumaImage grid{n, n, std::vector<std::uint8_t>(n * n)};
  for (auto& p : grid.pixels) p = static_cast<std::uint8_t>(random() & 0xFF);
  return grid;
}

LumaImage orient(const LumaImage& grid, unsigned k) {
  LumaImage out = grid;
  for (std::uint32_t y = 0; y < grid.height; ++y) {
    for (std::uint32_t x = 0; x < grid.width; ++x) {
      const auto [sx, sy] = duplicates::oriented_source(k, x, y, grid.width);
      out.pixels[y * grid.width + x] = grid.pixels[sy * grid.width + sx];
    }
  }
  return out;
}

TEST(ImageFingerprints, DctMatchesItsFormula) {
  const LumaImage grid = random_grid(32, 1);
  const auto table = duplicates::low_frequency_dct(grid);
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      double sum = 0;
      for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
          sum += grid.pixels[y * 32 + x] * std::cos((2 * x + 1) * v * std::numbers::pi / 64) *
                 std::cos((2 * y + 1) * u * std::numbers::pi / 64);
        }
      }
      const double scale = (u == 0 ? std::sqrt(1.0 / 8) : std::sqrt(2.0 / 8)) *
                           (v == 0 ? std::sqrt(1.0 / 8) : std::sqrt(2.0 / 8));
      EXPECT_NEAR(table[u][v], scale * sum, 1e-9) << u << "," << v;
    }
  }
}

// Each orientation's hash equals the hash of the grid turned that way, for
// both methods; and bit 63 of a DCT hash is never set.
TEST(ImageFingerprints, EightOrientationsMatchTurnedGrids) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    const LumaImage grid32 = random_grid(32, seed);
    const auto phash = duplicates::phash_hashes(duplicates::low_frequency_dct(grid32));
    const LumaImage grid9 = random_grid(9, seed);
    const auto dhash = duplicates::dhash_hashes(grid9);
    for (unsigned k = 0; k < 8; ++k) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " orientation " << k);
      EXPECT_EQ(phash[k], duplicates::phash_hashes(duplicates::low_frequency_dct(orient(grid32, k)))[0]);
      EXPECT_EQ(phash[k] >> 63, 0u);
      EXPECT_EQ(dhash[k], duplicates::dhash_hashes(orient(grid9, k))[0]);
    }
    // A turned copy is at distance 0 from the original.
    EXPECT_EQ(duplicates::min_orientation_distance(
                  phash, duplicates::phash_hashes(duplicates::low_frequency_dct(orient(grid32, 1)))),
              0u);
  }
  std::array<std::uint64_t, 8> a{};
  std::array<std::uint64_t, 8> b{};
  a.fill(0);
  b.fill(~0ull);
  EXPECT_EQ(duplicates::min_orientation_distance(a, b), 64u);
  b[5] = 0b111;
  EXPECT_EQ(duplicates::min_orientation_distance(a, b), 3u);
  a[2] = 0b111;
  EXPECT_EQ(duplicates::min_orientation_distance(a, b), 0u);
}

TEST(ImageFingerprints, LuminanceAndResamplers) {
  // Weights and truncation at the source depth; grey stays; alpha ignored.
  PixelImage rgb{2, 1, 3, 8, {255, 0, 0, 10, 20, 30}, {}};
  EXPECT_EQ(duplicates::to_luma8(rgb).pixels, (std::vector<std::uint8_t>{54, 18}));
  PixelImage rgba{1, 1, 4, 8, {0, 255, 0, 7}, {}};
  EXPECT_EQ(duplicates::to_luma8(rgba).pixels, (std::vector<std::uint8_t>{182}));
  PixelImage grey16{2, 1, 1, 16, {}, {65535, 257}};
  EXPECT_EQ(duplicates::to_luma8(grey16).pixels, (std::vector<std::uint8_t>{255, 1}));

  // A 32 x 32 picture is taken as it is; a flat one stays flat at any size.
  const LumaImage grid = random_grid(32, 9);
  EXPECT_EQ(duplicates::resize_lanczos3(grid, 32, 32).pixels, grid.pixels);
  const LumaImage flat{300, 7, std::vector<std::uint8_t>(300 * 7, 77)};
  for (const auto& [w, h] : {std::pair{32u, 32u}, std::pair{400u, 3u}}) {
    const LumaImage out = duplicates::resize_lanczos3(flat, w, h);
    EXPECT_EQ(out.pixels, std::vector<std::uint8_t>(w * h, 77));
  }

  // Blocks of 2 x 2 average exactly; an axis of 2 pixels grows to 9.
  PixelImage blocks{18, 18, 1, 8, std::vector<std::uint8_t>(18 * 18), {}};
  for (std::uint32_t y = 0; y < 18; ++y) {
    for (std::uint32_t x = 0; x < 18; ++x)
      blocks.samples8[y * 18 + x] = static_cast<std::uint8_t>((x / 2) * 10 + (y / 2) + ((x + y) % 2));
  }
  const PixelImage thumb = duplicates::area_thumbnail(blocks, 9, 9);
  for (std::uint32_t y = 0; y < 9; ++y) {
    for (std::uint32_t x = 0; x < 9; ++x) EXPECT_EQ(thumb.samples8[y * 9 + x], x * 10 + y + 1) << x << "," << y;
  }
  PixelImage wide{500, 2, 1, 8, std::vector<std::uint8_t>(1000), {}};
  for (std::uint32_t x = 0; x < 500; ++x) wide.samples8[x] = wide.samples8[500 + x] = static_cast<std::uint8_t>(x / 2);
  const PixelImage wide_thumb = duplicates::area_thumbnail(wide, 9, 9);
  ASSERT_EQ(wide_thumb.samples8.size(), 81u);
  for (std::uint32_t y = 0; y < 9; ++y) EXPECT_EQ(wide_thumb.samples8[y * 9], wide_thumb.samples8[0]);
  EXPECT_LT(wide_thumb.samples8[0], wide_thumb.samples8[8]);

  // No pixels: refused by both.
  EXPECT_EQ(duplicates::phash_of_pixels(PixelImage{0, 5, 1, 8, {}, {}}).error().text(),
            "Image has invalid dimensions");
  EXPECT_EQ(duplicates::dhash_of_pixels(PixelImage{5, 0, 1, 8, {}, {}}, 5, 0).error().text(),
            "Image has invalid dimensions");
  // Portrait and landscape have one aspect ratio.
  PixelImage portrait{30, 40, 1, 8, std::vector<std::uint8_t>(1200, 9), {}};
  PixelImage landscape{40, 30, 1, 8, std::vector<std::uint8_t>(1200, 9), {}};
  EXPECT_EQ(duplicates::phash_of_pixels(portrait)->aspect_ratio, duplicates::phash_of_pixels(landscape)->aspect_ratio);
  EXPECT_DOUBLE_EQ(duplicates::phash_of_pixels(portrait)->aspect_ratio, 4.0 / 3.0);
}

TEST(ImageFingerprints, JpegBufferConversions) {
  const std::vector<std::uint8_t> cmyk{0, 0, 0, 0, 255, 255, 255, 0, 100, 50, 0, 128, 0, 0, 0};
  EXPECT_EQ(duplicates::convert_cmyk_to_rgb(cmyk), (std::vector<std::uint8_t>{255, 255, 255, 0, 0, 0, 77, 102, 127}));
  const std::vector<std::uint8_t> pairs{0x01, 0x02, 0xFF, 0xFF, 0x7};
  EXPECT_EQ(duplicates::read_16bit_jpeg_samples(pairs), (std::vector<std::uint16_t>{0x0201, 0xFFFF}));
}

// Writes a JPEG of `components` channels (1 grey, 3 RGB, 4 CMYK).
std::string encode_jpeg(std::uint32_t width, std::uint32_t height, int components, unsigned seed) {
  const platform::JpegLibrary* jpeg = *platform::jpeg_library();
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg->std_error(&error);
  jpeg->create_compress(&info, JPEG_LIB_VERSION, sizeof(info));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg->mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg->set_defaults(&info);
  jpeg->set_quality(&info, 95, TRUE);
  jpeg->start_compress(&info, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * components);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < components; ++c) {
        // Smooth shapes over the whole frame, so that pictures of one seed
        // at two sizes are one picture resized.
        const double u = static_cast<double>(x) / width;
        const double w = static_cast<double>(y) / height;
        const double v = 127 + 120 * std::sin(u * 7 * (seed + 1) + c) * std::cos(w * 5 + seed);
        row[x * components + c] = static_cast<unsigned char>(v);
      }
    }
    JSAMPROW pointer = row.data();
    jpeg->write_scanlines(&info, &pointer, 1);
  }
  jpeg->finish_compress(&info);
  jpeg->destroy_compress(&info);
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  return bytes;
}

TEST(ImageFingerprints, GradientHashJpegPath) {
  test::TempDir dir;
  media::DecodeGate gate;
  struct Case {
    std::string name;
    std::uint32_t width, height;
    int components;
    double aspect;
  };
  const std::vector<Case> cases{
      {"grey.jpg", 320, 240, 1, 4.0 / 3.0},
      {"rgb.JPG", 800, 600, 3, 4.0 / 3.0},
      {"cmyk.jpeg", 90, 90, 4, 1.0},
      {"wide.Jpeg", 4000, 16, 3, 250.0},  // decoded at the scale whose width reaches 9 first
      {"tiny.jpg", 5, 3, 3, 5.0 / 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir.path() / c.name, encode_jpeg(c.width, c.height, c.components, 2));
    const auto print = duplicates::compute_dhash_fingerprint(gate, (dir.path() / c.name).string(), nullptr);
    ASSERT_TRUE(print) << print.error().text();
    EXPECT_DOUBLE_EQ(print->aspect_ratio, c.aspect);
  }
  // The same picture at another size and quality is close; another is not.
  put(dir.path() / "big.jpg", encode_jpeg(1600, 1200, 3, 2));
  put(dir.path() / "other.jpg", encode_jpeg(800, 600, 3, 5));
  const auto small = duplicates::compute_dhash_fingerprint(gate, (dir.path() / "rgb.JPG").string(), nullptr);
  const auto big = duplicates::compute_dhash_fingerprint(gate, (dir.path() / "big.jpg").string(), nullptr);
  const auto other = duplicates::compute_dhash_fingerprint(gate, (dir.path() / "other.jpg").string(), nullptr);
  EXPECT_LE(duplicates::min_orientation_distance(small->hashes, big->hashes), 4u);
  EXPECT_GT(duplicates::min_orientation_distance(small->hashes, other->hashes), 16u);

  // A corrupt JPEG fails with the decoder's own text on this path, whatever
  // another decoder could make of it.
  std::string truncated = encode_jpeg(64, 64, 3, 1);
  put(dir.path() / "text.JPG", "this is no picture");
  const auto not_jpeg = duplicates::compute_dhash_fingerprint(gate, (dir.path() / "text.JPG").string(), nullptr);
  ASSERT_FALSE(not_jpeg);
  EXPECT_NE(not_jpeg.error().text().find("Not a JPEG file"), std::string::npos) << not_jpeg.error().text();
  put(dir.path() / "empty-header.jpg", truncated.substr(0, 2));
  EXPECT_FALSE(duplicates::compute_dhash_fingerprint(gate, (dir.path() / "empty-header.jpg").string(), nullptr));
  EXPECT_FALSE(duplicates::compute_dhash_fingerprint(gate, (dir.path() / "missing.jpg").string(), nullptr));

  operations::OperationControl control;
  control.cancelled().store(true);
  EXPECT_EQ(duplicates::compute_dhash_fingerprint(gate, (dir.path() / "grey.jpg").string(), &control).error().text(),
            "Analysis cancelled");
  EXPECT_EQ(duplicates::compute_phash_fingerprint(gate, (dir.path() / "grey.jpg").string(), &control).error().text(),
            "Analysis cancelled");
}

// The gradient hash of good JPEGs, pinned: the same values whichever JPEG
// decoder the fast path goes through (grey, RGB and CMYK files, the reduced
// scales 1/8, 2/8, 4/8 and 8/8, a picture narrower than one block row).
TEST(ImageFingerprints, GradientHashOfGoodJpegsIsPinned) {
  test::TempDir dir;
  media::DecodeGate gate;
  struct Case {
    std::string name;
    std::uint32_t width, height;
    int components;
    std::array<std::uint64_t, 8> hashes;
  };
  const std::vector<Case> cases{
      {"grey.jpg", 320, 240, 1,
       {0x33c8cccccccccc33, 0xe0e01f1fe0e01f1f, 0xcccccccccccc3333, 0x07f8f80707f8f807,
        0x33cccccccccccc33, 0x1fe0e01f1fe0e01f, 0xccccccccccc83333, 0xf8f80707f8f80707}},
      {"rgb.jpg", 800, 600, 3,
       {0x33cccccccccccc33, 0xc0e0e01f0fe0e01f, 0xcccccccccccc3333, 0xf8f80707f0f8d007,
        0x33cccccccccccc33, 0xe0e00f1fe0e0c01f, 0xcccccccccccc3333, 0xd0f8f00707f8f807}},
      {"cmyk.jpg", 90, 90, 4,
       {0x6666998989899966, 0xe0c01f1ee01c1f1c, 0x666e6e6e66999999, 0x07c7f88707f4f8c7,
        0x9999666e6e6e6699, 0x1f1ce01e1fc0e01c, 0x9989898999666666, 0xf8f40787f8c707c7}},
      {"half.jpg", 40, 30, 3,
       {0x3131cecececece31, 0x0de0e01f1fe0e01f, 0x8c8c8c8c8c637373, 0xf8f80707f8f80707,
        0x73638c8c8c8c8c73, 0xe0e01f1fe0e00d1f, 0xcecececece313131, 0x07f8f80707f8f807}},
      {"quarter.jpg", 24, 20, 3,
       {0x33cccccccccccc33, 0x1fe01f1f1fe0e01f, 0xcccccccccccc3333, 0xf8f8070703f80707,
        0x33cccccccccccc33, 0xe0e01f1f1fe01f1f, 0xcccccccccccc3333, 0x07f8030707f8f807}},
      {"wide.jpg", 4000, 16, 3,
       {0xcccccccccccccccc, 0x0000047e4200007e, 0xcccccccccccccccc, 0x247e0000407e1000,
        0xcccccccccccccccc, 0x0000427e0400007e, 0xcccccccccccccccc, 0x107e4000007e2400}},
      {"tall.jpg", 12, 700, 1,
       {0x3c0000000000003e, 0xc0e01f0f1f1f1f1f, 0x3e7e7e7e7e080000, 0x070707070770f0f0,
        0x00087e7e7e7e3e00, 0x1f1f1f0f1fe0c0c0, 0x0000000000003c7e, 0xf070070707070707}},
      {"tiny.jpg", 5, 3, 3,
       {0x1c1c1c1c1cc3e3e3, 0x700e0e0e70700e0e, 0x3818c7c7c7c7c7c7, 0x0e70700e0e0e7070,
        0xc7c7c7c7c7183838, 0x0e70700e0e0e7070, 0xe3c31c1c1c1c1c1c, 0x700e0e0e70700e0e}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir.path() / c.name, encode_jpeg(c.width, c.height, c.components, 1));
    const auto print = duplicates::compute_dhash_fingerprint(gate, (dir.path() / c.name).string(), nullptr);
    ASSERT_TRUE(print) << print.error().text();
    std::string listed;
    for (const auto h : print->hashes) listed += fmt::format("0x{:016x}, ", h);
    EXPECT_EQ(print->hashes, c.hashes) << listed;
  }
  // Cut short, the same file fails instead of hashing grey rows.
  const std::string whole = encode_jpeg(800, 600, 3, 1);
  put(dir.path() / "cut.jpg", whole.substr(0, whole.size() / 2));
  const auto cut = duplicates::compute_dhash_fingerprint(gate, (dir.path() / "cut.jpg").string(), nullptr);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "Premature end of JPEG file");
}

}  // namespace
}  // namespace tx::duplicates_test

namespace tx::duplicates_test {
namespace {

// Pictures the general decoder reads: what the extension chooses, and a
// picture of 32 x 32 hashed as it is.
TEST(ImageFingerprints, GeneralPath) {
  ASSERT_FALSE(shell_output("command -v convert-im6.q16").empty())
      << "ImageMagick is missing: scripts/setup installs imagemagick-6.q16";
  test::TempDir dir;
  media::DecodeGate gate;
  const auto p = [&](std::string_view name) { return (dir.path() / name).string(); };
  ASSERT_EQ(test::run_process("/bin/sh", {"-c", "cd '" + dir.path().string() +
                                                    "' && convert-im6.q16 -size 32x32 plasma:fractal -seed 4 "
                                                    "-colorspace gray -depth 8 small.png"}, "").exit_code, 0);
  const auto decoded = duplicates::decode_picture_file(gate, p("small.png"));
  ASSERT_TRUE(decoded) << decoded.error().text();
  const duplicates::LumaImage luma = duplicates::to_luma8(*decoded);
  const auto print = duplicates::compute_phash_fingerprint(gate, p("small.png"), nullptr);
  ASSERT_TRUE(print);
  EXPECT_EQ(print->hashes, duplicates::phash_hashes(duplicates::low_frequency_dct(luma)));
  EXPECT_EQ(print->aspect_ratio, 1.0);

  // JPEG bytes under a PNG name go to the general decoder and are read.
  put(dir.path() / "photo.png", encode_jpeg(120, 90, 3, 1));
  const auto named_png = duplicates::compute_dhash_fingerprint(gate, p("photo.png"), nullptr);
  ASSERT_TRUE(named_png) << named_png.error().text();
  EXPECT_DOUBLE_EQ(named_png->aspect_ratio, 4.0 / 3.0);

  // A broken JPEG: the gradient hash answers with the JPEG decoder's text,
  // the DCT hash with the general decoder's.
  put(dir.path() / "broken.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + bytes_of(200, 3));
  const auto by_jpeg = duplicates::compute_dhash_fingerprint(gate, p("broken.jpg"), nullptr);
  const auto by_general = duplicates::compute_phash_fingerprint(gate, p("broken.jpg"), nullptr);
  ASSERT_FALSE(by_jpeg);
  ASSERT_FALSE(by_general);
  EXPECT_NE(by_jpeg.error().text(), by_general.error().text());
}

}  // namespace
}  // namespace tx::duplicates_test
