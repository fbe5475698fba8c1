/*
 * Checks how file requests from viewer windows are answered, first the parsing of Range headers
 * alone and then complete responses. The fixture holds one temporary tree and one ViewerSecurity
 * per test: a test makes files in the tree, registers a folder for a viewer's label where needed,
 * and sends the encoded path through serve_viewer_asset under a window label. That label decides
 * access, so a viewer must be registered before its request, while "main" is served here without
 * registration. Response headers are compared by order as well as by value, and bodies arrive
 * either in memory or as an open file with an offset and length.
 */
#include "viewers/viewer_asset.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include <fmt/format.h>

#include "viewer_test_support.h"

namespace tx::viewers {
namespace {

using viewer_test::ViewerTree;

// Comes back as the allowed origin when the request has no Origin header or an unusable one.
constexpr std::string_view kAppOrigin = "tarvex://localhost";

// Turns a parse result into one line, so that a failed comparison shows readable ranges. A refused
// header gives a word that no list of ranges can produce, and an empty list would give empty text,
// so the two stay distinct.
std::string describe_ranges(const std::optional<std::vector<ByteRange>>& ranges) {
  if (!ranges) return "unsatisfiable";
  std::string text;
  for (const ByteRange& r : *ranges) text += fmt::format("{}{}-{}", text.empty() ? "" : ",", r.start, r.end);
  return text;
}

TEST(ByteRanges, Table) {
  struct Case {
    std::string header;
    std::uint64_t size;
    std::string expected;
  };
  // Sixteen ranges is the most a header may hold. The last case adds a seventeenth, and the whole
  // header is refused rather than shortened.
  std::string sixteen = "bytes=0-0";
  for (int i = 1; i < 16; ++i) sixteen += fmt::format(",{}-{}", i, i);
  // An end is inclusive and limited twice, by the file and by a span of 1,048,576 bytes: "10-"
  // followed by the largest 64-bit number ends at 10 + 1048576 - 1 = 1048585. A suffix longer than
  // the file gives the whole file. One bad item, even an empty one between two commas, voids the
  // entire header. Order and duplicates are kept as sent, and a number of 2^64 is refused instead
  // of wrapping to zero.
  const Case cases[] = {
      {"bytes=0-", 10'000'000, "0-1048575"},
      {"bytes=-500", 100, "0-99"},
      {"bytes=-0", 100, "unsatisfiable"},
      {"bytes=100-", 100, "unsatisfiable"},
      {"bytes=5-2", 100, "unsatisfiable"},
      {"bytes=0-999", 100, "0-99"},
      {"bytes=0-1", 0, "unsatisfiable"},
      {"bytes=0-1, 4-5", 100, "0-1,4-5"},
      {"bytes=4-5,0-1,0-1", 100, "4-5,0-1,0-1"},
      {"bytes=0-1,,2-3", 100, "unsatisfiable"},
      {"bytes =0-1", 100, "unsatisfiable"},
      {"Bytes=0-1", 100, "unsatisfiable"},
      {"bytes=+3-+4", 100, "3-4"},
      {"bytes=-3-4", 100, "unsatisfiable"},
      {"bytes=+-4", 100, "unsatisfiable"},
      {"bytes=18446744073709551616-", 100, "unsatisfiable"},
      {"bytes=2000000-", 1'048'576, "unsatisfiable"},
      {"bytes=10-18446744073709551615", 5'000'000, "10-1048585"},
      {sixteen, 100, describe_ranges(std::vector<ByteRange>{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}, {10, 10}, {11, 11}, {12, 12}, {13, 13}, {14, 14}, {15, 15}})},
      {sixteen + ",16-16", 100, "unsatisfiable"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe_ranges(parse_byte_ranges(c.header, c.size)), c.expected) << c.header;
}

class AssetProtocol : public ::testing::Test {
 protected:
  // Encodes all bytes of the path, its slashes included, behind one plain slash: "/x" becomes
  // "/%2F%78". The encoded leading slash is what keeps the path absolute after decoding.
  std::string url_of(const std::string& path) {
    std::string url = "/";
    for (const unsigned char c : path) url += fmt::format("%{:02X}", c);
    return url;
  }
  // Leaves out the delivery argument, so ranges asked through this helper come back in the body.
  AssetResponse get(std::string_view window, const std::string& path, HeaderList headers = {},
                    std::string method = "GET") {
    return serve_viewer_asset(security_, window, AssetRequest{method, url_of(path), std::move(headers)},
                              kAppOrigin);
  }
  void allow(std::string label, const std::string& path, bool directory) {
    // The registration is made in the name of "main". A failed ASSERT leaves only this helper and
    // not the calling test, which then goes on without the grant.
    ASSERT_TRUE(register_viewer_resource(security_, "main", std::move(label), path, directory));
  }
  static std::string header_names(const AssetResponse& response) {
    std::string names;
    for (const auto& [name, value] : response.headers) names += name + ";";
    return names;
  }
  static std::string header(const AssetResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
      if (key == name) return value;
    }
    return "<none>";
  }

