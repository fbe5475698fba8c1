// EXIF blocks to field texts: every case runs on a little- and a big-endian
// block; damaged blocks only lose fields.
#include "media/exif_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tiff_block_builder.h"

namespace tx::media {
namespace exif_fields_test {

using namespace media_test;

// Builds small TIFF blocks from lists of entries and checks the field texts read back from them.
// One table test turns each ExifCase into a block, reads it and compares a single key, in both
// byte orders. Another test damages a good block at known offsets, and a third reads a directory
// without the text step to check the decoded value kinds. The last covers two helpers, one for
// decimals and one for PNG keyword keys. The three entry lists of a case fill the main, EXIF and
// GPS directories.
struct ExifCase {
  const char* label;
  std::vector<TiffEntry> ifd0;
  std::vector<TiffEntry> exif;
  std::vector<TiffEntry> gps;
  const char* key;
  std::optional<std::string> expected;  // none: the field is absent
};

// Values outside a known list still give a text, such as orientation 0 or 9 giving "Unknown",
// while a value of the wrong kind, such as text or a negative number for the orientation, gives no
// field. Changing one into the other changes which keys a caller finds.
TEST(ExifFields, FieldTextsInBothByteOrders) {
  // Some rows traced: 2/5 s is 1 over 2.5, rounded to "1/3 s", while 5/2 s is at least a second
  // and prints as a decimal. Flash 0x19 has its lowest bit set and counts as fired; 0x10 does not.
  // A latitude of 48, 51 and 2964/100 is 48 + 51/60 + 29.64/3600 = 48.858233, and S or W makes it
  // negative on either axis. In the invalid UTF-8 row the literal is split so that the B is not
  // taken as part of the hex escape.
  const std::vector<ExifCase> cases = {
      {"make", {ascii_entry(271, "Canon")}, {}, {}, "camera_make", "Canon"},
      {"NUL and space padding", {ascii_entry(271, std::string("Canon  \0\0\0", 10))}, {}, {}, "camera_make", "Canon"},
      {"only NULs", {ascii_entry(271, std::string("\0\0\0\0\0", 5))}, {}, {}, "camera_make", std::nullopt},
      {"repeated tag: later wins", {ascii_entry(271, "First"), ascii_entry(271, "Second")}, {}, {}, "camera_make", "Second"},
      {"invalid UTF-8 replaced", {ascii_entry(272, "A\xFF" "B")}, {}, {}, "camera_model", "A\uFFFDB"},
      {"date kept as stored", {ascii_entry(306, "2024:03:09 14:05:07")}, {}, {}, "date_modified_exif", "2024:03:09 14:05:07"},
      {"orientation 6", {shorts_entry(274, {6})}, {}, {}, "orientation", "Rotated 90 clockwise"},
      {"orientation 0", {shorts_entry(274, {0})}, {}, {}, "orientation", "Unknown"},
      {"orientation 9", {longs_entry(274, {9})}, {}, {}, "orientation", "Unknown"},
      {"negative SLONG orientation", {slongs_entry(274, {-1})}, {}, {}, "orientation", std::nullopt},
      {"orientation as text", {ascii_entry(274, "1")}, {}, {}, "orientation", std::nullopt},
      {"date taken", {}, {ascii_entry(36867, "2024:03:09 14:05:07")}, {}, "date_taken", "2024:03:09 14:05:07"},
      {"exposure 1/250", {}, {rationals_entry(33434, {{1, 250}})}, {}, "exposure_time", "1/250 s"},
      {"exposure 2/5 rounds up", {}, {rationals_entry(33434, {{2, 5}})}, {}, "exposure_time", "1/3 s"},
      {"exposure 0", {}, {rationals_entry(33434, {{0, 1}})}, {}, "exposure_time", "0 s"},
      {"exposure 5/2", {}, {rationals_entry(33434, {{5, 2}})}, {}, "exposure_time", "2.5 s"},
      {"exposure 1/1", {}, {rationals_entry(33434, {{1, 1}})}, {}, "exposure_time", "1 s"},
      {"exposure signed not allowed", {}, {rationals_entry(33434, {{1, 250}}, true)}, {}, "exposure_time", std::nullopt},
      {"f 28/10", {}, {rationals_entry(33437, {{28, 10}})}, {}, "f_number", "f/2.8"},
      {"f 4/1", {}, {rationals_entry(33437, {{4, 1}})}, {}, "f_number", "f/4"},
      {"f zero denominator", {}, {rationals_entry(33437, {{4, 0}})}, {}, "f_number", std::nullopt},
      {"focal 50/1", {}, {rationals_entry(37386, {{50, 1}})}, {}, "focal_length", "50 mm"},
      {"bias -1/3 signed", {}, {rationals_entry(37380, {{-1, 3}}, true)}, {}, "exposure_bias", "-0.33 EV"},
      {"bias 0/1", {}, {rationals_entry(37380, {{0, 1}})}, {}, "exposure_bias", "0 EV"},
      {"iso", {}, {shorts_entry(34855, {400})}, {}, "iso", "400"},
      {"iso empty list", {}, {shorts_entry(34855, {})}, {}, "iso", std::nullopt},
      {"flash 0x19", {}, {shorts_entry(37385, {0x19})}, {}, "flash", "Fired"},
      {"flash 0x10", {}, {shorts_entry(37385, {0x10})}, {}, "flash", "Did not fire"},
      {"metering 255", {}, {shorts_entry(37383, {255})}, {}, "metering_mode", "Other"},
      {"metering 0", {}, {shorts_entry(37383, {0})}, {}, "metering_mode", "Unknown"},
      {"program 3", {}, {shorts_entry(34850, {3})}, {}, "exposure_program", "Aperture priority"},
      {"white balance 1", {}, {shorts_entry(41987, {1})}, {}, "white_balance", "Manual"},
      {"white balance 7", {}, {shorts_entry(41987, {7})}, {}, "white_balance", "Unknown"},
      {"colour space 65535", {}, {shorts_entry(40961, {65535})}, {}, "color_space", "Uncalibrated"},
      {"colour space 1", {}, {shorts_entry(40961, {1})}, {}, "color_space", "sRGB"},
      {"pixel width LONG", {}, {longs_entry(40962, {4000})}, {}, "exif_image_width", "4000"},
      {"latitude N", {}, {}, {ascii_entry(1, "N"), rationals_entry(2, {{48, 1}, {51, 1}, {2964, 100}})}, "gps_latitude", "48.858233"},
      {"latitude S", {}, {}, {ascii_entry(1, "S"), rationals_entry(2, {{48, 1}, {51, 1}, {2964, 100}})}, "gps_latitude", "-48.858233"},
      {"latitude with W", {}, {}, {ascii_entry(1, "W"), rationals_entry(2, {{48, 1}, {51, 1}, {2964, 100}})}, "gps_latitude", "-48.858233"},
      {"lower-case s stays positive", {}, {}, {ascii_entry(1, "s"), rationals_entry(2, {{48, 1}, {51, 1}, {2964, 100}})}, "gps_latitude", "48.858233"},
      {"longitude W", {}, {}, {ascii_entry(3, "W"), rationals_entry(4, {{2, 1}, {17, 1}, {4020, 100}})}, "gps_longitude", "-2.2945"},
      {"two values are too few", {}, {}, {rationals_entry(2, {{48, 1}, {51, 1}})}, "gps_latitude", std::nullopt},
      {"zero denominator in seconds", {}, {}, {rationals_entry(2, {{48, 1}, {51, 1}, {1, 0}})}, "gps_latitude", std::nullopt},
      {"altitude below sea", {}, {}, {bytes_entry(5, {1}), rationals_entry(6, {{1234, 10}})}, "gps_altitude", "-123.4 m"},
      {"altitude reference 0", {}, {}, {bytes_entry(5, {0}), rationals_entry(6, {{1234, 10}})}, "gps_altitude", "123.4 m"},
      {"altitude no reference", {}, {}, {rationals_entry(6, {{1234, 10}})}, "gps_altitude", "123.4 m"},
      {"altitude reference as SHORT", {}, {}, {shorts_entry(5, {1}), rationals_entry(6, {{1234, 10}})}, "gps_altitude", "-123.4 m"},
      {"altitude negative SLONG reference", {}, {}, {slongs_entry(5, {-1}), rationals_entry(6, {{1234, 10}})}, "gps_altitude", "123.4 m"},
  };
  for (const bool little : {true, false}) {
    const TiffBlockBuilder builder(little);
    for (const ExifCase& c : cases) {
      const auto fields = read_exif_fields(builder.build(c.ifd0, c.exif, c.gps));
      const auto found = fields.find(c.key);
      // An absent key becomes nullopt, so absence and a wrong text go through the same comparison.
      const std::optional<std::string> got =
          found == fields.end() ? std::nullopt : std::optional<std::string>(found->second);
      // The label and byte order are printed because all the rows share this one line.
      EXPECT_EQ(got, c.expected) << c.label << (little ? " (little-endian)" : " (big-endian)");
    }
  }
}

TEST(ExifFields, DamagedBlocksLoseFieldsOnly) {
  const TiffBlockBuilder builder(true);
  const std::string good = builder.build({ascii_entry(271, "Canon"), shorts_entry(274, {1})});
  // Two entries give two fields: the reader adds none of its own to the make and the orientation.
  EXPECT_EQ(read_exif_fields(good).size(), 2U);
  // The block has to start with the TIFF byte order mark. A caller holding a JPEG segment must
  // take the six identifier bytes off first.
  EXPECT_TRUE(read_exif_fields(std::string("Exif\0\0", 6) + good).empty()) << "identifier in front";
  // A TIFF header is 8 bytes: a two-byte order mark, a two-byte magic and a four-byte directory
  // offset. Seven is one short.
  EXPECT_TRUE(read_exif_fields(good.substr(0, 7)).empty()) << "shorter than a header";
  std::string bad_magic = good;
  // In a little-endian block byte 2 is the low byte of the magic number 42.
  bad_magic[2] = 43;
  EXPECT_TRUE(read_exif_fields(bad_magic).empty());
  std::string mixed_mark = good;
  // The mark becomes "IM", which is neither "II" nor "MM".
  mixed_mark[1] = 'M';
  EXPECT_TRUE(read_exif_fields(mixed_mark).empty());
  std::string far_directory = good;
  // Bytes 4 to 7 hold the offset of the first directory, which now points far past the end of this
  // small block.
  far_directory.replace(4, 4, builder.u32(100'000));
  EXPECT_TRUE(read_exif_fields(far_directory).empty());

  // A count of 500 where 3 entries fit: those 3 are read.
  std::string three = builder.build({ascii_entry(271, "Nikon"), shorts_entry(274, {3}), ascii_entry(305, "fw")});
  // The directory starts right after the 8-byte header, and its first two bytes are the entry
  // count.
  three.replace(8, 2, builder.u16(500));
  // Header, count and three 12-byte entries make 46 bytes. "fw" survives because a value of up to
  // four bytes sits inside its entry; "Nikon" is longer and was stored behind the directory.
  three.resize(8 + 2 + 3 * 12);
  const auto fields = read_exif_fields(three);
  EXPECT_EQ(fields.size(), 2U);  // the make's text lay past the cut
  EXPECT_EQ(fields.at("orientation"), "Rotated 180");
  EXPECT_EQ(fields.at("software"), "fw");

  // An unknown type code, and values outside the block, skip the entry only.
  std::string skipped = builder.build({shorts_entry(274, {8}), ascii_entry(271, "Long make text")});
  // Offset 12 passes the header, the count and the first entry's two-byte tag, and lands on its
  // type.
  skipped.replace(8 + 2 + 2, 2, builder.u16(11));                     // first entry: type 11
  // Offset 30 passes the first entry and then the second one's tag, type and count, and lands on
  // its value offset. The block's own size is the first offset outside it.
  skipped.replace(8 + 2 + 12 + 8, 4, builder.u32(skipped.size()));  // second: values past the end
  EXPECT_TRUE(read_exif_fields(skipped).empty());
}

TEST(ExifFields, EntryDecodingKeepsEachKind) {
  const TiffBlockBuilder builder(false);
  // The last entry is written out by hand as tag 4, type 7, count 3 and three raw bytes. Its type
  // has no kind of its own in the directory, so it ends up as ExifOther.
  const std::string block = builder.build({bytes_entry(1, {7, 8}), rationals_entry(2, {{-3, 4}}, true),
                                           slongs_entry(3, {-5}), TiffEntry{4, 7, 3, {1, 2, 3}}});
  // This call skips the header, so the start offset 8 and the byte order come from the caller, and
  // the order has to match the builder's.
  const ExifDirectory directory = read_exif_directory(
      std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()), 8, ExifByteOrder::Big);
  ASSERT_EQ(directory.size(), 4U);
  EXPECT_EQ(std::get<ExifBytes>(directory.at(1)).values, (std::vector<std::uint8_t>{7, 8}));
  // The negative numerator would come back as a huge positive number if the pair were read as
  // unsigned.
  EXPECT_EQ(std::get<ExifSignedRationals>(directory.at(2)).values.front(), (std::pair<std::int32_t, std::int32_t>{-3, 4}));
  EXPECT_EQ(std::get<ExifSignedLongs>(directory.at(3)).values.front(), -5);
  EXPECT_TRUE(std::holds_alternative<ExifOther>(directory.at(4)));
}

TEST(ExifFields, TrimmedDecimalsAndPngKeys) {
  // The value is rounded first, then trailing zeros go, and the point with them: 4.0 gives "4".
  // With 0 decimals there is no point, so 100 keeps its zeros. The exact halves 0.125 and 0.375
  // round to the even digit, 0.12 and 0.38, and 1e20 is written without an exponent.
  const struct {
    double value;
    int decimals;
    const char* text;
  } decimals[] = {{2.8, 2, "2.8"}, {4.0, 1, "4"}, {0.0, 2, "0"}, {100, 0, "100"}, {-0.333333, 2, "-0.33"},
                  {0.125, 2, "0.12"}, {0.375, 2, "0.38"}, {48.858233333, 6, "48.858233"}, {1e20, 1, "100000000000000000000"}};
  for (const auto& c : decimals) EXPECT_EQ(format_trimmed_decimal(c.value, c.decimals), c.text) << c.value;

  // Letters are lower-cased, and another character becomes one underscore, however many bytes it
  // takes: the two non-ASCII letters of "Größe" give two. Underscores at either end are trimmed,
  // and if nothing is left the key is "png_text".
  const struct {
    const char* keyword;
    const char* key;
  } keys[] = {{"Comment", "png_comment"}, {"--", "png_text"}, {"Größe", "png_gr__e"},
              {" Creation Time ", "png_creation_time"}, {"Author", "png_author"}, {"", "png_text"},
              {"_A b_", "png_a_b"}, {"XML:com.adobe.xmp", "png_xml_com_adobe_xmp"}};
  for (const auto& c : keys) EXPECT_EQ(png_text_field_key(c.keyword), c.key) << c.keyword;
}

}  // namespace exif_fields_test
}  // namespace tx::media
