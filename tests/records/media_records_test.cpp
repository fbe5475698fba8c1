// The media replies, the image transform as `get_decoded_image` reads it, and
// the audio player's replies.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "fs/player_records.h"
#include "json/json.h"
#include "json/test_support.h"
#include "media/geographic_records.h"
#include "media/image_records.h"
#include "media/media_nfo_records.h"

namespace tx::media {
namespace {

// Checks the JSON written for media information, geographic files, image sizes and audio player
// pages, and the reading of an image transform from parsed arguments. The writing tests build a
// record with designated initialisers and compare the whole text, so key order and explicit nulls
// count. The transform tests go the other way: a good input is read and written back, a bad one
// must give an exact error text. This constant stands for a coordinate without a usable number,
// which JSON cannot express and the writer turns into null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(MediaRecords, MediaNfo) {
  // Only three fields are set, so the expected text shows what the rest become: null for the
  // optional ones and {} for `extra_fields`.
  const MediaNfo sparse{.media_type = "movie", .title = "T", .source = "folder"};
  // The buffer starts with "[" to prove that the writer appends to it instead of replacing its
  // content. The expected text therefore opens with "[{" and has no closing bracket.
  std::string out = "[";
  serialize_media_nfo(out, sparse);
  EXPECT_EQ(
      out,
      R"([{"media_type":"movie","title":"T","year":null,"rating":null,"plot":null,"director":null,)"
      R"("studio":null,"duration":null,"primary_file":null,"nfo_source":null,"source":"folder",)"
      R"("extra_fields":{}})");

