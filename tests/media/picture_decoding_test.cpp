// The one picture decoder as the media layer uses it: bounds checked from
// the header before any pixel, damaged data as a failure in every caller
// (general reader, fingerprint decode, map preview), and the EXIF offset of
// JPEG XL containers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "media/geographic_reader.h"
#include "media/image_reader.h"
#include "media/modern_decode.h"
#include "media/modern_image.h"
#include "modern_fixtures.h"
#include "plugins/net/test_images.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "tiff_block_builder.h"

namespace tx::media {
namespace picture_decoding_test {
namespace stdfs = std::filesystem;
using test_net::put_chunk;
using test_net::put_u32;

// A PNG head of any colour type and depth whose data holds one blank row:
// its header reads, its pixels never decode.
std::string png_claiming(std::uint32_t width, std::uint32_t height, char depth, char colour_type) {
  std::string png = "\x89PNG\r\n\x1A\n";
  std::string header;
  put_u32(header, width);
  put_u32(header, height);
  header += std::string{depth, colour_type, 0, 0, 0};
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", std::string("\x78\x01\x01\x01\x00\xFE\xFF\x00\x00\x01\x00\x01", 12));
  put_chunk(png, "IEND", "");
  return png;
}

// A 64 x 64 grey PNG whose IDAT (with a correct CRC) is no zlib stream.
std::string png_with_broken_idat() {
  std::string png = test_net::png_signature_and_header(64, 64);
  put_chunk(png, "IDAT", "this is not a zlib stream at all");
  put_chunk(png, "IEND", "");
  return png;
}

Result<std::string> preview_of(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::stop_source session;
  GeographicReader reader(fd, session.get_token());
  auto preview = make_map_image_preview(reader);
  ::close(fd);
  return preview;
}

std::string text_of(const auto& result) { return result ? std::string("ok") : result.error().text(); }

class PictureDecoding : public ::testing::Test {
 protected:
  stdfs::path file(const std::string& name, std::string_view bytes) {
    const stdfs::path path = temp_.path() / name;
    test::write_file(path, bytes);
    return path;
  }
  test::TempDir temp_;
};

TEST_F(PictureDecoding, BoundsAreCheckedFromTheHeaderWithTheRealBandsAndSampleSize) {
  // The 16,384-pixel square of grey is a 268 MB decode: over the thumbnail
  // fallback's 128 MiB, within the general reader's 512 MiB, where its
  // missing rows then fail it as damaged.
  const auto square = file("square.png", png_claiming(16'384, 16'384, 8, 0));
  const DecodeLimits thumbnail{16'384, 16'384, 134'217'728};
  EXPECT_EQ(text_of(decode_image_file(square.string(), thumbnail)), "Image exceeds the 128 MiB decoding limit");
  const auto general = decode_image_file(square.string());
  ASSERT_FALSE(general);
  EXPECT_EQ(general.error().kind(), ErrorKind::Corrupt) << general.error().text();

  const struct {
    std::uint32_t width, height;
    char depth, colour_type;
    std::string error;
  } cases[] = {
      {16'385, 1, 8, 0, "Image exceeds the 16384 x 16384 pixel decoding limit"},
      // 8,192 x 4,096 of 16-bit RGBA is 256 MiB.
      {8'192, 4'096, 16, 6, "Image exceeds the 128 MiB decoding limit"},
      {8'192, 4'096, 8, 0, "Corrupt"},
  };
  for (const auto& c : cases) {
    const auto path = file("case.png", png_claiming(c.width, c.height, c.depth, c.colour_type));
    const auto decoded = decode_image_file(path.string(), thumbnail);
    ASSERT_FALSE(decoded) << c.width << "x" << c.height;
    if (c.error == "Corrupt") EXPECT_EQ(decoded.error().kind(), ErrorKind::Corrupt) << decoded.error().text();
    else EXPECT_EQ(decoded.error().text(), c.error);
  }
}

TEST_F(PictureDecoding, DamagedDataFailsEveryDecode) {
  const auto broken = file("broken.png", png_with_broken_idat());
  auto reader = open_image_reader(broken.string());
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->dimensions()->width, 64u) << "the header itself is sound";
  EXPECT_FALSE(decode_image_file(broken.string()));
  DecodeGate gate;
  EXPECT_FALSE(decode_any_image_file(gate, broken.string())) << "the fingerprints' decode";
  EXPECT_EQ(text_of(preview_of(broken)), "Cannot decode preview");

  // A JPEG cut in half: the preview's reduced decode fails instead of
  // filling the rest with grey.
  const auto whole = temp_.path() / "whole.jpg";
  modern_fixtures::run_tool("convert-im6.q16", {"-size", "640x480", "plasma:", "-quality", "95", whole.string()});
  const std::string bytes = modern_fixtures::read_bytes(whole);
  ASSERT_TRUE(preview_of(whole)) << "the whole JPEG previews";
  const auto cut = file("cut.jpg", bytes.substr(0, bytes.size() / 2));
  EXPECT_EQ(text_of(preview_of(cut)), "Cannot decode JPEG preview");
  EXPECT_FALSE(decode_image_file(cut.string()));
}

TEST_F(PictureDecoding, MapPreviewBoundsTheFullDecodeByWhatItHolds) {
  // 32,000,000 grey pixels are 32 MB held, well within 128 MiB.
  const auto grey = file("grey.png", test_net::grey_png(8'000, 4'000));
  const auto preview = preview_of(grey);
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_TRUE(preview->starts_with("data:image/jpeg;base64,"));
  // The same size in 16-bit RGBA would hold 256 MB: refused from the header.
  const auto deep = file("deep.png", png_claiming(8'000, 4'000, 16, 6));
  EXPECT_EQ(text_of(preview_of(deep)), "Cannot decode preview");
}

// Records what each decode announces and lets it in, or refuses it.
class RecordingAdmission final : public platform::DecodeAdmission {
 public:
  explicit RecordingAdmission(bool refuse) : refuse_(refuse) {}
  Result<void> admit(std::uint64_t decoding_bytes, const platform::PictureHeader& result) override {
    calls.push_back({decoding_bytes, result});
    if (refuse_) return fail_text(ErrorKind::Busy, "held back");
    return {};
  }
  std::vector<std::pair<std::uint64_t, platform::PictureHeader>> calls;

