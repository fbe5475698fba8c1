// The viewer's decoded-image cache: keys, hits, transforms, the refusals
// before any work, pruning, and the thumbnail and probe paths of modern
// pictures.
#include "media/decoded_image_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <future>

#include "media/modern_image.h"
#include "modern_fixtures.h"
#include "test_support/environment_override.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::media {
namespace decoded_image_cache_test {
using namespace modern_fixtures;

class DecodedImageCache : public ::testing::Test {
 protected:
  fs::path folder() const { return temp_.path() / "cache" / "tarvex" / std::string(kDecodedImageFolderName); }
  // A lossless JPEG XL of `frames` (an animation for several).
  fs::path jxl(const std::string& name, std::vector<DecodedFrame> frames) {
    const fs::path png = temp_.path() / (name + ".png"), out = temp_.path() / (name + ".jxl");
    write_png(png, std::move(frames));
    run_tool("cjxl", {png.string(), out.string(), "-d", "0", "-e", "1", "--quiet"});
    return out;
  }
  DecodedImage read_png(const fs::path& path) { return decode_image_file(path.string()).value(); }

  test::TempDir temp_;
  test::EnvironmentOverride cache_home_{"XDG_CACHE_HOME", (temp_.path() / "cache").string()};
  DecodeGate gate_;
};

TEST_F(DecodedImageCache, RefusalsBeforeAnyWork) {
  const std::string missing = (temp_.path() / "missing.jxl").string();
  EXPECT_EQ(test::result_text(decode_image_to_cache(gate_, missing, std::nullopt, ImageTransform{45, false, false})),
            kRotationNotQuarterTurn);
  EXPECT_EQ(test::result_text(decode_image_to_cache(gate_, missing, std::string(), std::nullopt)), kSourceEmptyOrTooLarge);
  EXPECT_FALSE(fs::exists(folder()));

  const fs::path old = temp_.path() / "old.jxl";
  write_bytes(old, "\xFF\x0A");
  const struct timeval times[2] = {{-315'619'200, 0}, {-315'619'200, 0}};  // 1960
  ASSERT_EQ(::utimes(old.c_str(), times), 0);
  EXPECT_EQ(test::result_text(decode_image_to_cache(gate_, old.string(), std::nullopt, std::nullopt)),
            "second time provided was later than self");

  const fs::path jpeg = temp_.path() / "photo.jpg";
  write_bytes(jpeg, std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11));
  EXPECT_EQ(test::result_text(decode_image_to_cache(gate_, jpeg.string(), std::nullopt, std::nullopt)),
            kInvalidModernSignature);
}

TEST_F(DecodedImageCache, LinkedCacheFolderIsRefused) {
  fs::create_directories(temp_.path() / "cache" / "tarvex");
  ::chmod((temp_.path() / "cache" / "tarvex").c_str(), 0700);
  fs::create_directories(temp_.path() / "elsewhere");
  fs::create_directory_symlink(temp_.path() / "elsewhere", folder());
  const fs::path source = jxl("a", {gradient(4, 4)});
  EXPECT_EQ(test::result_text(decode_image_to_cache(gate_, source.string(), std::nullopt, std::nullopt)),
            kDecodedCacheLinked);
}

// Keys follow the transform's text, the file's time and the content; a hit
// answers without the gate; transforms turn an animation into a still.
TEST_F(DecodedImageCache, KeysHitsAndTransforms) {
  std::vector<DecodedFrame> frames = {gradient(6, 4, 1, 0), gradient(6, 4, 1, 1)};
  frames[0].duration_ms = frames[1].duration_ms = 50;
  const fs::path source = jxl("anim", frames);
  const std::string path = source.string();

  const auto animated = decode_image_to_cache(gate_, path, std::nullopt, std::nullopt);
  ASSERT_TRUE(animated) << animated.error().text();
  EXPECT_EQ(animated->parent_path(), folder());
  EXPECT_TRUE(std::ranges::count(chunk_types(read_bytes(*animated)), "fcTL") == 2);
  const auto still = decode_image_to_cache(gate_, path, std::nullopt, ImageTransform{0, false, false}).value();
  EXPECT_NE(still, *animated);
  EXPECT_EQ(std::ranges::count(chunk_types(read_bytes(still)), "fcTL"), 0);

  const auto quarter = decode_image_to_cache(gate_, path, std::nullopt, ImageTransform{90, false, true}).value();
  const auto again = decode_image_to_cache(gate_, path, std::nullopt, ImageTransform{450, false, true}).value();
  EXPECT_NE(quarter, again) << "450 and 90 have different texts";
  const DecodedImage turned = read_png(quarter);
  EXPECT_EQ(turned.width, 4u);
  EXPECT_EQ(turned.height, 6u);
  EXPECT_EQ(turned.pixels, read_png(again).pixels);
  // Mirrored top to bottom, then turned clockwise: the source's top left
  // ends at the top left.
  EXPECT_EQ(turned.pixels[0], frames[0].pixels[0]);

  // A hit answers while a decode holds the gate.
  gate_.enter();
  auto hit = std::async(std::launch::async, [&] { return decode_image_to_cache(gate_, path, std::nullopt, std::nullopt); });
  EXPECT_EQ(test::get_within(hit, "a cache hit").value(), *animated);
  gate_.leave();

  // Content in place of the file gets its own key; a touched file a new one.
  const auto from_content = decode_image_to_cache(gate_, path, read_bytes(source), std::nullopt).value();
  EXPECT_NE(from_content, *animated);
  // An empty entry (left by a crash) is no hit.
  write_bytes(still, "");
  EXPECT_EQ(decode_image_to_cache(gate_, path, std::nullopt, ImageTransform{0, false, false}).value(), still);
  EXPECT_GT(fs::file_size(still), 0u);
  const struct timeval times[2] = {{1'000'000'000, 5}, {1'000'000'000, 5}};
  ASSERT_EQ(::utimes(source.c_str(), times), 0);
  EXPECT_NE(decode_image_to_cache(gate_, path, std::nullopt, std::nullopt).value(), *animated);
  EXPECT_EQ(std::ranges::count_if(fs::directory_iterator(folder()),
                                  [](const auto& e) { return e.path().extension() == ".tmp"; }),
            0);
}

