// Finding a photo's EXIF block through the container headers, each refusal
// of the walks, and the preview's size rules.
#include "media/geographic_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "tiff_block_builder.h"

namespace tx::media {
namespace geographic_reader_test {

using media_test::ascii_entry;
using media_test::rationals_entry;

// Wraps one small EXIF block in hand-made JPEG, PNG and WebP headers and checks that the walk
// through each container finds it or refuses with the right text. The block holds 10 degrees 30
// minutes north and 20 degrees west, hence the "10.5 -20" in the tables. The helpers below add the
// length fields, and position_in writes the bytes to a real file and reads it through a
// descriptor. Separate tests cover a cancelled session and the resampling for previews.
std::string exif_block() {
  return media_test::TiffBlockBuilder(false).build(
      {}, {},
      {ascii_entry(1, "N"), rationals_entry(2, {{10, 1}, {30, 1}, {0, 1}}), ascii_entry(3, "W"),
       rationals_entry(4, {{20, 1}, {0, 1}, {0, 1}})});
}
// The length keeps the two NULs that belong to the identifier.
const std::string kIdentifier("Exif\0\0", 6);

// Keeps the low 16 bits, high byte first; be32 is made of two of these. WebP sizes are
// little-endian and need le32.
std::string be16(std::size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string be32(std::size_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
std::string le32(std::size_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>(v >> 24)};
}
// The length field counts its own two bytes but not the marker, so a one-byte payload is stored as
// 3. It has 16 bits, so a payload may have at most 65,533 bytes.
std::string jpeg_segment(unsigned char marker, const std::string& payload) {
  return std::string("\xFF") + static_cast<char>(marker) + be16(payload.size() + 2) + payload;
}
// The length covers the data alone. The last four bytes fill the checksum's place without being
// one, so these tests hold just as long as the walk does not verify it.
std::string png_chunk(std::string_view type, const std::string& data) {
  return be32(data.size()) + std::string(type) + data + "CRC!";
}
// An odd-sized chunk gets a zero byte that its size field does not count. "abc" is stored as size
// 3 and takes 4 bytes, and a walk that misses this starts the next chunk one byte early.
std::string webp_chunk(std::string_view type, const std::string& data) {
  return std::string(type) + le32(data.size()) + data + (data.size() % 2 ? std::string(1, '\0') : "");
}
const std::string kSoi("\xFF\xD8", 2);
const std::string kPngSignature("\x89PNG\r\n\x1A\n", 8);

std::string position_in(const std::string& bytes, std::string_view extension) {
  test::TempDir dir;
  // The file name has no extension, so the walk depends on the extension argument alone.
  const auto path = dir.path() / "image";
  test::write_file(path, bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::stop_source session;
  GeographicReader reader(fd, session.get_token());
  auto found = read_embedded_exif_position(reader, extension);
  ::close(fd);
  if (!found) return "err " + found.error().text();
  if (!*found) return "none";
  return fmt::format("{} {}", (*found)->latitude, (*found)->longitude);
}

TEST(EmbeddedExif, WalksTheContainersToTheFirstExifBlock) {
  const std::string exif = exif_block();
  // XMP uses the same 0xE1 marker as EXIF, so the walk has to look at the identifier and go on
  // when it is another one.
  const std::string xmp = jpeg_segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x/>");
  // The limit on fill bytes: after the first 0xFF, 4,096 more are accepted and one further byte is
  // refused.
  const std::string padding(4'096, '\xFF');
  struct Case {
    std::string_view what;
    std::string bytes;
    std::string_view extension;
    std::string reply;
  };
  // A scan marker (0xDA) ends the JPEG search, so EXIF behind it is not found, while a restart
  // marker (0xD0) has no length field and is stepped over. The "fill bytes" row adds 8 to the
  // block size: 2 for the length field and 6 for the identifier. The WebP rows carry a RIFF size
  // of 0, so the walk does not rely on it.
  const Case cases[] = {
      {"xmp then exif", kSoi + xmp + jpeg_segment(0xE1, kIdentifier + exif) + "\xFF\xD9", "jpg", "10.5 -20"},
      {"fill bytes", kSoi + "\xFF" + padding + "\xE1" + be16(exif.size() + 8) + kIdentifier + exif, "jpeg", "10.5 -20"},
      {"too many fill bytes", kSoi + "\xFF" + padding + "\xFF\xE1", "jpg", "err JPEG marker padding exceeds the limit"},
      {"scan first", kSoi + jpeg_segment(0xDA, "x") + jpeg_segment(0xE1, kIdentifier + exif), "jpg", "none"},
      {"restart marker", kSoi + "\xFF\xD0" + jpeg_segment(0xE1, kIdentifier + exif), "jpg", "10.5 -20"},
      {"not a jpeg", "GIF89a", "jpg", "err Invalid JPEG signature"},
      {"one byte", "\xFF", "jpg", "err failed to fill whole buffer"},
      {"no marker", kSoi + "AB", "jpg", "err Invalid JPEG header"},
      {"short length", kSoi + "\xFF\xE0" + be16(1), "jpg", "err Invalid JPEG segment length"},
      {"segment past the end", kSoi + "\xFF\xE0" + be16(100) + "x", "jpg", "err Truncated image chunk"},
      {"cut header", kSoi + "\xFF", "jpg", "err Truncated JPEG header"},
      {"png after the data", kPngSignature + png_chunk("IHDR", std::string(13, '\0')) + png_chunk("IDAT", "xx") +
                                 png_chunk("eXIf", exif) + png_chunk("IEND", ""),
       "png", "10.5 -20"},
      {"png without", kPngSignature + png_chunk("IHDR", std::string(13, '\0')) + png_chunk("IEND", ""), "png", "none"},
      {"png at its end", kPngSignature, "png", "none"},
      {"png chunk past the end", kPngSignature + be32(1'000) + "IDAT", "png", "err Truncated image chunk"},
      {"png bad signature", "\x89PNX\r\n\x1A\nxxxx", "png", "err Invalid image signature"},
      {"png cut signature", "\x89PN", "png", "err Truncated image header"},
      {"webp with identifier", "RIFF" + le32(0) + "WEBP" + webp_chunk("VP8 ", "abc") + webp_chunk("EXIF", kIdentifier + exif),
       "webp", "10.5 -20"},
      {"webp without identifier", "RIFF" + le32(0) + "WEBP" + webp_chunk("EXIF", exif), "webp", "10.5 -20"},
      {"webp bad signature", "RIFF" + le32(0) + "WAVE", "webp", "err Invalid image signature"},
      {"webp cut chunk", "RIFF" + le32(0) + "WEBPVP8", "webp", "err Truncated image chunk"},
  };
  for (const Case& c : cases) EXPECT_EQ(position_in(c.bytes, c.extension), c.reply) << c.what;

  // The EXIF block may be 2 MiB, not a byte more.
  std::string exact = exif;
  // The zeros go behind the TIFF data, so the offsets inside the block still hold and the position
  // is still found.
  exact.resize(kEmbeddedExifLimit, '\0');
  EXPECT_EQ(position_in(kPngSignature + png_chunk("eXIf", exact), "png"), "10.5 -20");
  exact.push_back('\0');
  EXPECT_EQ(position_in(kPngSignature + png_chunk("eXIf", exact), "png"), "err EXIF exceeds the 2 MiB limit");
  // 4,096 skipped chunks are the most a walk takes.
  std::string chunks;
  // These chunks use up the whole allowance, so the IEND behind them is one header too many.
  for (int i = 0; i < 4'096; ++i) chunks += png_chunk("tEXt", "");
  EXPECT_EQ(position_in(kPngSignature + chunks + png_chunk("IEND", ""), "png"),
            "err Image header count exceeds the limit");
}

TEST(EmbeddedExif, AnEndedSessionStopsTheWalkWithoutReading) {
  test::TempDir dir;
  test::write_file(dir.path() / "a.jpg", kSoi + jpeg_segment(0xE1, kIdentifier + exif_block()));
  const int fd = ::open((dir.path() / "a.jpg").c_str(), O_RDONLY | O_CLOEXEC);
  std::stop_source session;
  // The stop comes before the reader exists, so the first check has to catch it.
  session.request_stop();
  GeographicReader reader(fd, session.get_token());
  EXPECT_EQ(read_embedded_exif_position(reader, "jpg").error().text(), "Geographic session cancelled");
  // A read through the descriptor would have moved the file offset away from 0.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  ::close(fd);
}

TEST(MapPreview, AreaAverageKeepsFlatColoursAndAveragesEdges) {
  // Two columns, black and white, into one: mid grey; 1 x 1 grows flat.
  const std::vector<std::uint8_t> two{0, 0, 0, 255, 255, 255};
  // The mean of 0 and 255 is 127.5, which rounds up to 128.
  EXPECT_EQ(resample_area_average(two, 2, 1, 1, 1), (std::vector<std::uint8_t>{128, 128, 128}));
  const std::vector<std::uint8_t> one{10, 20, 30};
  // When growing, a target pixel lies wholly inside the one source pixel and takes its colour
  // unchanged.
  const auto grown = resample_area_average(one, 1, 1, 3, 2);
  // A pixel is three bytes, so the step of 3 compares one whole pixel at a time.
  for (std::size_t i = 0; i < grown.size(); i += 3)
    EXPECT_EQ((std::vector<std::uint8_t>(grown.begin() + i, grown.begin() + i + 3)), one);
  // Three to two: each target takes one and a half source pixels.
  const std::vector<std::uint8_t> three{0, 0, 0, 90, 90, 90, 180, 180, 180};
  // The left pixel is (0 + 90/2) / 1.5 = 30 and the right one (90/2 + 180) / 1.5 = 150.
  EXPECT_EQ(resample_area_average(three, 3, 1, 2, 1), (std::vector<std::uint8_t>{30, 30, 30, 150, 150, 150}));
}

}  // namespace geographic_reader_test
}  // namespace tx::media
