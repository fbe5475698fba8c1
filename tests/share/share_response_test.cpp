/*
 * Pins the text rules behind share responses: the fixed headers, percent encoding and its decoding
 * into path segments, valid names, byte ranges, HTML escaping and content types. The functions are
 * called directly with literal input, without a server or files. Most tests are tables in which
 * neighbouring entries mark the two sides of a limit.
 */
#include "share/share_response.h"

#include <gtest/gtest.h>

namespace tx::share {
namespace share_response_test {

TEST(ShareResponse, HardeningHeadersComeInOrderWithoutAContentType) {
  const http::Response response = hardened_text_response(404, "x");
  const http::HeaderList expected = {
      {"Cache-Control", "no-store"},
      {"x-content-type-options", "nosniff"},
      {"referrer-policy", "no-referrer"},
      {"content-security-policy",
       "default-src 'none'; media-src 'self'; img-src 'self'; style-src 'unsafe-inline'; frame-ancestors 'none'; "
       "sandbox allow-downloads allow-same-origin"},
  };
  EXPECT_EQ(response.status, 404);
  // The lists are compared whole, so an added header, a Content-Type included, or a changed order
  // fails.
  EXPECT_EQ(response.headers, expected);
  EXPECT_EQ(response.body, "x");
}

TEST(ShareResponse, PercentEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(share_percent_encode("b c#.txt"), "b%20c%23.txt");
  EXPECT_EQ(share_percent_encode("ü.png"), "%C3%BC.png");
  // The slash is encoded too, so this suits a single path segment and not a whole path.
  EXPECT_EQ(share_percent_encode("A-z_0.9~/?"), "A-z_0.9~%2F%3F");
}

// Device names are refused in any letter case and with an extension, but only as the full stem:
// "console", "CON-x" and "com10" pass. The bytes C2 85 are a control character in UTF-8, refused
// like the ASCII ones.
TEST(ShareResponse, NameRule) {
  const struct {
    std::string_view name;
    bool valid;
  } cases[] = {
      {"CON.txt", false}, {"com1", false}, {"LPT9.log", false}, {"nul", false}, {"a.", false},
      {"x:y", false},     {"end ", false}, {"", false},         {".", false},   {"..", false},
      {"a\x01", false},   {"a\x7f", false}, {"a\xC2\x85z", false}, {"q?", false}, {"p|q", false},
      {"COM0", true},     {"console", true}, {".gitignore", true}, {"CON-x", true}, {"é.txt", true},
      {"com10", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_share_name(c.name), c.valid) << c.name;
}

// Empty segments vanish, and the name rule applies after decoding: "/a%2e%2e/" becomes "a..",
// which ends in a dot. An encoded slash is refused, as it would hide a separator inside a segment.
TEST(ShareResponse, PathDecoding) {
  using Segments = std::vector<std::string>;
  EXPECT_EQ(std::get<Segments>(split_share_path("//a//b/")), (Segments{"a", "b"}));
  EXPECT_EQ(std::get<Segments>(split_share_path("/a%20b/%C3%BC")), (Segments{"a b", "ü"}));
  EXPECT_EQ(std::get<Segments>(split_share_path("/")), Segments{});
  const struct {
    std::string path;
    int status;
  } refused[] = {
      {"/a%2e%2e/", 400}, {"/%zz", 400}, {"/a%2", 400}, {"/%ff", 400}, {"/a%2Fb", 400}, {"/CON", 400},
      {"/" + std::string(8192, 'a'), 414},
  };
  for (const auto& c : refused)
    EXPECT_EQ(std::get<PathStatus>(split_share_path(c.path)).status, c.status) << c.path.substr(0, 20);
  // The leading slash makes this 8192 bytes, the longest path accepted; the refused one above has
  // 8193.
  EXPECT_TRUE(std::holds_alternative<Segments>(split_share_path("/" + std::string(8191, 'a'))));
}

// Both ends are inclusive. Of 1000 bytes, "-200" means 1000 - 200 = 800 up to 999; a longer suffix
// starts at 0, and an end past the last byte is cut to 999. An empty file has no byte to give, so
// even "0-" is invalid.
TEST(ShareResponse, ByteRanges) {
  const struct {
    const char* header;
    std::uint64_t size;
    RangeRequest expected;
  } cases[] = {
      {nullptr, 1000, NoRange{}},
      {"bytes=0-", 1000, ByteRange{0, 999}},
      {"bytes=500-2000", 1000, ByteRange{500, 999}},
      {"bytes=-200", 1000, ByteRange{800, 999}},
      {"bytes=-5000", 1000, ByteRange{0, 999}},
      {"bytes=+5-+6", 1000, ByteRange{5, 6}},
      {"bytes=999-999", 1000, ByteRange{999, 999}},
      {"bytes=1000-", 1000, InvalidRange{}},
      {"bytes=-0", 1000, InvalidRange{}},
      {"bytes=5-4", 1000, InvalidRange{}},
      {"bytes=0-1,4-5", 1000, InvalidRange{}},
      {"Bytes=0-1", 1000, InvalidRange{}},
      {"bytes= 0-1", 1000, InvalidRange{}},
      {"bytes=+-1", 1000, InvalidRange{}},
      {"bytes=5", 1000, InvalidRange{}},
      {"bytes=-", 1000, InvalidRange{}},
      {"bytes=99999999999999999999-", 1000, InvalidRange{}},
      {"bytes=0-", 0, InvalidRange{}},
      {"bytes", 1000, InvalidRange{}},
  };
  for (const auto& c : cases) {
    const std::string text = c.header ? c.header : "";
    // A null pointer stands for a request without the header, which differs from a header that
    // cannot be parsed.
    EXPECT_EQ(parse_byte_range(c.header ? &text : nullptr, c.size), c.expected) << text;
  }
}

TEST(ShareResponse, EscapingAndContentTypes) {
  EXPECT_EQ(escape_html(R"(<a href="x">&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
  const struct {
    std::string_view name;
    std::string_view type;
  } cases[] = {
      {"PHOTO.JPG", "image/jpeg"}, {"a/b.c/movie.mp4", "video/mp4"}, {"x.ts", "video/vnd.dlna.mpeg-tts"},
      {"s.srt", "application/x-subrip"}, {"README", "application/octet-stream"},
      {".bashrc", "application/octet-stream"}, {"a.nosuchext", "application/octet-stream"},
      {"a.\xff", "application/octet-stream"}, {"t.m4a", "audio/m4a"},
  };
  // Only the last path component counts, in any letter case, and a leading dot starts a name, not
  // an extension.
  for (const auto& c : cases) EXPECT_EQ(content_type_for_path(c.name), c.type) << c.name;
  EXPECT_TRUE(is_media_file("song.MP3"));
  // Subtitles count as media files too.
  EXPECT_TRUE(is_media_file("subs.ASS"));
  EXPECT_TRUE(is_media_file("a.vtt"));
  EXPECT_FALSE(is_media_file("notes.txt"));
  EXPECT_FALSE(is_media_file(".srt"));
}

}  // namespace share_response_test
}  // namespace tx::share
