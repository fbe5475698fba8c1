// The JPEG, PNG and WebP walks over small hand-made files, and the picture
// provider over real files (pixel size by content, fields by extension).
#include "media/image_metadata.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "media/image_reader.h"
#include "test_support/temp_dir.h"
#include "tiff_block_builder.h"

namespace tx::media {
namespace image_metadata_test {

using namespace media_test;

const std::string kExifId("Exif\0\0", 6);

std::string make_block(const char* make) { return TiffBlockBuilder(true).build({ascii_entry(271, make)}); }

// Keeps the low 16 bits of v, which is why be32 can pass its upper half without a mask.
std::string be16(std::size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string be32(std::size_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
std::string le32(std::size_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// The length field counts its own two bytes but not the marker: "abc" is stored with length 5.
std::string jpeg_segment(char marker, const std::string& data) {
  return std::string("\xFF") + marker + be16(data.size() + 2) + data;
}
// The length counts the data alone, not the type or the CRC. The CRC field holds fixed text, so a
// walk that verified it would not find the fields expected below.
std::string png_chunk(const std::string& type, const std::string& data) {
  return be32(data.size()) + type + data + "CRC!";
}
// The stored size leaves out the pad byte: "abc" has size 3 but takes four bytes, so the next
// chunk starts at an even offset.
std::string webp_chunk(const std::string& id, const std::string& data) {
  return id + le32(data.size()) + data + (data.size() % 2 != 0 ? std::string(1, '\0') : "");
}

const std::string kSoi = "\xFF\xD8";
const std::string kPngSignature("\x89PNG\r\n\x1A\n", 8);

// The RIFF size includes the four bytes of WEBP but not the eight bytes before them.
std::string webp(const std::string& chunks) { return "RIFF" + le32(chunks.size() + 4) + "WEBP" + chunks; }

// A missing field gives an empty string, which is how the JPEG table expresses that nothing was
// found.
std::string make_of(const MetadataFieldMap& fields) {
  const auto found = fields.find("camera_make");
  return found == fields.end() ? "" : found->second;
}

TEST(ImageWalks, JpegFindsTheFirstExifSegmentBeforeTheScan) {
  const std::string xmp = jpeg_segment('\xE1', "http://ns.adobe.com/xap/1.0/\0<x/>");
  // XMP uses the same marker as EXIF, so the walk must check the identifier and go on. In the fill
  // row substr(1) drops the segment's own FF, because the last fill byte takes its place. A
  // restart marker is just two bytes; reading a length after it would miss the EXIF segment. The
  // cut row keeps 20 bytes of a segment that promises more, and nothing is read from it.
  const struct {
    const char* label;
    std::string file;
    const char* make;
  } cases[] = {
      {"XMP first, then EXIF", kSoi + xmp + jpeg_segment('\xE1', kExifId + make_block("One")), "One"},
      {"two EXIF segments: the first", kSoi + jpeg_segment('\xE1', kExifId + make_block("One")) + jpeg_segment('\xE1', kExifId + make_block("Two")), "One"},
      {"fill bytes before a marker", kSoi + "\xFF\xFF\xFF" + jpeg_segment('\xE1', kExifId + make_block("Fill")).substr(1), "Fill"},
      {"restart marker has no length", kSoi + "\xFF\xD0" + jpeg_segment('\xE1', kExifId + make_block("Rst")), "Rst"},
      {"after start of scan", kSoi + jpeg_segment('\xDA', "abc") + jpeg_segment('\xE1', kExifId + make_block("Late")), ""},
      {"after end of image", kSoi + "\xFF\xD9" + jpeg_segment('\xE1', kExifId + make_block("Late")), ""},
      {"segment running past the end", kSoi + jpeg_segment('\xE1', kExifId + make_block("Cut")).substr(0, 20), ""},
      {"no FF at a segment start", kSoi + std::string(4, '\0') + jpeg_segment('\xE1', kExifId + make_block("X")), ""},
      {"not a JPEG", "\xFF\xD9" + jpeg_segment('\xE1', kExifId + make_block("X")), ""},
      {"APP1 without the identifier", kSoi + jpeg_segment('\xE1', make_block("Bare")), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(make_of(scan_jpeg_metadata(MemoryBytes(c.file))), c.make) << c.label;
}

TEST(ImageWalks, PngTextChunksAndExif) {
  // Explicit lengths keep the NULs that separate the parts of a chunk. In iTXt the text follows
  // the keyword, two compression bytes, the language and the translated keyword; the two short
  // rows end before the text and give no field. Compressed text is reported by a fixed sentence,
  // not unpacked. The cut chunk has 4 of its 5 data bytes and is dropped whole.
  const struct {
    const char* label;
    std::string chunks;
    // Keys are png_ plus the keyword in lower case, with spaces as underscores; "--" leaves
    // nothing usable and falls back to png_text. Values lose spaces and NULs at their ends, and an
    // empty tEXt value gives no field.
    MetadataFieldMap expected;
  } cases[] = {
      {"tEXt with trailing NULs", png_chunk("tEXt", std::string("Author\0Ann\0\0", 12)), {{"png_author", "Ann"}}},
      {"tEXt key from spaces", png_chunk("tEXt", std::string("Creation Time\0 2024 ", 20)), {{"png_creation_time", "2024"}}},
      {"punctuation keyword", png_chunk("tEXt", std::string("--\0x", 4)), {{"png_text", "x"}}},
      {"tEXt without NUL", png_chunk("tEXt", "Author Ann"), {}},
      {"tEXt with empty text", png_chunk("tEXt", std::string("Author\0  ", 9)), {}},
      {"zTXt", png_chunk("zTXt", std::string("Comment\0\0x\x9c", 11)), {{"png_comment", "Compressed PNG text metadata present"}}},
      {"zTXt with empty keyword", png_chunk("zTXt", std::string("\0\0x", 3)), {}},
      {"iTXt compressed, empty keyword", png_chunk("iTXt", std::string("\0\1\0en\0\0zz", 9)), {{"png_text", "Compressed iTXt metadata present"}}},
      {"iTXt plain", png_chunk("iTXt", std::string("Title\0\0\0en\0Titel\0 Hello ", 24)), {{"png_title", "Hello"}}},
      {"iTXt language runs to the end", png_chunk("iTXt", std::string("Title\0\0\0en\0", 11)), {}},
      {"iTXt too short", png_chunk("iTXt", std::string("Title\0\0\0", 8)), {}},
      {"eXIf unchanged", png_chunk("eXIf", make_block("Png")), {{"camera_make", "Png"}}},
      {"later chunk wins", png_chunk("tEXt", std::string("A\0one", 5)) + png_chunk("tEXt", std::string("A\0two", 5)), {{"png_a", "two"}}},
      {"nothing after IEND", png_chunk("IEND", "") + png_chunk("tEXt", std::string("A\0one", 5)), {}},
      {"chunk longer than the file", png_chunk("tEXt", std::string("A\0one", 5)).substr(0, 12), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan_png_metadata(MemoryBytes(kPngSignature + c.chunks)), c.expected) << c.label;
  }
  // One byte short of the full signature, which must give an empty map.
  EXPECT_TRUE(scan_png_metadata(MemoryBytes("\x89PNG\r\n\x1A")).empty());
}

TEST(ImageWalks, WebpExifAndXmp) {
  // An EXIF chunk starts with the block itself, so the JPEG identifier in front of it leaves no
  // field. After an odd chunk the walk must skip the pad byte, or it would read the next
  // identifier one byte early. The cut file holds 12 bytes of file header, 8 of chunk header and 4
  // of the 6 data bytes.
  const struct {
    const char* label;
    std::string file;
    MetadataFieldMap expected;
  } cases[] = {
      {"EXIF and XMP", webp(webp_chunk("EXIF", make_block("Wp")) + webp_chunk("XMP ", " <x:xmpmeta/> ")),
       {{"camera_make", "Wp"}, {"xmp", "<x:xmpmeta/>"}}},
      {"identifier in front is not removed", webp(webp_chunk("EXIF", kExifId + make_block("Wp"))), {}},
      {"odd chunk is padded", webp(webp_chunk("ODD ", "abc") + webp_chunk("XMP ", "pad")), {{"xmp", "pad"}}},
      {"blank XMP", webp(webp_chunk("XMP ", "   ")), {}},
      {"chunk past the end", webp(webp_chunk("XMP ", "abcdef")).substr(0, 24), {}},
      {"not WEBP", "RIFF" + le32(4) + "WAVE" + webp_chunk("XMP ", "x"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_webp_metadata(MemoryBytes(c.file)), c.expected) << c.label;
}

// A 2 x 1 BMP, 24 bits, bottom-up: red then blue.
std::string tiny_bmp() {
  // Pixels are stored as blue, green, red, so 00 00 FF is red. A row is filled up to a multiple of
  // four bytes: 2 x 3 = 6, plus 2.
  const std::string pixels = std::string("\x00\x00\xFF\xFF\x00\x00", 6) + std::string(2, '\0');
  std::string info = le32(40) + le32(2) + le32(1) + std::string("\x01\x00\x18\x00", 4) + le32(0) +
                     le32(pixels.size()) + le32(2835) + le32(2835) + le32(0) + le32(0);
  // The pixels start at 54, after 14 bytes of file header and 40 of info header; the whole file is
  // 62 bytes.
  return "BM" + le32(14 + 40 + pixels.size()) + le32(0) + le32(54) + info + pixels;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the data is flushed before a test
  // reads the file. Binary mode keeps line-feed bytes unchanged.
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ImageProvider, FormatFromNameSizeFromContentScanByName) {
  test::TempDir folder;
  const auto path = [&](const char* name) { return (folder.path() / name).string(); };
  write_file(path("tiny.BMP"), tiny_bmp());
  write_file(path("bmp-named.jpg"), tiny_bmp());
  // The smallest GIF: 1 x 1 with a two-colour table.
  write_file(path("plain.gif"), std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00"
                                            "!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00"
                                            "\x00\x02\x02\x44\x01\x00;",
                                            43));
  // This file has no frame header and so no pixel size to find; the scan must still deliver the
  // make.
  write_file(path("exif.jpeg"), kSoi + jpeg_segment('\xE1', kExifId + make_block("Cam")) + "\xFF\xD9");
  write_file(path("pic.avif"), "not read here");
  write_file(path("noext"), tiny_bmp());

  const ImageMetadataProvider provider;
  EXPECT_EQ(provider.read(path("tiny.BMP")),
            (MetadataFieldMap{{"format", "BMP"}, {"width", "2"}, {"height", "1"}, {"dimensions", "2x1"}}));
  // The size comes from the content; the scan follows the name and finds nothing.
  EXPECT_EQ(provider.read(path("bmp-named.jpg")).at("dimensions"), "2x1");
  EXPECT_EQ(provider.read(path("plain.gif")),
            (MetadataFieldMap{{"format", "GIF"}, {"width", "1"}, {"height", "1"}, {"dimensions", "1x1"}}));
  EXPECT_EQ(provider.read(path("exif.jpeg")), (MetadataFieldMap{{"format", "JPEG"}, {"camera_make", "Cam"}}));
  EXPECT_EQ(provider.read(path("pic.avif")), (MetadataFieldMap{{"format", "AVIF"}}));
  // A missing file raises no error: the format comes from the name and the other fields are left
  // out.
  EXPECT_EQ(provider.read(path("missing.png")), (MetadataFieldMap{{"format", "PNG"}}));
  EXPECT_EQ(provider.read(path("noext")).at("format"), "IMAGE");
}

TEST(ImageReader, DecodesBmpOfOurOwnAndRefusesUnknownContent) {
  test::TempDir folder;
  const auto bmp = (folder.path() / "tiny.png").string();
  write_file(bmp, tiny_bmp());
  auto image = decode_image_file(bmp);
  ASSERT_TRUE(image) << image.error().text();
  // The decoded order is red, green, blue without row padding: six bytes for two pixels. The .png
  // name does not matter, since the content decides.
  EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{0xFF, 0, 0, 0, 0, 0xFF}));

  const auto text = (folder.path() / "text.png").string();
  write_file(text, "hello, world");
  // Opening succeeds even for unknown content; the failure appears when the size is asked for.
  auto reader = open_image_reader(text);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->format());
  EXPECT_EQ(reader->dimensions().error().text(), kImageFormatUnknown);

  // A header that promises more than the allocation limit is refused before decoding.
  std::string huge = tiny_bmp();
  // Width and height lie at offset 18, after the 14-byte file header and a 4-byte size field. At
  // three bytes a pixel, 60,000 x 60,000 needs 10.8 billion bytes, while the file stays at 62.
  huge.replace(18, 8, le32(60'000) + le32(60'000));
  const auto huge_path = (folder.path() / "huge.bmp").string();
  write_file(huge_path, huge);
  EXPECT_EQ(decode_image_file(huge_path).error().text(), kImageTooLarge);
}

}  // namespace image_metadata_test
}  // namespace tx::media