  // With each field filled in, two values swapped between keys would show up. `year`, `rating` and
  // `duration` are texts, so they are written in quotes and not as numbers.
  const MediaNfo full{.media_type = "tvshow",
                      .title = "T",
                      .year = "1999",
                      .rating = "8.1",
                      .plot = "p",
                      .director = "d",
                      .studio = "s",
                      .duration = "90",
                      .primary_file = "/m/t.mkv",
                      .nfo_source = "/m/t.nfo",
                      .source = "nfo",
                      .extra_fields = {{"genre", "x"}}};
  EXPECT_EQ(json::to_text(full),
            R"({"media_type":"tvshow","title":"T","year":"1999","rating":"8.1","plot":"p",)"
            R"("director":"d","studio":"s","duration":"90","primary_file":"/m/t.mkv",)"
            R"("nfo_source":"/m/t.nfo","source":"nfo",)"
            R"("extra_fields":{"genre":"x"}})");
  // A folder without media information answers null, not an object.
  EXPECT_EQ(json::to_text(std::optional<MediaNfo>{}), "null");
}

TEST(MediaRecords, GeographicFile) {
  // The first point has a NaN altitude, the second a NaN latitude. Both must be written as null,
  // just like the `time` and `name` the first point leaves unset, while the valid numbers beside
  // them stay.
  const GeographicFile gpx{
      .provider = "gpx-v1",
      .document = {.lines = {{.kind = GeographicLineKind::Route,
                              .name = "r",
                              .points = {{.latitude = 48.5, .longitude = -2.25, .altitude = kNaN},
                                         {.latitude = kNaN,
                                          .longitude = 0.1,
                                          .altitude = 12.0,
                                          .time = "2024-01-01T00:00:00Z",
                                          .name = "end"}}}}}};
  EXPECT_EQ(serialize_geographic_file(gpx),
            R"({"provider":"gpx-v1","document":{"points":[],)"
            R"("lines":[{"kind":"route","name":"r","points":[)"
            R"({"latitude":48.5,"longitude":-2.25,"altitude":null,"time":null,"name":null},)"
            R"({"latitude":null,"longitude":0.1,"altitude":12.0,"time":"2024-01-01T00:00:00Z",)"
            R"("name":"end"}]}]},)"
            R"("preview":null})");

  // The opposite shape to the one above: points without lines, and a preview. The whole numbers 1
  // and 2 must be written as 1.0 and 2.0, because the coordinates are floating point; the unset
  // altitude is null.
  const GeographicFile exif{.provider = "embedded-exif-gps-v1",
                            .document = {.points = {{.latitude = 1, .longitude = 2}}},
                            .preview = "data:image/jpeg;base64,AA=="};
  EXPECT_EQ(
      serialize_geographic_file(exif),
      R"({"provider":"embedded-exif-gps-v1","document":{"points":[{"latitude":1.0,"longitude":2.0,)"
      R"("altitude":null,"time":null,"name":null}],"lines":[]},)"
      R"("preview":"data:image/jpeg;base64,AA=="})");
}

TEST(MediaRecords, ImageDimensions) {
  // The width is the largest unsigned 32-bit value, so a writer that went through a signed 32-bit
  // number would print -1 here.
  EXPECT_EQ(serialize_image_dimensions({.width = 4294967295U, .height = 1}),
            R"({"width":4294967295,"height":1})");
}

TEST(MediaRecords, ImageTransformReading) {
  // One `expected` column serves both outcomes, because a record's JSON and an error text cannot
  // be mistaken for each other.
  struct Case {
    std::string_view input;
    std::string_view expected;  // the record written back, or the error text
  };
  // Accepted forms are an object with the three keys or an array of three in the order rotation,
  // flipX, flipY. Rotation is a signed 32-bit integer: 2147483647 is read, 2147483648 is refused,
  // and 90.0 is refused although it is whole. It need not be a multiple of 90. Flags must be real
  // booleans, so 1 and null fail. Unknown keys are errors and key names are case-sensitive. With
  // several keys absent the first in declaration order is named: {"rotation": 90} reports `flipX`,
  // not `flipY`.
  const Case cases[] = {
      {R"({"rotation": 90, "flipX": false, "flipY": true})",
       R"({"rotation":90,"flipX":false,"flipY":true})"},
      {R"({"rotation": -90, "flipX": true, "flipY": false})",
       R"({"rotation":-90,"flipX":true,"flipY":false})"},
      {R"({"rotation": 2147483647, "flipX": false, "flipY": false})",
       R"({"rotation":2147483647,"flipX":false,"flipY":false})"},
      {"[0, false, true]", R"({"rotation":0,"flipX":false,"flipY":true})"},
      {R"({"rotation": 90})", "missing field `flipX`"},
      {"{}", "missing field `rotation`"},
      {R"({"rotation": 2147483648, "flipX": false, "flipY": false})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"rotation": -2147483649, "flipX": false, "flipY": false})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"rotation": 90.0, "flipX": false, "flipY": false})",
       "invalid type: floating point `90.0`, expected i32"},
      {R"({"rotation": "90", "flipX": false, "flipY": false})",
       R"(invalid type: string "90", expected i32)"},
      {R"({"rotation": null, "flipX": false, "flipY": false})", "invalid type: null, expected i32"},
      {R"({"rotation": 0, "flipX": null, "flipY": false})",
       "invalid type: null, expected a boolean"},
      {R"({"rotation": 0, "flipX": 1, "flipY": false})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"rotation": 0, "flipX": false, "flipY": false, "scale": 2})",
       "unknown field `scale`, expected one of `rotation`, `flipX`, `flipY`"},
      {R"({"Rotation": 0, "flipX": false, "flipY": false})",
       "unknown field `Rotation`, expected one of `rotation`, `flipX`, `flipY`"},
      {"[0, false]", "invalid length 2, expected struct ImageTransform with 3 elements"},
      {"[0, false, true, 1]", "invalid length 4, expected fewer elements in array"},
      {"90", "invalid type: integer `90`, expected struct ImageTransform"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto read = read_image_transform(json::parse_value(c.input));
    // The reader returns either a record or an error, so the result must be tested before it is
    // dereferenced. Writing the record back lets one comparison cover the three fields.
    EXPECT_EQ(read ? json::to_text(*read) : read.error().text(), c.expected);
  }
}

// An input with two mistakes reports only one of them, and which one depends on the order of the
// visit. In both inputs `flipX` holds a wrong value and a second key is unknown, so only the place
// of that unknown key changes the message.
TEST(MediaRecords, ImageTransformKeyOrderDecidesTheFirstError) {
  // Parsed arguments are visited in byte order: "Z" sorts before "flipX",
  // "zoom" after it.
  EXPECT_EQ(read_image_transform(json::parse_value(R"({"flipX": 1, "Z": 0})")).error().text(),
            "unknown field `Z`, expected one of `rotation`, `flipX`, `flipY`");
  // Here `flipX` is reached first, so its type error is reported and `zoom` is never mentioned.
  EXPECT_EQ(read_image_transform(json::parse_value(R"({"flipX": 1, "zoom": 0})")).error().text(),
            "invalid type: integer `1`, expected a boolean");
  // From text the first key standing in the text decides, and keys may not repeat.
  EXPECT_EQ(json::testing::without_position(json::testing::text_error<ImageTransform>(
                R"({"rotation": 0, "rotation": 90, "flipX": false, "flipY": false})")),
            "duplicate field `rotation`");
}

TEST(PlayerRecords, Replies) {
  using fs::AudioBrowserEntryKind;
  // The page holds one folder and one track to cover both kind texts, "folder" and "track". Note
  // that `has_more` is written in camel case as `hasMore`, unlike the snake case keys of the media
  // information reply.
  const fs::AudioBrowserPage page{
      .entries = {{.name = "Albums", .kind = AudioBrowserEntryKind::Folder},
                  {.name = "a.flac", .kind = AudioBrowserEntryKind::Track}},
      .has_more = true};
  EXPECT_EQ(fs::serialize_audio_browser_page(page),
            R"({"entries":[{"name":"Albums","kind":"folder"},{"name":"a.flac","kind":"track"}],)"
            R"("hasMore":true})");
  // A default page still writes both keys, with an empty list and false, so a reader need not
  // handle a missing key.
  EXPECT_EQ(fs::serialize_audio_browser_page({}), R"({"entries":[],"hasMore":false})");

  // The entries stand in the order b, a on purpose: a playlist has a playing order, and a writer
  // that sorted by name or path would fail here.
  const fs::PlayerPlaylist playlist{
      .playlist_path = "/m/p.m3u8",
      .label = "p",
      .entries = {{.path = "/m/b.mp3", .name = "b"}, {.path = "/m/a.mp3", .name = "a"}}};
  EXPECT_EQ(fs::serialize_player_playlist(playlist),
            R"({"playlistPath":"/m/p.m3u8","label":"p","entries":[{"path":"/m/b.mp3","name":"b"},)"
            R"({"path":"/m/a.mp3","name":"a"}]})");
  // The reply is an object with a single key, not a bare path text.
  EXPECT_EQ(fs::serialize_created_playlist({.playlist_path = "/m/new.m3u8"}),
            R"({"playlistPath":"/m/new.m3u8"})");
}

}  // namespace
}  // namespace tx::media
