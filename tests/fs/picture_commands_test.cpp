// Folder artwork, the thumbnail cache and the picture commands as the page
// calls them, on pictures made by ImageMagick in the tests.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "fs/file_type_icons.h"
#include "fs/folder_artwork.h"
#include "fs/thumbnails.h"
#include "json/json.h"
#include "media/modern_image.h"
#include "operations/operation_registry.h"
#include "test_support/app_fixture.h"
#include "test_support/environment_override.h"
#include "test_support/result_text.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::fs {
namespace picture_commands_test {
namespace stdfs = std::filesystem;

// Looks through PATH in order and returns the first executable match, skipping empty parts. It
// throws when nothing is found, so a missing tool fails the test by name. Since PATH is read at
// each call, a test that overrides it must fetch its tools beforehand.
stdfs::path program(const std::string& name) {
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
  for (std::string folder; std::getline(path, folder, ':');)
    if (!folder.empty() && ::access((stdfs::path(folder) / name).c_str(), X_OK) == 0) return stdfs::path(folder) / name;
  throw std::runtime_error(name + " is missing: scripts/setup installs it");
}

// A picture of that size from ImageMagick (the format from the extension).
void picture(const stdfs::path& path, unsigned width, unsigned height) {
  // The gradient is only filler; what the tests depend on is the pixel size and the format.
  const auto made = test::run_process(program("convert-im6.q16"),
                                      {"-size", std::to_string(width) + "x" + std::to_string(height), "gradient:red-blue",
                                       path.string()},
                                      "");
  // A fatal assertion leaves only this helper, not the test that called it, so the caller runs on
  // without its picture and may report further failures after this one.
  ASSERT_EQ(made.exit_code, 0) << made.err;
}

// Gives the format and pixel size as one text, such as `JPEG 100x50`. The exit code is not looked
// at: a file that cannot be read shows up as a text that does not match.
std::string identify(const stdfs::path& path) {
  return test::run_process(program("identify"), {"-format", "%m %wx%h", path.string()}, "").out;
}

// Expects a data URL and decodes all that follows its first comma. The caller checks the
// `data:image/jpeg;base64,` prefix before coming here.
std::string data_url_bytes(const std::string& url) {
  // Base64 back, through the decoder the oracle uses.
  const auto comma = url.find(',');
  const auto result = test::run_process(program("base64"), {"-d"}, url.substr(comma + 1));
  return result.out;
}

class Pictures : public ::testing::Test {
 protected:
  // Creates parents as well, so nested names such as `data/thumbnailers` work, and a folder that
  // exists already is no error.
  stdfs::path folder(const std::string& name) {
    const stdfs::path path = temp_.path() / name;
    stdfs::create_directories(path);
    return path;
  }
  // Must stay declared before `cache_home_`, whose initializer uses its path. Members are
  // destroyed in reverse, so the override ends while the folder still exists.
  test::TempDir temp_;
  // Sends the thumbnail cache into the temporary folder, so entries left by another run or by the
  // user cannot answer a test, and a test can count what was written.
  test::EnvironmentOverride cache_home_{"XDG_CACHE_HOME", (temp_.path() / "cache").string()};
};

TEST(ArtworkScore, ShapesSizesAndNames) {
  // Scores are written as sums to keep their parts visible: shape, then words in the name, then
  // size. In every scored row the size part equals width times height divided by 200,000, rounded
  // down and capped at 25: 1000x1500 gives 7, while 5000x5000 would give 125 and gets 25. `Album
  // Cover Front` earns its 30 once although two of its words could count, and `banner` takes 45
  // away.
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, const char*, std::optional<std::int32_t>>> cases = {
      {1000, 1500, "film-poster", 80 + 35 + 7},
      {1920, 1080, "film-fanart", std::nullopt},
      {500, 500, "x", 65 + 1},
      {179, 179, "cover", std::nullopt},
      {600, 600, "Album Cover Front", 65 + 30 + 1},
      {600, 1000, "poster-banner", 80 + 35 - 45 + 3},
      {8000, 5000, "wide", std::nullopt},
      {5000, 5000, "big", 65 + 25},
      {550, 1000, "edge", 80 + 2},  // 0.55 exactly
      {780, 1000, "edge", 80 + 3},  // 0.78 exactly
  };
  for (const auto& [w, h, stem, score] : cases) EXPECT_EQ(artwork_score(w, h, stem), score) << w << "x" << h << " " << stem;
}

TEST_F(Pictures, ArtworkSearch) {
  // Well-known names in any case, even when small; base names before extensions.
  const auto small = folder("small");
  // At 100 pixels a side this is below the 179x179 picture that the scoring refuses even under the
  // name `cover`, so only the lookup by well-known name can find it.
  picture(small / "Cover.JPG", 100, 100);
  EXPECT_EQ(find_folder_artwork_image(small.string()), (small / "Cover.JPG").string());
  const auto both = folder("both");
  picture(both / "cover.jpg", 200, 200);
  picture(both / "folder.png", 200, 200);
  EXPECT_EQ(find_folder_artwork_image(both.string()), (both / "folder.png").string());

  // Scored: the poster wins, the fan art is no candidate.
  const auto scored = folder("scored");
  // The same sizes and names as in the score table: the poster comes to 122 points and the fan art
  // gets no score at all.
  picture(scored / "film-poster.jpg", 1000, 1500);
  picture(scored / "film-fanart.jpg", 1920, 1080);
  EXPECT_EQ(find_folder_artwork_image(scored.string()), (scored / "film-poster.jpg").string());

  // A well-known name over 20 MiB is refused both ways.
  const auto huge = folder("huge");
  // 2700 x 2700 pixels at three bytes each make 21,870,000 bytes, just above the limit of
  // 20,971,520. The picture is square and large enough to score, so its file size is what must
  // keep it out of the second search too.
  picture(huge / "folder.bmp", 2700, 2700);  // 21.9 MB of BMP
  EXPECT_EQ(find_folder_artwork_image(huge.string()), std::nullopt);

  // Only the first 96 entries are examined.
  const auto crowded = folder("crowded");
  for (int i = 0; i < 96; ++i) std::ofstream(crowded / ("note" + std::to_string(i) + ".txt")) << "x";
  picture(crowded / "late.jpg", 300, 300);
  std::vector<std::string> order;
  // Listing order belongs to the file system, so the picture may turn up anywhere among the 97
  // entries. Index 96 is the 97th place, the only one beyond the limit; in any other place the
  // picture is within the first 96 and nothing is asserted.
  for (const auto& e : stdfs::directory_iterator(crowded)) order.push_back(e.path().filename().string());
  const bool late_is_97th = std::ranges::find(order, "late.jpg") - order.begin() == 96;
  if (late_is_97th) EXPECT_EQ(find_folder_artwork_image(crowded.string()), std::nullopt);

  EXPECT_EQ(find_folder_artwork_image(folder("empty").string()), std::nullopt);
}

// Writes the lowest byte first, so `le(10, 4)` is 0A 00 00 00. The result holds NUL bytes and must
// stay a std::string. `width` may be 8 at most, as a larger shift of a 64-bit value is undefined.
std::string le(std::uint64_t value, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}
// Two digits per byte, leading zeros kept, so the text always has 64 characters. Without the
// padding a byte such as 0A would shorten the name and no longer match.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

TEST_F(Pictures, CacheKeyBytes) {
  const auto dir = folder("album");
  picture(dir / "cover.jpg", 200, 200);
  const stdfs::path art = dir / "cover.jpg";
  // These times are in microseconds and the key holds nanoseconds: 123'000 here becomes
  // 123'000'000 below. The folder's time is set after the picture is written, because adding an
  // entry changes it.
  const struct timeval art_time[2] = {{1'700'000'000, 123'000}, {1'700'000'000, 123'000}};
  const struct timeval dir_time[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ::utimes(art.c_str(), art_time);
  ::utimes(dir.c_str(), dir_time);
  // Spells out the exact bytes that are hashed. Order and field widths are part of the format: a
  // change to either renames every entry, and thumbnails already cached are no longer found. The
  // artwork's size and time and the folder's time are included, so a change to one of them leads
  // to a new entry.
  const std::string expected = dir.string() + le(10, 4) + le(20, 4) + "tx-folder-artwork-v2" + art.string() +
                               le(stdfs::file_size(art), 8) + le(1'700'000'000, 8) + le(123'000'000, 4) + le(0, 8) +
                               le(1'600'000'000, 8) + le(0, 4);
  const auto path = get_folder_artwork_cache_path(dir.string(), art.string(), 10, 20);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, temp_.path() / "cache" / "tarvex" / "tarvex_thumbnail_cache" / (sha256_hex(expected) + "-10x20.jpg"));
  // Working out the path has no side effect: not even the cache folder is created.
  EXPECT_FALSE(stdfs::exists(temp_.path() / "cache"));

  // A modern picture's key starts with its tag; a missing source only drops
  // its metadata; a missing artwork fails.
  const std::string modern = (dir / "gone.AVIF").string();
  // The source does not exist, so its key is only the tag, the path and the two sizes. The tag is
  // chosen by extension in any case, as the capitals of `.AVIF` show.
  EXPECT_EQ(get_folder_artwork_cache_path(modern, std::nullopt, 1, 2).value().filename().string(),
            sha256_hex("tx-modern-image-v2-hdr16" + modern + le(1, 4) + le(2, 4)) + "-1x2.jpg");
  EXPECT_EQ(get_folder_artwork_cache_path(dir.string(), (dir / "none.jpg").string(), 1, 2).error().os_code(), ENOENT);
}

TEST_F(Pictures, PruningKeepsTheNewestAndOnlyCountsItsOwnEntries) {
  const auto cache = folder("prune");
  // Modification times rise with the number, so `000.png` is the oldest. Odd numbers are jpg and
  // even ones png, which puts both kinds on each side of the cut.
  for (int i = 0; i < 800; ++i) {
    const stdfs::path entry = cache / fmt::format("{:03}.{}", i, i % 2 ? "jpg" : "png");
    std::ofstream(entry) << "x";
    const struct timeval t[2] = {{1'000'000 + i, 0}, {1'000'000 + i, 0}};
    ::utimes(entry.c_str(), t);
  }
  // Two files that are not the cache's own: one differs by the capitals in its name, the other by
  // its extension. They must neither be removed nor take up a place in the count.
  std::ofstream(cache / "AAA.JPG") << "x";
  std::ofstream(cache / "x.tmp") << "x";
  // Of 800 entries 768 may stay, so the 32 oldest go, 000 to 031. Were `AAA.JPG` counted, there
  // would be 801 and `032.png` would go as well, which the checks on either side of the cut would
  // show. The byte limit is far away, as each file holds one byte.
  prune_thumbnail_cache(cache, 768, 100'663'296);
  EXPECT_FALSE(stdfs::exists(cache / "031.jpg"));
  EXPECT_TRUE(stdfs::exists(cache / "032.png"));
  EXPECT_TRUE(stdfs::exists(cache / "AAA.JPG"));
  EXPECT_TRUE(stdfs::exists(cache / "x.tmp"));
  // The 768 entries kept plus the two foreign files.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(cache), stdfs::directory_iterator()), 770);
  // The byte limit alone.
  prune_thumbnail_cache(cache, 768, 10);
  // At one byte per file, 10 bytes leave 10 entries; the two foreign files bring the folder to 12.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(cache), stdfs::directory_iterator()), 12);
}

TEST_F(Pictures, CommandsAnswerCacheAndErrors) {
  test::AppFixture app;
  // The states are registered before the first command runs, since the commands take what they
  // share from the application.
  app.app().states().manage<media::DecodeGate>();
  app.app().states().manage<operations::OperationRegistry>();
  const auto photo = temp_.path() / "photo.png";
  picture(photo, 400, 200);
  json::Value args{{"path", photo.string()}, {"width", 100}, {"height", 100}};
  const std::string first = app.run("get_system_thumbnail_file", args);
  ASSERT_TRUE(first.starts_with("ok \"")) << first;
  // An answer is `ok ` followed by JSON. Dropping three characters leaves the quoted string, which
  // the JSON reader turns back into a path.
  const stdfs::path entry = json::from_text<std::string>(first.substr(3));
  EXPECT_EQ(entry.extension(), ".jpg");
  // 400x200 fits the 100x100 box at a quarter of its size, keeping its proportions instead of
  // filling the box.
  EXPECT_EQ(identify(entry), "JPEG 100x50");
  const auto written = stdfs::last_write_time(entry);
  EXPECT_EQ(app.run("get_system_thumbnail_file", args), first);
  EXPECT_EQ(stdfs::last_write_time(entry), written) << "a hit is not rewritten";
  // A changed source gets a new entry.
  const struct timeval t[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ::utimes(photo.c_str(), t);
  // The source's modification time is part of the key, so the same path and box now lead to
  // another file name; the old entry is never overwritten.
  EXPECT_NE(app.run("get_system_thumbnail_file", args), first);

  const std::string inline_url = app.run("get_system_thumbnail", args);
  ASSERT_TRUE(inline_url.starts_with("ok \"data:image/jpeg;base64,")) << inline_url;

  // Folders: artwork in a box of twice the size, or "No folder artwork".
  const auto album = folder("album");
  picture(album / "cover.jpg", 600, 600);
  // Twice 10 is 20 and twice 0 is nothing, yet the result is 64x64: a lower bound applies to the
  // box, so a zero height is accepted and does not give an empty picture.
  const std::string art = app.run("get_system_thumbnail_file", {{"path", album.string()}, {"width", 10}, {"height", 0}});
  ASSERT_TRUE(art.starts_with("ok ")) << art;
  EXPECT_EQ(identify(json::from_text<std::string>(art.substr(3))), "JPEG 64x64");
  const auto bare = folder("bare");
  EXPECT_EQ(app.run("get_system_thumbnail", {{"path", bare.string()}, {"width", 10}, {"height", 10}}), "err No folder artwork");
  EXPECT_EQ(app.run("get_system_thumbnail_file", {{"path", bare.string()}, {"width", 10}, {"height", 10}}),
            "err No folder artwork");
  // Unlike the two thumbnail commands, this one reports absent artwork as null and not as an
  // error. The same holds when the path is a file and not a folder, as the next check shows.
  EXPECT_EQ(app.run("get_folder_artwork", {{"path", bare.string()}, {"width", 10}, {"height", 10}}), "ok null");
  EXPECT_EQ(app.run("get_folder_artwork", {{"path", photo.string()}, {"width", 10}, {"height", 10}}), "ok null");
  // The request is cut to 2048 a side, and the 600x600 cover is enlarged to fill that, so the box
  // asked for cannot make the result arbitrarily large.
  const std::string artwork = app.run("get_folder_artwork", {{"path", album.string()}, {"width", 5000}, {"height", 5000}});
  ASSERT_TRUE(artwork.starts_with("ok \"data:image/jpeg;base64,")) << artwork;
  const auto artwork_file = temp_.path() / "artwork.jpg";
  std::ofstream(artwork_file, std::ios::binary) << data_url_bytes(json::from_text<std::string>(artwork.substr(3)));
  EXPECT_EQ(identify(artwork_file), "JPEG 2048x2048");

  // Undecodable artwork found by name is passed through raw.
  const auto raw = folder("raw");
  std::ofstream(raw / "cover.webp") << "RIFF\x10\0\0\0WEBPVP8 junk";
  EXPECT_EQ(find_folder_artwork_image(raw.string()), std::nullopt) << "its header does not read";

  EXPECT_EQ(app.run("get_image_dimensions", {{"path", photo.string()}}), "ok {\"width\":400,\"height\":200}");
  // Viewer windows never reach the command.
  EXPECT_EQ(app.run("get_decoded_image", {{"path", photo.string()}}, "viewer-1"),
            "err Command get_decoded_image not allowed by ACL");
  // The photo is a PNG, which this command refuses by its signature in the next check. Getting the
  // rotation message here shows that the transform is checked first.
  EXPECT_EQ(app.run("get_decoded_image", {{"path", photo.string()}, {"transform", json::Value::array({45, false, false})}}),
            "err Image rotation must be a quarter turn");
  EXPECT_EQ(app.run("get_decoded_image", {{"path", photo.string()}}), "err Invalid JPEG XL or AVIF signature");
  // The path names a good, non-empty file, so the message can only be about `content`: when given,
  // it takes the place of the file, and an empty array is refused, not treated as absent.
  EXPECT_EQ(app.run("get_decoded_image", {{"path", photo.string()}, {"content", json::Value::array()}}),
            "err Image source is empty or exceeds 64 MiB");
}

// Calls for one item at once never share a temporary and all answer the
// one entry; nothing is left beside it.
TEST_F(Pictures, ConcurrentThumbnailsOfOneItem) {
  const auto photo = temp_.path() / "same.jpg";
  picture(photo, 300, 300);
  media::DecodeGate gate;
  // Plays the export of device items and always fails with a known text, so that text coming back
  // proves a path was handed to it.
  const DeviceItemExport no_devices = [](const std::string&) -> Result<std::string> {
    return fail_text(ErrorKind::Unsupported, "no devices here");
  };
  // Declared after the gate, the photo and the export, which the calls hold by reference. A future
  // from std::async waits in its destructor, so even when an assertion returns early the threads
  // end before those objects do.
  std::vector<std::future<Result<std::string>>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      // The launch policy forces a thread for each call. With the default policy the calls could
      // be put off until they are waited for and would then run one after another.
      return write_system_thumbnail_file(gate, no_devices, photo.string(), 64, 64);
    }));
  std::optional<std::string> answer;
  for (auto& call : calls) {
    const auto result = test::get_within(call, "a thumbnail call");
    ASSERT_TRUE(result) << result.error().text();
    // The first result has nothing to compare with; each later one must equal the one before it,
    // so all eight name the same file.
    if (answer) EXPECT_EQ(*result, *answer);
    answer = *result;
  }
  const stdfs::path cache = stdfs::path(*answer).parent_path();
  // Exactly one file: eight calls made one entry, and each temporary was renamed or removed.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(cache), stdfs::directory_iterator()), 1);
  EXPECT_EQ(identify(*answer), "JPEG 64x64");

  EXPECT_EQ(test::result_text(write_system_thumbnail_file(gate, no_devices, "device://Phone/a.jpg", 1, 1)),
            "no devices here");
}

// A caller's box enlarges a small picture only up to the largest side a
// thumbnail is made at, however large the box asked for.
TEST(ThumbnailEncoding, AHugeBoxIsBounded) {
  // Two pixels side by side, red and blue, at three bytes each. The 2:1 shape makes width and
  // height differ, so swapping them would be noticed.
  media::DecodedImage image{.width = 2, .height = 1, .bands = 3, .bytes_per_sample = 1,
                            .pixels = {255, 0, 0, 0, 0, 255}};
  const auto jpeg = encode_thumbnail_image(std::move(image), 4'000'000'000u, 4'000'000'000u, 80);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  // FF C0 marks the baseline frame header of a JPEG. Behind the two marker bytes come two of
  // length and one of precision, then the height at offset 5 and the width at offset 7, each with
  // its high byte first.
  const auto sof = jpeg->find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // The casts to unsigned char matter: where char is signed, a byte of 80 or more would otherwise
  // be widened to a negative number and spoil the sum.
  const auto be16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>((*jpeg)[at])) << 8 |
           static_cast<unsigned char>((*jpeg)[at + 1]);
  };
  // The longer side stops at 4096 and the other follows the proportions: 4096 / 2 is 2048.
  EXPECT_EQ(be16(sof + 7), 4'096u);  // width
  EXPECT_EQ(be16(sof + 5), 2'048u);  // height
}

}  // namespace picture_commands_test
}  // namespace tx::fs

