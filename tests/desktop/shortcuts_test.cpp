// Shortcuts as links through the command surface: what is written, what is
// never replaced, and what reads back, including the desktop's link entries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "test_support/app_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::desktop {
namespace {

namespace stdfs = std::filesystem;

class Shortcuts : public ::testing::Test {
 protected:
  Shortcuts() {
    stdfs::create_directories(dir_.path() / "folder");
    test::write_file(dir_.path() / "file.txt", "x");
  }
  std::string at(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string create(const std::string& target, const std::string& shortcut) {
    return fixture_.run("create_shortcut", {{"target", target}, {"shortcutPath", shortcut}});
  }
  std::string resolve(const std::string& shortcut) {
    return fixture_.run("resolve_shortcut", {{"shortcutPath", shortcut}});
  }
  std::string link_text(const std::string& name) const { return stdfs::read_symlink(at(name)).string(); }
  // The reply, keys in the record's order.
  static std::string resolved(const std::string& target, bool is_dir) {
    return "ok {\"target\":" + json::Value(target).dump() + ",\"is_dir\":" +
           (is_dir ? "true" : "false") + "}";
  }

  test::TempDir dir_;
  test::AppFixture fixture_;
};

TEST_F(Shortcuts, AreWrittenUnderExactlyTheNameGivenAndReadBack) {
  const struct {
    std::string target;
    std::string name;
    bool is_dir;
  } cases[] = {
      {at("folder"), "to-folder", true},
      {at("file.txt"), "to-file.lnk", false},
      {at("missing/elsewhere"), "to-nothing", false},  // written although the target is gone
      {"folder", "relative", true},                    // followed from the link's own folder
      {std::string(3000, 'a'), "long", false},          // no cut at 512 units
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(create(c.target, at(c.name)), "ok null");
    EXPECT_EQ(link_text(c.name), c.target);
    EXPECT_EQ(resolve(at(c.name)), resolved(c.target, c.is_dir));
  }
  // A shortcut to a link that points at a folder names a folder.
  EXPECT_EQ(create(at("to-folder"), at("to-link")), "ok null");
  EXPECT_EQ(resolve(at("to-link")), resolved(at("to-folder"), true));
}

TEST_F(Shortcuts, AnExistingLinkIsReplacedButNeverAFileOrFolder) {
  ASSERT_EQ(create(at("file.txt"), at("link")), "ok null");
  EXPECT_EQ(create(at("folder"), at("link")), "ok null");
  EXPECT_EQ(link_text("link"), at("folder"));

  const std::string exists = "err Failed to save shortcut: File exists (os error 17)";
  EXPECT_EQ(create(at("folder"), at("file.txt")), exists);
  EXPECT_EQ(test::read_file(at("file.txt")), "x");
  EXPECT_EQ(create(at("file.txt"), at("folder")), exists);
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(at("folder"))));
  // No staging name is left behind either way.
  EXPECT_EQ(test::names_in(dir_.path()), (std::vector<std::string>{"file.txt", "folder", "link"}));

  EXPECT_EQ(create(at("file.txt"), at("no/such/folder/link")),
            "err Failed to save shortcut: No such file or directory (os error 2)");
  EXPECT_EQ(create("", at("empty")),
            "err Failed to set shortcut target: No such file or directory (os error 2)");
}

TEST_F(Shortcuts, DesktopLinkEntriesResolveAndAnythingElseIsNoShortcut) {
  test::write_file(at("folder.desktop"),
                   "[Desktop Entry]\nType=Link\nName=Folder\nURL=file://" + at("folder") + "\n");
  EXPECT_EQ(resolve(at("folder.desktop")), resolved(at("folder"), true));
  test::write_file(at("web.desktop"), "[Desktop Entry]\nType=Link\nURL=https://example.org/\n");
  EXPECT_EQ(resolve(at("web.desktop")), "err Failed to get shortcut path");
  // An application entry is a program to run, not a shortcut.
  test::write_file(at("app.desktop"), "[Desktop Entry]\nType=Application\nExec=rm -rf /\n");
  for (const char* name : {"app.desktop", "file.txt", "folder", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(resolve(at(name)), "err Failed to load shortcut");
  }
}

}  // namespace
}  // namespace tx::desktop
