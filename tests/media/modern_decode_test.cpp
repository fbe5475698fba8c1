// The JPEG XL and AVIF pipeline on files made by the reference encoders, its
// limits and signatures, and the colour profile helpers.
#include "media/modern_decode.h"

#include <gtest/gtest.h>

#include "media/image_reader.h"
#include "modern_fixtures.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"

namespace tx::media {
namespace modern_decode_test {
using namespace modern_fixtures;

// Most tests here take one route: draw frames, write them as PNG, let a reference encoder turn
// that into AVIF or JPEG XL, then decode the bytes. Files are named after the `name` argument, so
// a repeated name within one test overwrites the earlier files.
class ModernDecode : public ::testing::Test {
 protected:
  // An AVIF of `frame`, made by avifenc with the extra options.
  std::string avif(const DecodedFrame& frame, std::vector<std::string> options, const std::string& name = "a") {
    const fs::path png = temp_.path() / (name + ".png"), out = temp_.path() / (name + ".avif");
    write_png(png, {frame});
    // The common options go in front and the two paths at the end, input before output, as avifenc
    // expects. The caller's options land between them.
    options.insert(options.begin(), {"-s", "10", "-j", "2"});
    options.push_back(png.string());
    options.push_back(out.string());
    run_tool("avifenc", options);
    return read_bytes(out);
  }
  // Several frames are written as an APNG, which cjxl turns into an animation. Here the paths come
  // first and the caller's options last, the reverse of avif().
  std::string jxl(const std::vector<DecodedFrame>& frames, std::vector<std::string> options, const std::string& name = "j") {
    const fs::path png = temp_.path() / (name + ".png"), out = temp_.path() / (name + ".jxl");
    write_png(png, frames);
    options.insert(options.begin(), {png.string(), out.string(), "-e", "1", "--quiet"});
    run_tool("cjxl", options);
    return read_bytes(out);
  }
  // What the general reader makes of the reference decoder's PNG.
  DecodedImage reference(const std::string& decoder, const std::string& bytes, const std::string& extension,
                         std::vector<std::string> options = {}) {
    // The names are fixed, so each call overwrites the last. That works because the PNG is decoded
    // into memory before returning.
    const fs::path in = temp_.path() / ("ref." + extension), out = temp_.path() / "ref.png";
    write_bytes(in, bytes);
    options.push_back(in.string());
    options.push_back(out.string());
    run_tool(decoder, options);
    return decode_image_file(out.string()).value();
  }
  // Their PNG drops an opaque alpha channel: the colour samples are compared.
  static void expect_close(const DecodedFrame& ours, const DecodedImage& theirs) {
    // These must stop the comparison, not just report: the loops index their picture with our
    // width and height, and a mismatch could run past its end.
    ASSERT_EQ(ours.width, theirs.width);
    ASSERT_EQ(ours.height, theirs.height);
    ASSERT_EQ(ours.bytes_per_sample, theirs.bytes_per_sample);
    ASSERT_GE(theirs.bands, 3u);
    unsigned worst = 0;
    for (std::uint32_t y = 0; y < ours.height; ++y) {
      for (std::uint32_t x = 0; x < ours.width; ++x) {
        for (int c = 0; c < 3; ++c) {
          // Their picture may have 3 or 4 bands, so its own band count sets the step, while
          // sample_at assumes 4 for ours. With width 40, 3 bands and one byte per sample, channel
          // 1 of pixel (2, 1) is at (42 * 3 + 1) = 127.
          const std::size_t at = ((std::size_t{y} * theirs.width + x) * theirs.bands + c) * theirs.bytes_per_sample;
          unsigned their = theirs.pixels[at];
          if (theirs.bytes_per_sample == 2) {
            std::uint16_t v;
            std::memcpy(&v, &theirs.pixels[at], 2);
            their = v;
          }
          const unsigned our = sample_at(ours, x, y, c);
          // Both values are unsigned, so the smaller is taken from the larger; the other way round
          // would wrap to a huge difference.
          worst = std::max(worst, our > their ? our - their : their - our);
        }
      }
    }
    // One code in the sample's own scale: 1 of 255 for 8 bits, 1 of 65,535 for 16.
    EXPECT_LE(worst, 1u);
  }