namespace tx::fs {
namespace picture_commands_test {

TEST(FileTypeIcons, Normalisation) {
  // Blanks around the text and any number of leading dots are dropped and capitals folded; what is
  // left must not be empty or hold an inner dot or underscore. The alphabet rows pin the length: a
  // to x is 24 letters and passes, a to y is 25 and does not.
  const std::vector<std::pair<const char*, std::optional<std::string>>> names = {
      {".TXT", "txt"}, {"txt", "txt"}, {"  .txt \t", "txt"}, {"..mp3", "mp3"}, {"", std::nullopt},
      {".", std::nullopt}, {"...", std::nullopt}, {"tar.gz", std::nullopt}, {"my_ext", std::nullopt},
      {"abcdefghijklmnopqrstuvwxy", std::nullopt}, {"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
  };
  for (const auto& [text, normal] : names) EXPECT_EQ(normalize_icon_extension(text), normal) << text;

  // The icons themselves are asked of the headless host (tests/main): GIO
  // keeps the data folders it first saw for the whole process.
}

}  // namespace picture_commands_test
}  // namespace tx::fs

namespace tx::fs {
namespace picture_commands_test {

// Thumbnailers of the data home for a type that is no picture: their
// output, their sandbox, their time limit, and nothing without bwrap. The
// document carries its picture as Base64 text, as the thumbnailer sees
// nothing of ours beyond its input.
TEST_F(Pictures, DesktopThumbnailersRunInASandbox) {
  const auto data = folder("data");
  const auto thumbnailers = folder("data/thumbnailers");
  test::EnvironmentOverride data_home("XDG_DATA_HOME", data.string());
  // Points at a folder that does not exist, so the thumbnailers installed on the machine take no
  // part and the one written below is the only choice.
  test::EnvironmentOverride data_dirs("XDG_DATA_DIRS", (temp_.path() / "none").string());
  const auto fixture = temp_.path() / "made.png";
  picture(fixture, 300, 150);
  // A path outside what the thumbnailer may write. The script tries to create it, and its absence
  // afterwards is the evidence that the sandbox holds.
  const auto outside = temp_.path() / "escaped";
  const auto script = temp_.path() / "thumbnail.sh";
  // The script gets the input as its first argument and the output as its second, in the order of
  // the Exec line below. A failed touch does not end it, so the picture is still made when the
  // sandbox refuses the write. An input with `slow` in its name sleeps for 30 seconds, well past
  // the limit tested further down.
  std::ofstream(script) << "#!/bin/sh\n"
                        << "case \"$1\" in *slow*) sleep 30;; esac\n"
                        << "touch '" << outside.string() << "' 2>/dev/null\n"
                        << "base64 -d \"$1\" > \"$2\"\n";
  ::chmod(script.c_str(), 0755);
  std::ofstream(thumbnailers / "fake.thumbnailer") << "[Thumbnailer Entry]\nTryExec=sh\nExec=" << script.string()
                                                   << " %i %o %s\nMimeType=text/x-made-up;application/pdf;\n";
  const auto document = temp_.path() / "paper.pdf";
  std::ofstream(document) << test::run_process(program("base64"), {fixture.string()}, "").out;

  // The decoded picture is 300x150, so the 100x100 box gives 100x50. The size shows that the
  // script's output was really read and scaled.
  const auto made = render_system_thumbnail(document.string(), 100, 100);
  ASSERT_TRUE(made) << made.error().text();
  std::ofstream(temp_.path() / "made.jpg", std::ios::binary) << *made;
  EXPECT_EQ(identify(temp_.path() / "made.jpg"), "JPEG 100x50");
  EXPECT_FALSE(stdfs::exists(outside)) << "the thumbnailer wrote outside its folder";

  const auto slow = temp_.path() / "slow.pdf";
  std::ofstream(slow) << "%PDF";
  // This check waits out the whole limit, so the test takes at least ten seconds.
  EXPECT_EQ(test::result_text(render_system_thumbnail(slow.string(), 100, 100)),
            "GetImage failed: the thumbnailer was stopped after 10 s");

  // Kept for last, because the override lasts to the end of the test and `program` would find
  // nothing after it. The same document rendered a moment ago, so the failure shows that a
  // thumbnailer is refused, not run without its sandbox, and that the earlier result is not
  // reused.
  test::EnvironmentOverride no_bwrap("PATH", (temp_.path() / "none").string());
  EXPECT_EQ(test::result_text(render_system_thumbnail(document.string(), 100, 100)),
            "GetImage failed: thumbnailers run only inside bubblewrap, which does not work here");
}

}  // namespace picture_commands_test
}  // namespace tx::fs

namespace tx::fs {
namespace picture_commands_test {

// The desktop's thumbnail cache answers when its entry names the file's
// time, and is never written.
TEST_F(Pictures, DesktopThumbnailCacheHitAndStaleEntry) {
  // With both data variables pointing at nothing, no thumbnailer can be found. A picture can then
  // come only from the cache entry made below.
  test::EnvironmentOverride data_dirs("XDG_DATA_DIRS", (temp_.path() / "none").string());
  test::EnvironmentOverride data_home("XDG_DATA_HOME", (temp_.path() / "none").string());
  const auto document = temp_.path() / "paper with space.pdf";
  std::ofstream(document) << "%PDF";
  const struct timeval t[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
  ::utimes(document.c_str(), t);
  // A cache entry is named by the MD5 of the file's URI, in hex. Only the space is escaped here,
  // so the temporary path must not hold other characters that a URI would escape.
  std::string uri = "file://";
  for (const char c : document.string()) uri += c == ' ' ? std::string("%20") : std::string(1, c);
  unsigned char digest[16];
  unsigned length = 0;
  EVP_Digest(uri.data(), uri.size(), digest, &length, EVP_md5(), nullptr);
  std::string name;
  for (unsigned char b : digest) name += fmt::format("{:02x}", b);
  // Lies below the XDG_CACHE_HOME that the fixture sets, so the user's own thumbnails are neither
  // read nor touched.
  const auto large = folder("cache/thumbnails/large");
  const auto entry = large / (name + ".png");
  // The entry carries the document's modification time as text. It must equal the 1'500'000'000
  // set above, or the entry counts as stale.
  const auto made = test::run_process(program("convert-im6.q16"),
                                      {"-size", "256x128", "xc:green", "-set", "Thumb::MTime", "1500000000", entry.string()}, "");
  ASSERT_EQ(made.exit_code, 0) << made.err;

  // 200 x 200 is covered by the 256 folder.
  const auto hit = render_system_thumbnail(document.string(), 200, 200);
  ASSERT_TRUE(hit) << hit.error().text();
  std::ofstream(temp_.path() / "hit.jpg", std::ios::binary) << *hit;
  // The 256x128 entry is scaled down to the box, giving 200x100.
  EXPECT_EQ(identify(temp_.path() / "hit.jpg"), "JPEG 200x100");

  // One second's difference is enough to make the entry stale. The search then goes on to the
  // thumbnailers, and as there are none, the error names the type it looked for.
  const struct timeval later[2] = {{1'500'000'001, 0}, {1'500'000'001, 0}};
  ::utimes(document.c_str(), later);
  EXPECT_EQ(test::result_text(render_system_thumbnail(document.string(), 200, 200)),
            "GetImage failed: no thumbnailer for application/pdf");
  // Still the one entry made here: the stale one was not removed and no new one was added.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(large), stdfs::directory_iterator()), 1);
}

}  // namespace picture_commands_test
}  // namespace tx::fs
