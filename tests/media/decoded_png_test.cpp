// PNG and animated PNG output: chunk order and fields, sample byte order,
// delays, and what pngcheck makes of the streams.
#include "media/decoded_png.h"

#include <gtest/gtest.h>

#include "modern_fixtures.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"

namespace tx::media {
namespace decoded_png_test {
using namespace modern_fixtures;

// Encodes small made-up frames to PNG, checks the stream chunk by chunk, and hands some results to
// the pngcheck tool or back to the decoder. data_of picks the nth chunk of a type, counting from
// 0; nth goes down just for chunks of that type, because && stops before it on the others. Further
// tests cover the step from milliseconds to a PNG delay, the refusals, and writing through a
// temporary name to a final path.
std::string data_of(const std::string& png, const std::string& type, std::size_t nth = 0) {
  for (const auto& chunk : png_chunks(png))
    if (chunk.type == type && nth-- == 0) return chunk.data;
  // A missing chunk shows up as a failed comparison with this text. It has six characters, so a
  // substr(20, 4) on it throws instead of comparing.
  return "<none>";
}

std::string pngcheck(const fs::path& path) {
  // -v makes pngcheck list the chunks by name, which the animation test searches for. A non-zero
  // exit is recorded without ending the calling test.
  const auto result = test::run_process(tool("pngcheck"), {"-v", path.string()}, "");
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  return result.out;
}

TEST(DecodedPng, PlainStillPicture) {
  test::TempDir temp;
  DecodedFrame frame = gradient(3, 2, 2);
  const std::uint16_t first = 0x1234;
  // memcpy stores the sample in the machine's own byte order: on a little-endian machine the
  // buffer starts 34 12, while the PNG has to hold 12 34.
  std::memcpy(frame.pixels.data(), &first, 2);
  const std::string png = encode_decoded_png_bytes(image_of({frame})).value();
  EXPECT_EQ(chunk_types(png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  // Width 3, height 2, bit depth 16, colour type 6 (RGB with alpha), then three zero method bytes.
  // The length 13 is passed because a plain literal would end at its first NUL.
  EXPECT_EQ(data_of(png, "IHDR"), std::string("\0\0\0\x03\0\0\0\x02\x10\x06\0\0\0", 13));
  // The 16-bit samples are written big-endian, and the pixels come back.
  write_bytes(temp.path() / "still.png", png);
  pngcheck(temp.path() / "still.png");
  const auto back = decode_image_file((temp.path() / "still.png").string()).value();
  std::uint16_t read_first;
  std::memcpy(&read_first, back.pixels.data(), 2);
  EXPECT_EQ(read_first, 0x1234);
  EXPECT_EQ(back.pixels, frame.pixels);
}

TEST(DecodedPng, AnimationWithColourChunksInOrder) {
  test::TempDir temp;
  std::vector<DecodedFrame> frames = {gradient(4, 4, 1, 0), gradient(4, 4, 1, 1), gradient(4, 4, 1, 2)};
  frames[0].duration_ms = 40;
  frames[1].duration_ms = 100'000;
  frames[2].duration_ms = 0;
  DecodedModernImage image = image_of(frames);
  image.icc_profile = icc_profile_for_cicp(9, 16).value();
  image.cicp = Cicp{9, 16};
  image.content_light_level = ContentLightLevel{10'000'000, 4'000'000};
  image.loop_count = 3;
  const std::string png = encode_decoded_png_bytes(image).value();
  // The first frame stays in IDAT behind its own fcTL, so a viewer without animation support still
  // shows it; later frames go into fdAT.
  EXPECT_EQ(chunk_types(png), (std::vector<std::string>{"IHDR", "iCCP", "acTL", "cICP", "cLLI", "fcTL", "IDAT", "fcTL",
                                                        "fdAT", "fcTL", "fdAT", "IEND"}));
  EXPECT_EQ(data_of(png, "acTL"), std::string("\0\0\0\x03\0\0\0\x03", 8));
  // The first two bytes are the 9 and 16 of Cicp; the encoder adds 0 for RGB samples and 1 for
  // full range.
  EXPECT_EQ(data_of(png, "cICP"), std::string("\x09\x10\x00\x01", 4));
  // Two big-endian 32-bit values: 10,000,000 is 0x00989680 and 4,000,000 is 0x003D0900.
  EXPECT_EQ(data_of(png, "cLLI"), std::string("\x00\x98\x96\x80\x00\x3D\x09\x00", 8));
  EXPECT_TRUE(data_of(png, "iCCP").starts_with(std::string("_\0\0", 3)));
  // Delays: 40/1000, 100/1 and 1/1000; sequence numbers 0, 1 (fdAT 2), 3...
  EXPECT_EQ(data_of(png, "fcTL", 0).substr(20, 4), std::string("\0\x28\x03\xE8", 4));
  EXPECT_EQ(data_of(png, "fcTL", 1).substr(20, 4), std::string("\0\x64\0\x01", 4));
  EXPECT_EQ(data_of(png, "fcTL", 2).substr(20, 4), std::string("\0\x01\x03\xE8", 4));
  // fcTL and fdAT share one counter and IDAT has no number, so the second fcTL gets 1 and the fdAT
  // after it 2.
  EXPECT_EQ(data_of(png, "fcTL", 1).substr(0, 4), std::string("\0\0\0\x01", 4));
  EXPECT_EQ(data_of(png, "fdAT", 0).substr(0, 4), std::string("\0\0\0\x02", 4));
  EXPECT_EQ(data_of(png, "fcTL", 0).substr(24, 2), std::string("\0\0", 2));  // dispose none, blend source

  // This pngcheck predates cICP and cLLI and stops at them: it checks the
  // same animation without the two.
  image.cicp.reset();
  image.content_light_level.reset();
  write_bytes(temp.path() / "anim.png", encode_decoded_png_bytes(image).value());
  const std::string report = pngcheck(temp.path() / "anim.png");
  for (const char* chunk : {"iCCP", "acTL", "fcTL", "fdAT"})
    EXPECT_NE(report.find(chunk), std::string::npos) << chunk << " in " << report;
}

TEST(DecodedPng, DelaysAndRefusals) {
  // Numerator and denominator are 16-bit. Up to 65,535 ms the delay stays in thousandths; beyond
  // that it becomes whole seconds, so 65,536 ms rounds to 66/1 and 1e12 ms is capped at 65,535/1.
  // Zero and 0.4 ms come out as 1/1000, not as a zero delay.
  const std::vector<std::pair<double, PngDelay>> delays = {
      {40, {40, 1000}}, {100'000, {100, 1}}, {0, {1, 1000}}, {65'535, {65'535, 1000}}, {65'536, {66, 1}},
      {1e12, {65'535, 1}}, {0.4, {1, 1000}},
  };
  for (const auto& [ms, delay] : delays) EXPECT_EQ(png_frame_delay(ms), delay) << ms;

  std::vector<DecodedFrame> frames = {gradient(4, 4), gradient(3, 4)};
  EXPECT_EQ(test::result_text(encode_decoded_png_bytes(image_of(frames))), kInconsistentFrames);
  EXPECT_EQ(test::result_text(encode_decoded_png_bytes(image_of({}))), kImageHasNoFrames);
}

TEST(DecodedPng, WriteGoesThroughANewTemporary) {
  test::TempDir temp;
  const fs::path tmp = temp.path() / "1.tmp", final_path = temp.path() / "k.png";
  write_bytes(final_path, "old");
  EXPECT_EQ(write_decoded_png(tmp, image_of({gradient(2, 2)}), final_path).value(), final_path);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(read_bytes(final_path).starts_with("\x89PNG"));
  // A temporary name already taken is never written over.
  write_bytes(tmp, "someone else's");
  // The write fails with EEXIST instead of truncating the file, so a caller has to supply a name
  // not yet in use.
  EXPECT_EQ(write_decoded_png(tmp, image_of({gradient(2, 2)}), final_path).error().os_code(), EEXIST);
  EXPECT_EQ(read_bytes(tmp), "someone else's");
  // With the name free again, the next call can fail just for its lack of frames.
  fs::remove(tmp);
  EXPECT_EQ(test::result_text(write_decoded_png(tmp, image_of({}), final_path)), kImageHasNoFrames);
}

}  // namespace decoded_png_test
}  // namespace tx::media