TEST_F(DecodedImageCache, PruningKeepsThirtyTwoAndTheNewOne) {
  fs::create_directories(folder());
  for (int i = 0; i < 33; ++i) {
    const fs::path entry = folder() / fmt::format("{:02}.png", i);
    write_bytes(entry, "x");
    const struct timeval times[2] = {{1'000'000 + i, 0}, {1'000'000 + i, 0}};
    ::utimes(entry.c_str(), times);
  }
  write_bytes(folder() / "7.tmp", "x");
  // The file just written is the oldest of all: the next oldest goes.
  prune_decoded_image_cache(folder(), folder() / "00.png");
  EXPECT_TRUE(fs::exists(folder() / "00.png"));
  EXPECT_FALSE(fs::exists(folder() / "01.png"));
  EXPECT_TRUE(fs::exists(folder() / "02.png"));
  EXPECT_TRUE(fs::exists(folder() / "7.tmp"));
}

TEST(ModernThumbnail, FitIntoTheBox) {
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>>
      cases = {
          {4000, 3000, 256, 256, 256, 192}, {100, 50, 400, 400, 400, 200}, {400, 300, 32, 2048, 32, 24},
          {1, 1000, 64, 64, 1, 64},
      };
  for (const auto& [w, h, bw, bh, ew, eh] : cases) {
    const DecodedFrame fitted = fit_frame_into(gradient(w, h), bw, bh);
    EXPECT_EQ(fitted.width, ew) << w << "x" << h;
    EXPECT_EQ(fitted.height, eh) << w << "x" << h;
  }
  // Averaging: a 2 x 1 picture of 0 and 255 halves to 128.
  DecodedFrame pair = gradient(2, 1);
  const DecodedFrame half = fit_frame_into(pair, 1, 1);
  EXPECT_EQ(half.pixels[0], 128);
}

TEST_F(DecodedImageCache, ThumbnailAndProbeOfModernFiles) {
  const fs::path png = temp_.path() / "wide.png", rotated = temp_.path() / "wide.avif";
  write_png(png, {gradient(400, 300)});
  run_tool("avifenc", {"-s", "10", "--irot", "3", png.string(), rotated.string()});
  const auto probe = probe_modern_image(rotated.string(), false);
  ASSERT_TRUE(probe) << probe.error().text();
  EXPECT_EQ(probe->width, 300u);
  EXPECT_EQ(probe->height, 400u);
  EXPECT_EQ(read_image_dimensions(rotated.string()).value().width, 300u);

  // 0 x 5,000 asks for the box 32 x 2,048.
  const auto thumbnail = render_modern_image_thumbnail(gate_, rotated.string(), 0, 5000);
  ASSERT_TRUE(thumbnail) << thumbnail.error().text();
  write_bytes(temp_.path() / "thumb.png", *thumbnail);
  const auto measured = test::run_process(tool("identify"), {"-format", "%wx%h", (temp_.path() / "thumb.png").string()}, "");
  EXPECT_EQ(measured.out, "32x43");

  // A PNG named .avif: libavif's code for the probe, the signature for a decode.
  fs::copy_file(png, temp_.path() / "fake.avif");
  EXPECT_TRUE(test::result_text(probe_modern_image((temp_.path() / "fake.avif").string(), false))
                  .starts_with("AVIF decoding failed (code "));
  EXPECT_EQ(test::result_text(decode_any_image_file(gate_, (temp_.path() / "fake.avif").string())),
            kInvalidModernSignature);
}

}  // namespace decoded_image_cache_test
}  // namespace tx::media
