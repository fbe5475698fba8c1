// The file name rule and the user's standard folders.
#include <gtest/gtest.h>

#include "platform/file_name_rule.h"
#include "platform/user_dirs.h"

namespace tx::platform {
namespace {

// Each valid case is a name that POSIX allows even though Windows does not: a reserved device
// name, a trailing dot, a backslash, a colon. What is refused is the empty name, the two dot
// entries, and any name holding a slash or a NUL byte.
TEST(FileNameRule, RefusesOnlyWhatNoFileCanBeNamed) {
  using namespace std::string_literals;
  // The s suffix on the NUL case keeps all three bytes. A plain literal would end at the NUL and
  // test the valid name "a" instead.
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"", false},          {".", false},         {"..", false},        {"a/b", false},
      {"/", false},         {"a\0b"s, false},     {"a\\b", true},       {"con", true},
      {"name.", true},      {"...", true},        {" ", true},          {"a:b*?<>|", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_file_name(c.name), c.valid) << c.name;
}

TEST(UserDirs, ReadsTheEntriesAsTheDesktopWritesThem) {
  const std::string text =
      "# written by the desktop\n"
      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      "  XDG_DOWNLOAD_DIR = \"$HOME/Down loads/\"\n"
      "XDG_MUSIC_DIR=\"/srv/music\"\n"
      "XDG_VIDEOS_DIR=\"relative/videos\"\n"
      "XDG_PICTURES_DIR=\"$HOMEpictures\"\n"
      "XDG_TEMPLATES_DIR=\"$HOME\"\n"
      "XDG_DOCUMENTS_DIR=$HOME/unquoted\n"
      "XDG_MUSIC_DIR=\"/srv/later\"\n";
  // The whole map is compared, so a line that should be dropped would show up as an extra key. The
  // relative, unquoted and "$HOMEpictures" values are dropped, the trailing slash goes, and the
  // later MUSIC line replaces the earlier one.
  const auto dirs = parse_user_dirs(text, "/home/u");
  EXPECT_EQ(dirs, (std::map<std::string, std::string>{{"DESKTOP", "/home/u/Desktop"},
                                                      {"DOWNLOAD", "/home/u/Down loads"},
                                                      {"MUSIC", "/srv/later"},
                                                      {"TEMPLATES", "/home/u"}}));
}

}  // namespace
}  // namespace tx::platform