  test::TempDir temp_;
};

TEST_F(ModernDecode, SignaturesAndSourceLimits) {
  // The length is given because the bytes contain NULs, where a plain literal would end.
  const std::string png("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
  // The oversized source is all zeros and has no valid signature either, so its text shows that
  // the size is checked first. The CJXL case is the JPEG XL container signature without its
  // twelfth and last byte, and the lone FF is half of the bare codestream's FF 0A.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"", kSourceEmptyOrTooLarge},
      {std::string(kModernSourceLimit + 1, '\0'), kSourceEmptyOrTooLarge},
      {"\xFF", kInvalidModernSignature},
      {std::string("\0\0\0\x0CJXL \r\n\x87", 11), kInvalidModernSignature},
      {png, kInvalidModernSignature},
  };
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(test::result_text(decode_modern_image(bytes, true)), text) << bytes.size() << " bytes";
  // FF 0A is taken for JPEG XL; the decoder then runs out of input.
  EXPECT_EQ(test::result_text(decode_modern_image("\xFF\x0A", true)), kJxlTruncated);
}

TEST_F(ModernDecode, DimensionLimits) {
  // Two limits apply. 32,769 x 1 is tiny in area but fails on its side. 32,768 x 2,048 is
  // 67,108,864 pixels and passes, while 8,193 x 8,192 is 67,117,056 and fails although both sides
  // are short. A zero side is refused as well.
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>> cases = {
      {32'769, 1, false}, {32'768, 2'048, true}, {8'193, 8'192, false}, {0, 5, false}, {1, 1, true}, {1, 32'769, false},
  };
  for (const auto& [w, h, ok] : cases)
    EXPECT_EQ(check_decode_dimensions(w, h).has_value(), ok) << w << " x " << h;
  EXPECT_EQ(test::result_text(check_decode_dimensions(32'769, 1)), kDecodeLimit);
  EXPECT_EQ(test::result_text(check_avif_result(3)), "AVIF decoding failed (code 3)");
}

// Frames match what avifdec makes of the same file, within one code, in
// size and sample depth; the depth and code points follow the file.
TEST_F(ModernDecode, AvifDepthsAndCodePointsAgainstAvifdec) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::uint32_t bytes_per_sample;
    Cicp cicp;
  };
  // The third --cicp number is the matrix, which Cicp does not hold. The pq8 case expects two
  // bytes per sample from an 8-bit file: a PQ picture is widened whatever its stored depth.
  const std::vector<Case> cases = {
      {"srgb8", {"-d", "8", "--cicp", "1/13/6"}, 1, {1, 13}},
      {"srgb10", {"-d", "10", "--cicp", "1/13/6"}, 2, {1, 13}},
      {"pq8", {"-d", "8", "--cicp", "9/16/9"}, 2, {9, 16}},
      {"hlg10", {"-d", "10", "--cicp", "9/18/9"}, 2, {9, 18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = avif(gradient(40, 30), c.options, c.name);
    const auto image = decode_modern_image(bytes, false);
    ASSERT_TRUE(image) << image.error().text();
    ASSERT_EQ(image->frames.size(), 1u);
    EXPECT_EQ(image->frames[0].bytes_per_sample, c.bytes_per_sample);
    EXPECT_EQ(image->cicp, c.cicp);
    EXPECT_EQ(cicp_of_icc_profile(image->icc_profile), c.cicp) << "the profile made for the code points";
    EXPECT_EQ(image->loop_count, 0u);
    // avifdec is told to write the depth we expect, since expect_close requires equal sample sizes
    // before it compares values.
    expect_close(image->frames[0], reference("avifdec", bytes, "avif", {"-c", "aom", "-d", c.bytes_per_sample == 2 ? "16" : "8"}));
  }
}

// irot, imir and clap on a lossless AVIF: the corner each one brings to the
// top left (avifdec writes the stored picture and is no oracle here).
TEST_F(ModernDecode, AvifGeometry) {
  // Unequal sides make a quarter turn visible in the size. The corners differ in colour too: (0,
  // 0) is 0, 0, 0, then (399, 0) is 255, 0, 143 and (0, 299) is 0, 255, 43.
  const DecodedFrame source = gradient(400, 300);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::uint32_t width, height, from_x, from_y;
  };
  // from_x and from_y name the source pixel that must end up at (0, 0). A counter-clockwise turn
  // brings the top right corner there, hence 399, 0; the crop, given as x, y, width, height,
  // brings its own origin, 100, 50.
  const std::vector<Case> cases = {
      {"irot1 turns counter-clockwise", {"--irot", "1"}, 300, 400, 399, 0},
      {"irot3 turns clockwise", {"--irot", "3"}, 300, 400, 0, 299},
      {"imir0 mirrors top and bottom", {"--imir", "0"}, 400, 300, 0, 299},
      {"imir1 mirrors left and right", {"--imir", "1"}, 400, 300, 399, 0},
      {"clap crops", {"--crop", "100,50,200,100"}, 200, 100, 100, 50},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = c.options;
    options.push_back("-l");
    const std::string bytes = avif(source, options, "g" + std::to_string(index++));
    const auto image = decode_modern_image(bytes, true);
    ASSERT_TRUE(image) << image.error().text();
    const DecodedFrame& frame = image->frames[0];
    EXPECT_EQ(frame.width, c.width);
    EXPECT_EQ(frame.height, c.height);
    for (int channel = 0; channel < 3; ++channel)
      EXPECT_NEAR(sample_at(frame, 0, 0, channel), sample_at(source, c.from_x, c.from_y, channel), 1) << channel;
  }
}

TEST_F(ModernDecode, AvifSequenceFramesAndDurations) {
  const fs::path a = temp_.path() / "f1.png", b = temp_.path() / "f2.png", out = temp_.path() / "seq.avif";
  write_png(a, {gradient(16, 16, 1, 0)});
  write_png(b, {gradient(16, 16, 1, 1)});
  // Durations count in ticks of the timescale, and each --duration applies to the input after it.
  // At 100 ticks a second, 4 ticks are 40 ms and 9 are 90 ms.
  run_tool("avifenc", {"-s", "10", "--timescale", "100", "--duration", "4", a.string(), "--duration", "9", b.string(),
                       out.string()});
  const std::string bytes = read_bytes(out);
  const auto all = decode_modern_image(bytes, false);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->frames.size(), 2u);
  EXPECT_DOUBLE_EQ(all->frames[0].duration_ms, 40.0);
  EXPECT_DOUBLE_EQ(all->frames[1].duration_ms, 90.0);
  EXPECT_EQ(all->loop_count, 0u);
  // With the flag set, the same sequence yields a single frame.
  EXPECT_EQ(decode_modern_image(bytes, true).value().frames.size(), 1u);
}

TEST_F(ModernDecode, JpegXlLosslessDepthsAndTruncation) {
  for (std::uint32_t bytes_per_sample : {1u, 2u}) {
    SCOPED_TRACE(bytes_per_sample);
    const DecodedFrame source = gradient(33, 21, bytes_per_sample);
    const std::string bytes = jxl({source}, {"-d", "0"}, "l" + std::to_string(bytes_per_sample));
    const auto image = decode_modern_image(bytes, false);
    ASSERT_TRUE(image) << image.error().text();
    ASSERT_EQ(image->frames.size(), 1u);
    EXPECT_EQ(image->frames[0].bytes_per_sample, bytes_per_sample);
    // Distance 0 is lossless, so every byte must match, alpha included, with no tolerance.
    EXPECT_EQ(image->frames[0].pixels, source.pixels);
    EXPECT_FALSE(image->icc_profile.empty());
    EXPECT_EQ(image->cicp, (Cicp{1, 13}));
    // The first half still carries the signature, so the failure comes from the decoder running
    // dry and not from the signature check.
    EXPECT_EQ(test::result_text(decode_modern_image(bytes.substr(0, bytes.size() / 2), false)), kJxlTruncated);
  }
}

TEST_F(ModernDecode, JpegXlAnimationFramesAndDelays) {
  // The seeds give each frame different pixels, so a swapped or repeated frame would fail the
  // comparison below.
  std::vector<DecodedFrame> frames = {gradient(20, 10, 1, 0), gradient(20, 10, 1, 1), gradient(20, 10, 1, 2)};
  frames[0].duration_ms = 40;
  frames[1].duration_ms = 100;
  frames[2].duration_ms = 250;
  // The APNG is built here and not through jxl(), which has no way to pass a loop count.
  DecodedModernImage source = image_of(frames);
  source.loop_count = 3;
  const fs::path apng = temp_.path() / "anim.png", out = temp_.path() / "anim.jxl";
  write_bytes(apng, encode_decoded_png_bytes(source).value());
  run_tool("cjxl", {apng.string(), out.string(), "-d", "0", "-e", "1", "--quiet"});
  const std::string bytes = read_bytes(out);
  const auto image = decode_modern_image(bytes, false);
  ASSERT_TRUE(image) << image.error().text();
  ASSERT_EQ(image->frames.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(image->frames[i].duration_ms, frames[i].duration_ms, 0.5);
    EXPECT_EQ(image->frames[i].pixels, frames[i].pixels) << "frame " << i;
  }
  EXPECT_EQ(decode_modern_image(bytes, true).value().frames.size(), 1u);
}

TEST_F(ModernDecode, JpegXlAnimationOf501FramesIsRefused) {
  std::vector<DecodedFrame> frames(501, gradient(1, 1));
  // The value wraps at 256, so frame 300 gets 44, but neighbouring frames still always differ.
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i].pixels[0] = static_cast<std::uint8_t>(i);
  const std::string bytes = jxl(frames, {"-d", "0"}, "long");
  EXPECT_EQ(test::result_text(decode_modern_image(bytes, false)), kAnimationLimit);
  // The frame limit binds only a full decode: asking for one frame of the same file succeeds.
  EXPECT_EQ(decode_modern_image(bytes, true).value().frames.size(), 1u);
}

TEST(LinearToPq, CodesAgainstTheTransferCurve) {
  // Two RGBA pixels, so indexes 3 and 7 are alpha. The second argument is the brightness of 1.0 in
  // nits: 10.0 becomes 10,000 nits, the top of the PQ curve, and 0.1 becomes 100 nits, about code
  // 33,298. Negative light is clamped to 0.
  const std::vector<float> samples = {10.0f, 0.0f, -1.0f, 2.0f, 0.1f, 1.0f, 0.203f, 0.5f};
  const auto coded = encode_linear_to_pq(samples, 1000.0f);
  EXPECT_EQ(coded[0], 65535);  // 10,000 nits and beyond
  EXPECT_EQ(coded[1], 0);
  EXPECT_EQ(coded[2], 0);
  EXPECT_EQ(coded[3], 65535);  // alpha: clamped, not coded
  EXPECT_NEAR(coded[4], 0.5081 * 65535, 40);  // 100 nits
  EXPECT_EQ(coded[7], 32768);  // alpha 0.5, halves away from zero
}

// ICC profiles store integers with the high byte first: 300 becomes 00 00 01 2C.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// A profile of 128 header bytes, then the tag table and the tag data.
std::string profile_with(const std::vector<std::pair<std::string, std::string>>& tags, std::uint32_t count_override = 0) {
  std::string table, data;
  // The data begins after the 128-byte header, the 4-byte count and 12 bytes per table entry, so
  // at 156 for two tags.
  const std::uint32_t data_start = 132 + static_cast<std::uint32_t>(tags.size()) * 12;
  for (const auto& [signature, bytes] : tags) {
    // The offset is taken before the tag's bytes are appended, so it points at their start. After
    // "abcd" at 156, the next tag's data is at 160.
    table += signature + be32(data_start + static_cast<std::uint32_t>(data.size())) + be32(static_cast<std::uint32_t>(bytes.size()));
    data += bytes;
  }
  // An override of 0 means the true count; any other value lets the count disagree with the table.
  return std::string(128, '\0') + be32(count_override ? count_override : static_cast<std::uint32_t>(tags.size())) + table + data;
}

TEST(IccCicpTag, TagTables) {
  // After the type and four zero bytes come primaries 9, transfer 16, the matrix and the
  // full-range flag. The explicit length keeps the zeros.
  const std::string pq("cicp\0\0\0\0\x09\x10\x00\x01", 12);
  const std::string limited_range("cicp\0\0\0\0\x09\x10\x00\x00", 12);
  const std::string wrong_data("desc\0\0\0\0\x09\x10\x00\x01", 12);
  // An unsuitable tag is passed over and the search goes on, but one that is too short ends it,
  // even with a good tag behind it. That short literal has no explicit length, so it stops at its
  // first NUL and holds just 4 bytes. A count of 9 would need a table reaching to byte 240 in a
  // profile of 156, and 131 bytes is one less than header and count take.
  const std::vector<std::tuple<const char*, std::string, std::optional<Cicp>>> cases = {
      {"pq tag", profile_with({{"desc", "abcd"}, {"cicp", pq}}), Cicp{9, 16}},
      {"limited range, then a good one", profile_with({{"cicp", limited_range}, {"cicp", pq}}), Cicp{9, 16}},
      {"data not cicp, then a good one", profile_with({{"cicp", wrong_data}, {"cicp", pq}}), Cicp{9, 16}},
      {"short tag data stops", profile_with({{"cicp", "cicp\0\0\0\0"}, {"cicp", pq}}), std::nullopt},
      {"no tags", profile_with({}), std::nullopt},
      {"table beyond the end", profile_with({{"cicp", pq}}, 9), std::nullopt},
      {"too short", std::string(131, '\0'), std::nullopt},
  };
  for (const auto& [name, profile, expected] : cases) EXPECT_EQ(cicp_of_icc_profile(profile), expected) << name;
}

TEST(IccForCicp, RefusalsAndRoundTrip) {
  EXPECT_EQ(test::result_text(icc_profile_for_cicp(6, 13)), "Unsupported AVIF color primaries");
  // Both values are unsupported here and the primaries are named, so they are checked before the
  // transfer function.
  EXPECT_EQ(test::result_text(icc_profile_for_cicp(6, 99)), "Unsupported AVIF color primaries");
  EXPECT_EQ(test::result_text(icc_profile_for_cicp(1, 4)), "Unsupported AVIF transfer function");
  // The tag read back is not always the pair passed in. Unspecified 2/2 falls back to sRGB, 1/13,
  // and transfer 6 comes back as 1, which has the same curve.
  const std::vector<std::tuple<std::uint16_t, std::uint16_t, Cicp>> cases = {
      {1, 13, {1, 13}}, {2, 2, {1, 13}}, {9, 16, {9, 16}}, {9, 18, {9, 18}}, {12, 8, {12, 8}}, {1, 6, {1, 1}},
  };
  for (const auto& [primaries, transfer, tag] : cases) {
    const auto profile = icc_profile_for_cicp(primaries, transfer);
    ASSERT_TRUE(profile) << profile.error().text();
    // Every ICC profile carries this signature at byte 36 of its header.
    EXPECT_EQ(profile->substr(36, 4), "acsp");
    EXPECT_EQ(cicp_of_icc_profile(*profile), tag) << primaries << "/" << transfer;
  }
}

}  // namespace modern_decode_test
}  // namespace tx::media