 private:
  bool refuse_;
};

TEST_F(PictureDecoding, ADecodeTellsItsAdmissionWhatItWillHoldBeforeAnyPixel) {
  const auto baseline = temp_.path() / "baseline.jpg";
  const auto progressive = temp_.path() / "progressive.jpg";
  modern_fixtures::run_tool("convert-im6.q16", {"-size", "640x480", "plasma:", "-quality", "90", baseline.string()});
  modern_fixtures::run_tool("convert-im6.q16",
                            {baseline.string(), "-interlace", "Plane", "-quality", "90", progressive.string()});
  std::uint64_t announced[2] = {};
  for (int i = 0; i < 2; ++i) {
    const auto& path = i == 0 ? baseline : progressive;
    RecordingAdmission admission(false);
    auto reader = open_image_reader(path.string());
    ASSERT_TRUE(reader);
    DecodeLimits limits;
    limits.admission = &admission;
    // Read from the file in pieces: 1/8 of each side still covers 80 x 60.
    const auto reduced = reader->decoder().decode_reduced(limits, 80, 60);
    ASSERT_TRUE(reduced) << path << ": " << reduced.error().text();
    EXPECT_EQ(reduced->width, 80u);
    EXPECT_EQ(reduced->height, 60u);
    ASSERT_EQ(admission.calls.size(), 1u) << path;
    EXPECT_EQ(admission.calls[0].second.allocation(), 80u * 60 * 3);
    announced[i] = admission.calls[0].first;
  }
  EXPECT_GE(announced[1], announced[0] + 640u * 480 * 2) << "a progressive file keeps every coefficient";

  // Cut short on disk, the pieces run out: damaged, never grey.
  for (const auto& [name, source] : {std::pair{"cut-baseline.jpg", baseline}, {"cut-progressive.jpg", progressive}}) {
    const std::string whole = modern_fixtures::read_bytes(source);
    auto reader = open_image_reader(file(name, whole.substr(0, whole.size() * 2 / 3)).string());
    ASSERT_TRUE(reader);
    const auto cut = reader->decoder().decode_reduced({}, 80, 60);
    ASSERT_FALSE(cut) << name;
    EXPECT_EQ(cut.error().kind(), ErrorKind::Corrupt) << name << ": " << cut.error().text();
  }

  // A refusal ends the decode with its own reason, after the limits.
  const auto grey = file("grey.png", test_net::grey_png(300, 200));
  const struct {
    stdfs::path path;
    bool reduced;
    std::uint64_t picture;
  } refused[] = {{baseline, true, 80 * 60 * 3}, {grey, false, 300 * 200}, {grey, true, 300 * 200}};
  for (const auto& c : refused) {
    RecordingAdmission admission(true);
    auto reader = open_image_reader(c.path.string());
    ASSERT_TRUE(reader);
    DecodeLimits limits;
    limits.admission = &admission;
    const auto decoded = c.reduced ? reader->decoder().decode_reduced(limits, 80, 60) : reader->decode(limits);
    EXPECT_EQ(text_of(decoded), "held back") << c.path;
    ASSERT_EQ(admission.calls.size(), 1u);
    EXPECT_EQ(admission.calls[0].second.allocation(), c.picture) << c.path;
  }
  RecordingAdmission unasked(true);
  DecodeLimits small{100, 100, 1 << 20, &unasked};
  EXPECT_EQ(text_of(decode_image_file(grey.string(), small)), "Image exceeds the 100 x 100 pixel decoding limit");
  EXPECT_TRUE(unasked.calls.empty());
}

// The fingerprints' JPEG decode: the scale at which one side first reaches
// the target, and a bound on what that reduced decode holds (a progressive
// file keeps every coefficient whatever the scale).
TEST_F(PictureDecoding, AJpegReachingASideIsBoundByWhatItHolds) {
  const auto baseline = temp_.path() / "baseline.jpg";
  const auto progressive = temp_.path() / "progressive.jpg";
  modern_fixtures::run_tool("convert-im6.q16", {"-size", "1600x1200", "plasma:", "-quality", "90", baseline.string()});
  modern_fixtures::run_tool("convert-im6.q16",
                            {baseline.string(), "-interlace", "Plane", "-quality", "90", progressive.string()});
  const struct {
    stdfs::path path;
    std::uint32_t side;
    std::string outcome;
    std::uint32_t width, height;
  } cases[] = {
      {baseline, 9, "ok", 200, 150},    // 1/8 already reaches 9
      {baseline, 300, "ok", 400, 300},  // 2/8: the width reaches 300
      {baseline, 5000, "Image exceeds the 4 MiB decoding limit", 0, 0},  // none reaches: 8/8, the whole picture
      {progressive, 9, "Image exceeds the 4 MiB decoding limit", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string() + " reaching " + std::to_string(c.side));
    auto reader = open_image_reader(c.path.string());
    ASSERT_TRUE(reader);
    platform::PictureHeader full;
    const auto decoded = reader->decoder().decode_jpeg_reaching({.max_allocation = 4 << 20}, c.side, full);
    ASSERT_EQ(text_of(decoded), c.outcome);
    EXPECT_EQ(full.width, 1600u);
    EXPECT_EQ(full.height, 1200u);
    if (!decoded) continue;
    EXPECT_EQ(decoded->width, c.width);
    EXPECT_EQ(decoded->height, c.height);
    EXPECT_EQ(decoded->bands, 3u);
  }
}

std::string jxl_container_with_exif(const std::string& codestream, const std::string& exif_payload) {
  std::string out("\0\0\0\x0CJXL \x0D\x0A\x87\x0A", 12);
  const auto box = [&](const char* type, const std::string& payload) {
    put_u32(out, static_cast<std::uint32_t>(8 + payload.size()));
    out += std::string(type, 4) + payload;
  };
  box("ftyp", std::string("jxl \0\0\0\0jxl ", 12));
  box("Exif", exif_payload);
  box("jxlc", codestream);
  return out;
}

TEST_F(PictureDecoding, JpegXlExifStartsAtTheOffsetItsBoxNames) {
  const std::string tiff =
      media_test::TiffBlockBuilder(false).build({media_test::ascii_entry(0x010F, "ModernCam")});
  const auto offset = [](std::uint32_t value) {
    std::string bytes;
    put_u32(bytes, value);
    return bytes;
  };
  const auto source = temp_.path() / "pixel.png";
  const auto coded = temp_.path() / "pixel.jxl";
  modern_fixtures::run_tool("convert-im6.q16", {"-size", "8x8", "xc:gray", source.string()});
  modern_fixtures::run_tool("cjxl", {source.string(), coded.string(), "-d", "0", "--container=0", "--quiet"});
  const std::string codestream = modern_fixtures::read_bytes(coded);

  const struct {
    std::string payload;
    std::optional<std::string> exif;
  } cases[] = {
      {offset(0) + tiff, tiff},
      {offset(3) + "zzz" + tiff, tiff},
      {offset(static_cast<std::uint32_t>(tiff.size())) + tiff, std::string()},
      {offset(static_cast<std::uint32_t>(tiff.size() + 1)) + tiff, std::nullopt},
      {offset(0xFFFF'FFFF) + tiff, std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string file_bytes = jxl_container_with_exif(codestream, c.payload);
    EXPECT_EQ(read_jxl_container_exif(file_bytes), c.exif) << c.payload.size();
    const auto path = file("case.jxl", file_bytes);
    const auto fields = read_modern_image_metadata(path.string());
    EXPECT_EQ(fields.contains("width"), true) << "the container decodes";
    const auto make = fields.find("camera_make");
    EXPECT_EQ(make != fields.end() ? std::optional<std::string>(make->second) : std::nullopt,
              c.exif && !c.exif->empty() ? std::optional<std::string>("ModernCam") : std::nullopt);
  }
}

}  // namespace picture_decoding_test
}  // namespace tx::media
