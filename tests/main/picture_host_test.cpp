// The picture commands through the headless host: replies and error texts,
// cached answers, the viewer's refusal, and which libraries a run maps.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host_calls.h"
#include "host_session.h"
#include "test_support/environment_override.h"
#include "test_support/files.h"
#include "test_support/subprocess.h"

namespace tx {
namespace picture_host_test {
namespace stdfs = std::filesystem;

// Finds a library by part of its mapped file's name, so "libjxl" matches whatever version suffix
// follows. A process that has gone gives an empty text and so false, which means that a check for
// absence needs the host still running.
bool maps(pid_t pid, std::string_view name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << file.rdbuf();
  return text.str().find(name) != std::string::npos;
}

// ASSERT needs a void function, and it leaves only this helper, not the test that called it.
void make(const std::string& program, const std::vector<std::string>& args) {
  const auto result = test::run_process(stdfs::path("/usr/bin") / program, args, "");
  ASSERT_EQ(result.exit_code, 0) << program << " (scripts/setup installs it): " << result.err;
}

TEST(PictureHost, SixCommandsCachesAndLibraries) {
  test::TempDir dir;
  // Set before the session starts, so that the host process finds its cache inside the temporary
  // directory.
  test::EnvironmentOverride cache_home("XDG_CACHE_HOME", (dir.path() / "cache").string());
  const std::string photo = (dir.path() / "photo.png").string();
  // The sides differ so that a quarter turn can be seen in the size.
  make("convert-im6.q16", {"-size", "300x200", "gradient:red-blue", photo});
  const std::string modern = (dir.path() / "photo.jxl").string();
  // Distance 0 is lossless and effort 1 is the fastest encoding.
  make("cjxl", {photo, modern, "-d", "0", "-e", "1", "--quiet"});
  stdfs::create_directories(dir.path() / "album");
  // The mixed case is deliberate input: call 5 must find the artwork under this spelling.
  make("convert-im6.q16", {"-size", "500x500", "gradient:red-blue", (dir.path() / "album" / "Folder.JPG").string()});
  stdfs::create_directories(dir.path() / "bare");

  test::HostSession session;
  // Waiting for this reply proves that the host is up and has served a picture command before its
  // mappings are read. The later calls decode pictures, so the library check has to come before
  // them.
  session.send(1, "get_folder_artwork", {{"path", (dir.path() / "bare").string()}, {"width", 10}, {"height", 10}});
  EXPECT_EQ(session.reply(1)["ok"], nullptr);
  for (const char* library : {"libavif", "libjxl", "libvips", "libgtk-3"})
    EXPECT_FALSE(maps(session.host().pid(), library)) << library << " in a run that decodes nothing";

  const json::Value thumb = {{"path", modern}, {"width", 64}, {"height", 64}};
  session.send(2, "get_system_thumbnail_file", thumb);
  session.send(3, "get_system_thumbnail_file", thumb);
  // A size of zero is not an error: reply 4 must still be a JPEG.
  session.send(4, "get_system_thumbnail", {{"path", photo}, {"width", 0}, {"height", 0}});
  session.send(5, "get_folder_artwork", {{"path", (dir.path() / "album").string()}, {"width", 10}, {"height", 10}});
  session.send(6, "get_image_dimensions", {{"path", modern}});
  session.send(7, "get_decoded_image", {{"path", modern}, {"transform", {{"rotation", 90}, {"flipX", false}, {"flipY", false}}}});
  session.send(8, "get_associated_file_icon", {{"extension", "pdf"}});
  session.send(9, "get_system_thumbnail", {{"path", (dir.path() / "bare").string()}, {"width", 10}, {"height", 10}});
  session.send(10, "get_decoded_image", {{"path", photo}});
  session.send(11, "get_decoded_image", {{"path", modern}, {"transform", {{"rotation", 45}, {"flipX", false}, {"flipY", false}}}});

  // Calls 2 and 3 are identical, so both must name one cache file, whose name ends with the
  // requested size.
  const auto cached = session.reply(2)["ok"];
  ASSERT_TRUE(cached.is_string()) << session.reply(2).dump();
  EXPECT_TRUE(cached.get<std::string>().ends_with("-64x64.png"));
  EXPECT_EQ(session.reply(3)["ok"], cached) << "the same entry, not rewritten";
  EXPECT_TRUE(session.reply(4)["ok"].get<std::string>().starts_with("data:image/jpeg;base64,"));
  EXPECT_TRUE(session.reply(5)["ok"].get<std::string>().starts_with("data:image/jpeg;base64,"));
  EXPECT_EQ(session.reply(6)["ok"], json::Value({{"width", 300}, {"height", 200}}));
  const auto decoded = session.reply(7)["ok"];
  ASSERT_TRUE(decoded.is_string()) << session.reply(7).dump();
  // The reply is the path of a decoded file. Turning 300x200 by 90 degrees gives 200x300.
  const auto measured = test::run_process("/usr/bin/identify", {"-format", "%wx%h", decoded.get<std::string>()}, "");
  EXPECT_EQ(measured.out, "200x300");
  EXPECT_TRUE(session.reply(8)["ok"].get<std::string>().starts_with("data:image/png;base64,"));
  // The empty folder is an error here, though get_folder_artwork answered null for the same folder
  // in call 1.
  EXPECT_EQ(session.reply(9)["err"], "No folder artwork");
  EXPECT_EQ(session.reply(10)["err"], "Invalid JPEG XL or AVIF signature");
  EXPECT_EQ(session.reply(11)["err"], "Image rotation must be a quarter turn");

  // Case, a leading dot and surrounding spaces make no difference to the icon, so 13 and 14 must
  // match. An extension with a dot inside gets null, while an unknown one gets an icon.
  session.send(13, "get_associated_file_icon", {{"extension", ".TXT"}});
  session.send(14, "get_associated_file_icon", {{"extension", " txt "}});
  session.send(15, "get_associated_file_icon", {{"extension", "tar.gz"}});
  session.send(16, "get_associated_file_icon", {{"extension", "zzqq9"}});
  const auto txt = session.reply(13)["ok"];
  ASSERT_TRUE(txt.is_string()) << session.reply(13).dump();
  EXPECT_EQ(session.reply(14)["ok"], txt);
  EXPECT_EQ(session.reply(15)["ok"], nullptr);
  EXPECT_TRUE(session.reply(16)["ok"].get<std::string>().starts_with("data:image/png;base64,")) << "the generic icon";
  const std::string icon = (dir.path() / "icon.png").string();
  // The prefix "data:image/png;base64," is 22 characters long, and what follows it is the encoded
  // picture.
  const auto decoded_icon = test::run_process("/usr/bin/base64", {"-d"}, txt.get<std::string>().substr(22));
  // The temporary stream closes at the end of the statement, so the file is complete before
  // identify reads it.
  std::ofstream(icon, std::ios::binary) << decoded_icon.out;
  EXPECT_EQ(test::run_process("/usr/bin/identify", {"-format", "%m %wx%h", icon}, "").out, "PNG 32x32");

  session.send(12, "get_decoded_image", {{"path", modern}});
  EXPECT_FALSE(session.reply(12).contains("err")) << session.reply(12).dump();
  EXPECT_EQ(session.host().finish().code, 0);

  // The session has finished, so this is a new run. Call 12 decoded the same file for the main
  // window, which leaves the window as the reason for the refusal.
  const auto viewer = test::run_host_calls({test::host_call(1, "get_decoded_image", {{"path", modern}}, "viewer-1")});
  EXPECT_EQ(viewer.at(1).value("err", std::string()), "Command get_decoded_image not allowed by ACL");
}

}  // namespace picture_host_test
}  // namespace tx
