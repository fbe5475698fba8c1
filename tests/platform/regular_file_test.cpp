// The one open of a user-named file for reading: only a regular file is
// opened, a link is followed or refused as asked, nothing waits on a FIFO,
// and the handle reads as a blocking one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/regular_file.h"
#include "test_support/temp_dir.h"

namespace tx::platform {
namespace {

namespace stdfs = std::filesystem;

std::string outcome(const Result<RegularFile>& opened) {
  if (!opened) return opened.error().text();
  return (::fcntl(opened->handle.get(), F_GETFL) & O_NONBLOCK) != 0 ? "non-blocking" : "ok";
}

TEST(OpenRegularFileForReading, OpensOnlyRegularFilesAndNeverWaits) {
  test::TempDir dir;
  const stdfs::path file = dir.path() / "file";
  std::ofstream(file) << "content";
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  stdfs::create_symlink(file, dir.path() / "link");
  stdfs::create_symlink("/dev/zero", dir.path() / "link-to-zero");

  struct Case {
    std::string name;
    FinalLink final_link;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"file", FinalLink::Refuse, "ok"},
      {"link", FinalLink::Follow, "ok"},
      {"link", FinalLink::Refuse, "Too many levels of symbolic links (os error 40)"},
      {"fifo", FinalLink::Follow, "Not a regular file"},
      {"link-to-zero", FinalLink::Follow, "Not a regular file"},
      {".", FinalLink::Follow, "Is a directory (os error 21)"},
      {"missing", FinalLink::Follow, "No such file or directory (os error 2)"},
  };
  for (const Case& each : cases) {
    const stdfs::path path = dir.path() / each.name;
    const auto opened = open_regular_file_for_reading(path, each.final_link);
    EXPECT_EQ(outcome(opened), each.expected) << each.name;
    if (!opened) {
      EXPECT_EQ(opened.error().path(), path.string()) << each.name;
    }
  }

  const auto opened = open_regular_file_for_reading(file, FinalLink::Refuse);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->info.st_size, 7);
}

}  // namespace
}  // namespace tx::platform
