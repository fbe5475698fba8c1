// The panels' metadata commands through the headless host: generated files,
// a missing path, a FIFO, a folder and an NFO beside a video; viewers are
// refused; the image library is opened only when a picture is read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_calls.h"
#include "json/json.h"
#include "main/host_session.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace media_metadata_host_test {

using test::host_call;
using test::run_host_calls;

// The stream is a temporary, closed at the end of the statement, so the file is complete before a
// host looks at it.
void put_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A 1 x 1 PNG whose text chunk names its author.
std::string small_png() {
  // The length is given because the data holds zero bytes, at which a string built from the
  // pointer alone would end.
  return std::string(
      "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A\x00\x00\x00\x0D\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01"
      "\x08\x02\x00\x00\x00\x90\x77\x53\xDE\x00\x00\x00\x0A\x74\x45\x58\x74\x41\x75\x74\x68\x6F\x72\x00"
      "\x41\x6E\x6E\xF7\xC5\xFE\xEF\x00\x00\x00\x0C\x49\x44\x41\x54\x78\x9C\x63\xF8\xCF\xC0\x00\x00\x03"
      "\x01\x01\x00\xC9\xFE\x92\xEF\x00\x00\x00\x00\x49\x45\x4E\x44\xAE\x42\x60\x82",
      91);
}

// Searches the process's memory map, where Linux lists the shared libraries it has loaded. A map
// that cannot be read counts as not holding the library, so the process must still be running when
// this is asked.
bool maps_library(pid_t pid, std::string_view name) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(name) != std::string::npos;
}

// Puts a picture, a video with an NFO of the same name and a FIFO into one folder and asks about
// them singly, in bulk and as a folder.
TEST(MediaMetadataHost, FilesFoldersFifosAndSidecars) {
  test::TempDir folder;
  const auto dir = folder.path();
  put_bytes(dir / "pic.png", small_png());
  put_bytes(dir / "Film.mp4", "not an mp4");
  put_bytes(dir / "Film.nfo", "<movie><title>The Film</title><year>1999</year></movie>");
  ::mkfifo((dir / "pipe.mp4").c_str(), 0600);
  const std::string png = (dir / "pic.png").string();
  const std::string film = (dir / "Film.mp4").string();
  // No one ever opens the FIFO for writing, so a host that opened it for a plain blocking read
  // would hang and never reply.
  const std::string pipe = (dir / "pipe.mp4").string();

  auto replies = run_host_calls({
      host_call(1, "get_file_metadata", {{"path", png}}, "main"),
      host_call(2, "get_file_metadata", {{"path", (dir / "missing").string()}}, "main"),
      host_call(3, "get_file_metadata", {{"path", dir.string()}}, "main"),
      host_call(4, "get_file_metadata", {{"path", pipe}}, "main"),
      host_call(5, "get_bulk_metadata", {{"paths", {png, film, pipe, (dir / "missing").string()}}}, "main"),
      host_call(6, "get_directory_content_type", {{"path", dir.string()}}, "main"),
      host_call(7, "get_directory_content_type", {{"path", png}}, "main"),
      host_call(8, "get_file_metadata", {{"path", png}}, "viewer-1"),
      host_call(9, "get_bulk_metadata", {{"paths", json::Value::array()}}, "main"),
      host_call(10, "get_file_metadata", {{"path", dir.string() + std::string(1, '\0') + "x"}}, "main"),
  });
  const json::Value& picture = replies[1]["ok"];
  EXPECT_EQ(picture["format"], "PNG") << replies[1].dump();
  EXPECT_EQ(picture["dimensions"], "1x1");
  EXPECT_EQ(picture["png_author"], "Ann");
  // Sizes travel as text: "91" for this picture.
  EXPECT_EQ(picture["size"], std::to_string(small_png().size()));
  EXPECT_TRUE(picture.contains("modified") && picture.contains("created"));
  EXPECT_EQ(replies[2]["err"], "File does not exist");
  // The part before the NUL names the existing folder, so a host that cut the path there would
  // answer with that folder's fields instead of this error.
  EXPECT_EQ(replies[10]["err"], "File does not exist") << "a path holding NUL";
  // The folder and the FIFO get three fields each, with a size of "0".
  for (const int id : {3, 4}) {
    const json::Value& fields = replies[id]["ok"];
    EXPECT_EQ(fields.size(), 3U) << replies[id].dump();
    EXPECT_EQ(fields["size"], "0");
  }
  const json::Value& bulk = replies[5]["ok"];
  // Four paths were asked for; the FIFO and the missing file are left out instead of failing the
  // call.
  EXPECT_EQ(bulk.size(), 2U) << bulk.dump();
  // Compared as a whole, so an extra field fails too. The file's bytes are no real video: title
  // and year come from the NFO, and has_nfo is the text "true".
  EXPECT_EQ(bulk[film],
            json::Value({{"format", "MP4"}, {"title", "The Film"}, {"year", "1999"}, {"has_nfo", "true"},
                         {"nfo_source", "Film.nfo"}}));
  EXPECT_EQ(bulk[png]["format"], "PNG");
  // The FIFO counts as a video by its name: pipe.mp4 and Film.mp4 against pic.png and Film.nfo.
  EXPECT_EQ(replies[6]["ok"], "videos") << "two of four files are videos, one a picture";
  EXPECT_EQ(replies[7]["ok"], "generic");
  EXPECT_EQ(replies[8]["err"], "Command get_file_metadata not allowed by ACL");
  EXPECT_EQ(replies[9]["ok"], json::Value::object());
}

// Uses a live session instead of a batch, because the memory map has to be looked at between two
// calls of the same run.
TEST(MediaMetadataHost, TheImageLibraryIsOpenedOnFirstUse) {
  test::TempDir folder;
  put_bytes(folder.path() / "pic.png", small_png());
  test::HostSession session;
  session.send(1, "get_directory_content_type", {{"path", folder.path().string()}});
  // Waiting for the reply makes sure the folder was classified before the map is read.
  EXPECT_EQ(session.reply(1)["ok"], "images");
  EXPECT_FALSE(maps_library(session.host().pid(), "libvips")) << "a run that reads no picture";
  session.send(2, "get_file_metadata", {{"path", (folder.path() / "pic.png").string()}});
  EXPECT_EQ(session.reply(2)["ok"]["dimensions"], "1x1");
  EXPECT_TRUE(maps_library(session.host().pid(), "libvips"));
  // Comes last, since finish reaps the host and pid() is -1 afterwards.
  EXPECT_EQ(session.host().finish().code, 0);
}

}  // namespace media_metadata_host_test
}  // namespace tx