  ViewerTree tree_;
  // gtest builds a new fixture object for each test, so no grant carries over from one to the
  // next.
  ViewerSecurity security_;
};

TEST_F(AssetProtocol, AccessByWindowAndRegistration) {
  const std::string inside = tree_.file("Photos/a b.jpg", "jpeg!");
  const std::string sibling = tree_.file("Other/c.jpg");
  allow("viewer-1", tree_.at("Photos"), true);
  struct Case {
    std::string window;
    std::string path;
    int status;
  };
  // The main window gets 403 and not 404 for a file that does not exist. A viewer reaches what
  // lies under its registered folder but not a sibling folder, and a label without registration
  // reaches nothing, even for a path granted to another window.
  const Case cases[] = {
      {"main", inside, 200},
      {"main", tree_.at("missing.jpg"), 403},
      {"viewer-1", inside, 200},
      {"viewer-1", sibling, 403},
      {"viewer-1", tree_.at("Photos"), 404},  // admitted, but a folder is not a file
      {"viewer-2", inside, 403},
  };
  for (const Case& c : cases) {
    const AssetResponse response = get(c.window, c.path);
    EXPECT_EQ(response.status, c.status) << c.window << " " << c.path;
    // Refusals carry no headers and no body, so they tell the page nothing beyond the status.
    if (c.status != 200) {
      EXPECT_TRUE(response.headers.empty());
      EXPECT_TRUE(response.body.empty());
    }
  }
  remove_viewer_resources(security_, "viewer-1");
  // The same request gave 200 above, so access is decided at the time of the request and ends with
  // the registration.
  EXPECT_EQ(get("viewer-1", inside).status, 403);
}

TEST_F(AssetProtocol, UrlPathDecoding) {
  const std::string file = tree_.file("x/a b.jpg", "ab");
  EXPECT_EQ(serve_viewer_asset(security_, "main", {"GET", "/" + file.substr(1), {}}, kAppOrigin).status, 403)
      << "a path without its leading slash is relative";
  // Plain leading slashes are dropped and the encoded one stays as the root. A plus sign is not
  // turned into a space, and "%zz" is kept as it is because it is not a valid escape.
  EXPECT_EQ(asset_file_path("///%2Fx%2Fa%20b+%zz.jpg"), "/x/a b+%zz.jpg");
  // The byte FF cannot occur in UTF-8, so there is no path at all, and the request below ends in
  // 404 before access could matter.
  EXPECT_EQ(asset_file_path("/%FF"), std::nullopt);
  EXPECT_EQ(serve_viewer_asset(security_, "main", {"GET", "/%FF", {}}, kAppOrigin).status, 404);
  EXPECT_EQ(get("main", file).body, "ab");
}

TEST_F(AssetProtocol, WholeFileHeadersInOrder) {
  // The capital extension must still lead to the JPEG content type.
  const std::string file = tree_.file("p.JPG", "0123456789");
  const AssetResponse whole = get("main", file);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(header_names(whole),
            "Content-Type;Access-Control-Allow-Origin;X-Content-Type-Options;Accept-Ranges;"
            "Cache-Control;Content-Security-Policy;Content-Length;");
  EXPECT_EQ(header(whole, "Content-Type"), "image/jpeg");
  EXPECT_EQ(header(whole, "Access-Control-Allow-Origin"), kAppOrigin);
  EXPECT_EQ(header(whole, "Content-Security-Policy"),
            "default-src 'none'; img-src data:; style-src 'unsafe-inline'; sandbox");
  EXPECT_EQ(header(whole, "Content-Length"), "10");
  EXPECT_EQ(whole.body, "0123456789");

  // A sandboxed page's opaque origin comes back; one with a control byte does not.
  EXPECT_EQ(header(get("main", file, {{"origin", "null"}}), "Access-Control-Allow-Origin"), "null");
  EXPECT_EQ(header(get("main", file, {{"Origin", "a\x01"}}), "Access-Control-Allow-Origin"), kAppOrigin);

  // HEAD ignores the range: status and length describe the whole file, and only the body is
  // missing.
  const AssetResponse head = get("main", file, {{"Range", "bytes=0-1"}}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(header(head, "Content-Length"), "10");
  EXPECT_TRUE(head.body.empty());
  // Method names are case-sensitive, so "get" is refused like POST. Unlike the bare 403 answers, a
  // 405 does carry headers, though no length.
  for (const std::string method : {"POST", "OPTIONS", "get"}) {
    const AssetResponse refused = get("main", file, {}, method);
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(header(refused, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(refused, "Content-Length"), "<none>");
  }
  EXPECT_EQ(header(get("main", tree_.file("noext")), "Content-Type"), "application/octet-stream");
}

TEST_F(AssetProtocol, Ranges) {
  const std::string file = tree_.file("t.txt", "0123456789");
  const AssetResponse one = get("main", file, {{"Range", "bytes=2-4"}});
  EXPECT_EQ(one.status, 206);
  // Compared with a whole file, a single range adds the exposed headers and Content-Range, both
  // placed before the length.
  EXPECT_EQ(header_names(one),
            "Content-Type;Access-Control-Allow-Origin;X-Content-Type-Options;Accept-Ranges;"
            "Cache-Control;Content-Security-Policy;Access-Control-Expose-Headers;Content-Range;"
            "Content-Length;");
  EXPECT_EQ(header(one, "Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(one.body, "234");

  const AssetResponse refused = get("main", file, {{"Range", "bytes=10-"}});
  EXPECT_EQ(refused.status, 416);
  EXPECT_EQ(header(refused, "Content-Range"), "bytes */10");
  EXPECT_TRUE(refused.body.empty());
  // A header value with a byte outside ASCII is treated as an unsatisfiable range; it does not
  // fall back to sending the whole file.
  EXPECT_EQ(get("main", file, {{"Range", "bytes=0-1\x80"}}).status, 416);
  // An empty file has no first byte, so even "0-" cannot be met.
  EXPECT_EQ(header(get("main", tree_.file("empty", ""), {{"Range", "bytes=0-"}}), "Content-Range"),
            "bytes */0");

  const AssetResponse several = get("main", file, {{"Range", "bytes=0-1, 4-5"}});
  EXPECT_EQ(several.status, 206);
  const std::string type = header(several, "Content-Type");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(type, match, std::regex("multipart/byteranges; boundary=(tx-asset-[0-9a-f]+)")))
      << type;
  // The boundary differs from response to response, so it is taken from the header and used to
  // build the expected body.
  const std::string boundary = match[1];
  EXPECT_NE(boundary, "tx-asset-0");
  // Each part repeats the type and its own range and ends with a line break before the next
  // boundary; the final boundary has two extra dashes. The length checked below counts all this
  // framing, not just the four file bytes.
  EXPECT_EQ(several.body, fmt::format("--{0}\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/10\r\n\r\n01\r\n"
                                      "--{0}\r\nContent-Type: text/plain\r\nContent-Range: bytes 4-5/10\r\n\r\n45\r\n"
                                      "--{0}--\r\n",
                                      boundary));
  EXPECT_EQ(header(several, "Content-Length"), std::to_string(several.body.size()));
}

TEST_F(AssetProtocol, LargeWholeFileIsStreamedNotRead) {
  const std::string file = tree_.file("big.bin");
  // Growing the file by resizing gives it the needed length, one byte past the buffering limit,
  // without writing its content.
  std::filesystem::resize_file(file, kLargestBufferedBody + 1);
  AssetResponse response = get("main", file);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body.empty());
  ASSERT_TRUE(response.file_body.has_value());
  EXPECT_TRUE(response.file_body->file.valid());
  EXPECT_EQ(response.file_body->length, kLargestBufferedBody + 1);
  EXPECT_EQ(header(response, "Content-Length"), std::to_string(kLargestBufferedBody + 1));
  // A range of it is still read at once.
  EXPECT_EQ(get("main", file, {{"Range", "bytes=0-"}}).body.size(), kMaxRangeBytes);
}

// A server writing to a socket asks for large single ranges as open files;
// small ones and several ranges are still built in memory.
TEST_F(AssetProtocol, LargeRangesCanBeDeliveredFromTheFile) {
  const std::string file = tree_.file("big.bin");
  // Three times the range limit ensures that the open-ended range below is shortened by the limit
  // and not by the end of the file.
  std::filesystem::resize_file(file, 3 * kMaxRangeBytes);
  const auto ask = [&](std::string range) {
    return serve_viewer_asset(security_, "main", AssetRequest{"GET", url_of(file), {{"Range", std::move(range)}}},
                              kAppOrigin, RangeDelivery::FromFile);
  };
  AssetResponse large = ask("bytes=100-");
  EXPECT_EQ(large.status, 206);
  EXPECT_TRUE(large.body.empty());
  ASSERT_TRUE(large.file_body.has_value());
  EXPECT_EQ(large.file_body->offset, 100u);
  EXPECT_EQ(large.file_body->length, kMaxRangeBytes);
  // The last byte is inclusive, hence the - 1: the range starts at 100 and holds kMaxRangeBytes
  // bytes.
  EXPECT_EQ(header(large, "Content-Range"), fmt::format("bytes 100-{}/{}", 100 + kMaxRangeBytes - 1, 3 * kMaxRangeBytes));
  EXPECT_EQ(header(large, "Content-Length"), std::to_string(kMaxRangeBytes));

  // Ends are inclusive, so a last byte of kSmallestStreamedRange - 2 gives a length one below the
  // threshold, the largest range still built in memory.
  const AssetResponse small = ask(fmt::format("bytes=0-{}", kSmallestStreamedRange - 2));
  EXPECT_FALSE(small.file_body.has_value());
  EXPECT_EQ(small.body.size(), kSmallestStreamedRange - 1);
  EXPECT_FALSE(ask("bytes=0-99999,200000-299999").file_body.has_value());
}

TEST_F(AssetProtocol, SpecialFilesAreNotOpenedForReading) {
  const std::string fifo = tree_.at("pipe");
  // A pipe without a writer would block an ordinary open for reading, so the 404 must come without
  // waiting on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(get("main", fifo).status, 404);
}

}  // namespace
}  // namespace tx::viewers
