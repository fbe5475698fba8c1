// Thumbnails of pictures the panels cannot trust: a huge picture in a small
// file is refused from its header, damaged data is never drawn as blank
// pixels, and a file that cannot be opened answers the open's own reason.
#include <gtest/gtest.h>

#include <filesystem>

#include "fs/thumbnails.h"
#include "json/json.h"
#include "media/modern_image.h"
#include "operations/operation_registry.h"
#include "plugins/net/test_images.h"
#include "test_support/app_fixture.h"
#include "test_support/environment_override.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::fs {
namespace thumbnail_decoding_test {
namespace stdfs = std::filesystem;
using test_net::put_chunk;

// A 64 x 64 grey PNG whose IDAT (with a correct CRC) is no zlib stream.
std::string png_with_broken_idat() {
  std::string png = test_net::png_signature_and_header(64, 64);
  put_chunk(png, "IDAT", "this is not a zlib stream at all");
  put_chunk(png, "IEND", "");
  return png;
}

class ThumbnailDecoding : public ::testing::Test {
 protected:
  ThumbnailDecoding() {
    app_.app().states().manage<media::DecodeGate>();
    app_.app().states().manage<operations::OperationRegistry>();
  }
  std::string run(const std::string& command, const stdfs::path& path, int side = 128) {
    return app_.run(command, {{"path", path.string()}, {"width", side}, {"height", side}});
  }
  test::TempDir temp_;
  test::EnvironmentOverride cache_home_{"XDG_CACHE_HOME", (temp_.path() / "cache").string()};
  test::AppFixture app_;
};

TEST_F(ThumbnailDecoding, AHugePictureInASmallFileIsRefusedFromItsHeader) {
  // 16,384 x 16,384 of 8-bit grey: within the side limit, 268 MB decoded.
  const auto square = temp_.path() / "square.png";
  test::write_file(square, test_net::png_head(16'384, 16'384));
  for (const char* command : {"get_system_thumbnail", "get_system_thumbnail_file"})
    EXPECT_EQ(run(command, square), "err GetImage failed: Image exceeds the 128 MiB decoding limit") << command;
}

TEST_F(ThumbnailDecoding, DamagedPicturesAreNeverDrawnBlank) {
  const std::string broken = png_with_broken_idat();
  const auto photo = temp_.path() / "broken.png";
  test::write_file(photo, broken);
  const std::string file_thumbnail = run("get_system_thumbnail", photo);
  EXPECT_TRUE(file_thumbnail.starts_with("err GetImage failed: ")) << file_thumbnail;
  EXPECT_TRUE(run("get_system_thumbnail_file", photo).starts_with("err GetImage failed: "));

  // As a folder's artwork: the inline form passes the file through raw, the
  // cached form reports the decoder's reason.
  const auto album = temp_.path() / "album";
  stdfs::create_directories(album);
  test::write_file(album / "cover.png", broken);
  EXPECT_EQ(run("get_system_thumbnail", album), "ok \"data:image/png;base64," + base64_encode(broken) + "\"");
  const std::string cached = run("get_system_thumbnail_file", album);
  EXPECT_TRUE(cached.starts_with("err Failed to read folder artwork: ")) << cached;
}

TEST_F(ThumbnailDecoding, AFileThatCannotBeOpenedAnswersTheOpensReason) {
  const auto missing = temp_.path() / "nonexistent.png";
  EXPECT_EQ(run("get_system_thumbnail", missing, 50), "err No such file or directory (os error 2)");
}

}  // namespace thumbnail_decoding_test
}  // namespace tx::fs
