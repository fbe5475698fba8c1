// The position of a photo from its EXIF GPS directory, in both byte orders:
// the conversion, every refusal, and the altitude's sign.
#include "media/exif_gps_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tiff_block_builder.h"

namespace tx::media {
namespace exif_gps_test {
using media_test::ascii_entry;
using media_test::bytes_entry;
using media_test::rationals_entry;
using media_test::shorts_entry;
using media_test::TiffBlockBuilder;
using media_test::TiffEntry;

// Turns GPS entries into an EXIF block, reads the position and compares it as one line of text,
// for both byte orders. Tests start from the good position of eiffel(), change one entry, and pass
// the built block to position_of, which also writes errors and absence as text. as_block is a view
// without ownership, so the string has to outlive the read.
ExifBlock as_block(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

std::vector<TiffEntry> eiffel(std::string lat_ref = "N", std::string lon_ref = "E") {
  return {ascii_entry(1, std::move(lat_ref)), rationals_entry(2, {{48, 1}, {51, 1}, {2964, 100}}),
          ascii_entry(3, std::move(lon_ref)), rationals_entry(4, {{2, 1}, {17, 1}, {4008, 100}})};
}

// "none", "err {text}" or "lat lon alt" with alt "-" when absent.
std::string position_of(const std::string& block) {
  // The result has two layers: the outer one holds an error or a success, the inner one is empty
  // when the photo has no position.
  auto read = read_exif_gps_position(as_block(block));
  if (!read) return "err " + read.error().text();
  if (!*read) return "none";
  const GeographicPoint& p = **read;
  // Nine decimals hide the last digits of floating-point division, so the texts compare exactly.
  return fmt::format("{:.9f} {:.9f} {}", p.latitude, p.longitude, p.altitude ? fmt::format("{}", *p.altitude) : "-");
}

// The parameter is true for little-endian blocks and false for big-endian ones.
class ExifGps : public ::testing::TestWithParam<bool> {
 protected:
  // ifd0 lets a test add entries to the main directory, such as a GPS pointer of the wrong type.
  std::string build(std::vector<TiffEntry> gps, std::vector<TiffEntry> ifd0 = {}) const {
    return TiffBlockBuilder(GetParam()).build(std::move(ifd0), {}, gps);
  }
};

TEST_P(ExifGps, ConvertsDegreesMinutesSecondsWithTheirHemispheres) {
  EXPECT_EQ(position_of(build(eiffel())), "48.858233333 2.294466667 -");
  EXPECT_EQ(position_of(build(eiffel("S", "W"))), "-48.858233333 -2.294466667 -");
  auto with_altitude = eiffel();
  with_altitude.push_back(bytes_entry(5, {1}));
  with_altitude.push_back(rationals_entry(6, {{155, 10}}));
  EXPECT_EQ(position_of(build(with_altitude)), "48.858233333 2.294466667 -15.5");
  // Index 4 is the altitude reference, the first entry pushed after the four position entries.
  with_altitude.erase(with_altitude.begin() + 4);  // no reference: above sea level
  EXPECT_EQ(position_of(build(with_altitude)), "48.858233333 2.294466667 15.5");
  auto zero_denominator = eiffel();
  // A zero denominator in the altitude drops the altitude alone; in a coordinate it refuses the
  // whole position.
  zero_denominator.push_back(rationals_entry(6, {{155, 0}}));
  EXPECT_EQ(position_of(build(zero_denominator)), "48.858233333 2.294466667 -");
  // A reference padded with a NUL (count 2) is still one letter.
  auto padded = eiffel();
  padded[0] = ascii_entry(1, std::string("N\0", 2));
  EXPECT_EQ(position_of(build(padded)), "48.858233333 2.294466667 -");
  // No GPS directory is no position, not a failure.
  EXPECT_EQ(position_of(TiffBlockBuilder(GetParam()).build({shorts_entry(274, {1})})), "none");
}

TEST_P(ExifGps, RefusesEachBrokenStepWithItsText) {
  // Swaps one entry of a good position, so the refusal comes from that entry and not from a second
  // defect.
  const auto with = [&](std::size_t index, TiffEntry entry) {
    auto gps = eiffel();
    gps[index] = std::move(entry);
    return build(gps);
  };
  auto bad_altitude_reference = eiffel();
  bad_altitude_reference.push_back(bytes_entry(5, {2}));
  // One entry over the limit of 64. The next list has 60 fillers plus the four position entries,
  // exactly 64, and has to be read.
  std::vector<TiffEntry> many(65, bytes_entry(30, {0}));
  std::vector<TiffEntry> sixty_four(60, bytes_entry(30, {0}));
  for (auto& e : eiffel()) sixty_four.push_back(e);
  struct Case {
    std::string block;
    std::string_view reply;
  };
  // The rows show the order of the checks: a four-byte block with magic 43 is reported as a bad
  // header, not a short one, so the magic is tested before the full length. Minutes of 60 fail
  // while the coordinate is put together, but 95 degrees passes that step and fails the later
  // range check. Lower-case "n" is refused, as is "E" for a latitude.
  const Case cases[] = {
      {"I", "err Invalid EXIF byte order"},
      {"IM*\0\0\0\0\0", "err Invalid EXIF byte order"},
      {std::string("II\x2B\0", 4), "err Invalid EXIF header"},
      {std::string("II*\0\x08\0\0", 7), "err Truncated EXIF header"},
      {std::string("II*\0\xFF\0\0\0", 8), "err Truncated EXIF directory"},
      {build({}, {shorts_entry(34853, {8})}), "err Invalid EXIF GPS directory pointer"},
      {build(many), "err EXIF directory exceeds the entry limit"},
      {with(1, rationals_entry(2, {{48, 1}, {51, 1}})), "err Invalid EXIF GPS field"},
      {with(0, ascii_entry(1, "North")), "err Invalid EXIF GPS field"},
      {with(1, rationals_entry(2, {{40, 1}, {60, 1}, {0, 1}})), "err Invalid EXIF GPS coordinate"},
      {with(1, rationals_entry(2, {{40, 1}, {30, 0}, {0, 1}})), "err Invalid EXIF GPS fraction"},
      {with(0, ascii_entry(1, "n")), "err Invalid EXIF GPS hemisphere"},
      {with(0, ascii_entry(1, "E")), "err Invalid EXIF GPS hemisphere"},
      {with(1, rationals_entry(2, {{95, 1}, {0, 1}, {0, 1}})), "err Invalid geographic coordinates"},
      {with(2, ascii_entry(3, "WEST")), "err Invalid EXIF GPS field"},
      {build({eiffel()[1], eiffel()[2], eiffel()[3]}), "err Missing EXIF GPS hemisphere"},
      {build({eiffel()[0], eiffel()[2], eiffel()[3]}), "err Missing EXIF GPS coordinate"},
      {build(bad_altitude_reference), "err Invalid EXIF altitude reference"},
  };
  for (const Case& c : cases) EXPECT_EQ(position_of(c.block), c.reply) << c.reply;
  EXPECT_EQ(position_of(build(sixty_four)), "48.858233333 2.294466667 -");

  // A directory that declares more entries than the block holds.
  std::string cut = build(eiffel());
  // 52 bytes keep the header (8), the main directory with its one entry and next offset (2 + 12 +
  // 4), the GPS count (2) and two of its four entries (24).
  cut.resize(8 + 2 + 12 + 4 + 2 + 12 * 2);
  EXPECT_EQ(position_of(cut), "err Truncated EXIF directory entry");
}

// The names label the runs by byte order instead of by index.
INSTANTIATE_TEST_SUITE_P(ByteOrders, ExifGps, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Little" : "Big"; });

}  // namespace exif_gps_test
}  // namespace tx::media
