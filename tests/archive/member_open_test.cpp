// Opening archive members: the entry-name and entry-list rules, levels of
// nested archives, the checks before anything is started, the origin marker,
// and what a failure leaves (nothing) and reports.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <mutex>

#include "archive/archive_fixtures.h"
#include "archive/member_open.h"
#include "archive/zip_writer.h"
#include "operations/operation_registry.h"
#include "test_support/app_fixture.h"

namespace tx::archive {
namespace {

namespace stdfs = std::filesystem;
using test::ArchiveFolder;
using test::read_file;

// The second column holds either the normalised path or the error text. Device names and trailing
// dots or blanks pass, while empty, "." and ".." pieces and control characters do not. U+0085 is
// refused although "é", which also has bytes above 0x7F, passes, so the check looks at characters
// and not at single bytes.
TEST(OpenEntryNames, LinuxLegalNamesPassAndUnsafeOnesDoNot) {
  const std::pair<std::string, std::string> cases[] = {
      {"aux.txt", "aux.txt"},
      {"a/COM1.log", "a/COM1.log"},
      {"trailing. ", "trailing. "},
      {"a:b?<>|*\".txt", "a:b?<>|*\".txt"},
      {"dir\\file/", "dir/file"},
      {"a//b", "Unsafe archive entry: a//b"},
      {"a/./b", "Unsafe archive entry: a/./b"},
      {"a\\..\\b", "Unsafe archive entry: a/../b"},
      {"bell\x07", "Unsafe archive entry: bell\x07"},
      {"c1\xC2\x85", "Unsafe archive entry: c1\xC2\x85"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\\a.txt", "Invalid archive entry path"},
      {"", "Invalid archive entry path"},
  };
  for (const auto& [name, expected] : cases) {
    const auto normalised = normalize_open_entry_path(name);
    EXPECT_EQ(normalised ? normalised->string() : normalised.error().text(), expected) << name;
  }
}

TEST(OpenEntryNames, LinksRefuseAndOnlyExactDuplicatesCollide) {
  // The set is shared by all the calls below, so their order matters: each accepted name can
  // collide with a later one.
  std::set<std::string> seen;
  EXPECT_TRUE(check_open_entry("Read.me", false, false, seen));
  EXPECT_TRUE(check_open_entry("READ.ME", false, false, seen));
  EXPECT_TRUE(check_open_entry("dir/", true, false, seen));
  // A folder may be listed twice, here with and without its slash. The same file name twice is a
  // collision, but a difference in case alone is not.
  EXPECT_TRUE(check_open_entry("dir", true, false, seen));
  EXPECT_EQ(check_open_entry("Read.me", false, false, seen).error().text(), "Colliding archive entry: Read.me");
  EXPECT_EQ(check_open_entry("x/l", false, true, seen).error().text(), "Archive links cannot be launched: x/l");
  // The path is checked before the link flag, so an unsafe link reports its path.
  EXPECT_EQ(check_open_entry("../l", false, true, seen).error().text(), "Unsafe archive entry: ../l");
}

class MemberOpen : public ::testing::Test {
 protected:
  MemberOpen() { app_.app().states().manage<operations::OperationRegistry>(); }
  operations::OperationRegistry& registry() { return app_.app().state<operations::OperationRegistry>(); }

  // Registers the id, opens the member and releases the id again, so one test can call this
  // repeatedly. The launcher passed in only records the address and returns the prepared result,
  // so no program is started.
  Result<void> open(const std::string& path, bool extract_all = false) {
    EXPECT_TRUE(registry().register_operation_control("op-open"));
    auto result = open_archive_member(app_.app(), {path, extract_all, std::nullopt, "op-open"},
                                      [this](const std::string& uri) -> Result<void> {
                                        launched_.push_back(uri);
                                        return launch_result_;
                                      });
    registry().unregister_operation("op-open");
    return result;
  }
  // The folder below which each open makes its own folder. Part of its name is the effective user
  // id, so user 1000 gets a name that ends in -1000.
  stdfs::path open_base() const { return folder_.path("tmp") / stdfs::path(fmt::format("tarvex-{}", ::geteuid())) / "tx_archive_open"; }
  std::vector<stdfs::path> open_folders() const {
    std::vector<stdfs::path> out;
    // Until something has been opened the base folder may be missing, and iterating it would
    // throw.
    if (stdfs::exists(open_base()))
      for (const auto& item : stdfs::directory_iterator(open_base())) out.push_back(item.path());
    return out;
  }
  // Later events replace earlier ones, so in a loop of opens this is the report of the latest. It
  // is empty when none was sent.
  std::string last_complete() {
    std::string out;
    for (const auto& event : app_.shell().recorded_events())
      if (event.event == "op-complete") out = event.payload_json;
    return out;
  }
  // The path goes in as it is, so this matches only while the test paths hold no character that
  // needs percent-encoding.
  static std::string file_uri(const stdfs::path& path) { return "file://" + path.string(); }

  ArchiveFolder folder_;
  tx::test::AppFixture app_;
  std::vector<std::string> launched_;
  Result<void> launch_result_;
};

TEST_F(MemberOpen, OpensAMemberWithItsFoldersAndTheOriginMarker) {
  const std::string zip = folder_.python_zip("docs.zip", {{"Reports/q1.pdf", "PDF"}, {"other.txt", "O"}});
  // Some file systems refuse user attributes. The marker checks are then skipped and the rest of
  // the test still counts. 21 is the length of the value without its terminator.
  const bool marked = ::setxattr(zip.c_str(), "user.xdg.origin.url", "https://example.org/d", 21, 0) == 0;
  ASSERT_TRUE(open(zip + "::Reports/q1.pdf"));
  const auto folders = open_folders();
  ASSERT_EQ(folders.size(), 1u);
  const stdfs::path file = folders[0] / "level-0" / "Reports" / "q1.pdf";
  EXPECT_EQ(launched_, std::vector<std::string>{file_uri(file)});
  EXPECT_EQ(read_file(file.string()), "PDF");
  // Without `extract_all` only the selected member is written.
  EXPECT_FALSE(stdfs::exists(folders[0] / "level-0" / "other.txt"));
  // The comparison is for equality, so any right for group or others fails it: the mode must be
  // 0700.
  EXPECT_EQ(stdfs::status(folders[0]).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  if (marked) {
    // The stored attribute has no terminator; the zeroed buffer supplies one for the string
    // comparison.
    char value[64] = {};
    ASSERT_EQ(::getxattr(file.c_str(), "user.xdg.origin.url", value, sizeof value), 21);
    EXPECT_STREQ(value, "https://example.org/d");
  }
  EXPECT_NE(last_complete().find("\"success\":true"), std::string::npos);
}

TEST_F(MemberOpen, NestedLevelsAndExtractAll) {
  folder_.file("inner/a.txt", "inner A");
  folder_.file("inner/b/c.txt", "inner C");
  const std::string inner = folder_.seven_zip("inner.7z", "inner", "");
  const std::string outer =
      folder_.python_zip("outer.zip", {{"inner.7z", read_file(inner)}, {"side.txt", "S"}});
  // Each "::" goes one archive deeper: inner.7z is unpacked into level-0, and its own members go
  // to level-1. `extract_all` is set, so c.txt arrives although only a.txt was selected.
  ASSERT_TRUE(open(outer + "::inner.7z::a.txt", true));
  const stdfs::path open_folder = open_folders().at(0);
  EXPECT_FALSE(stdfs::exists(open_folder / "level-0" / "side.txt"));  // only the last level is whole
  EXPECT_EQ(read_file((open_folder / "level-1" / "b" / "c.txt").string()), "inner C");
  EXPECT_EQ(launched_, std::vector<std::string>{file_uri(open_folder / "level-1" / "a.txt")});
}

TEST_F(MemberOpen, FailuresRemoveTheOpenFolderAndReport) {
  // Each case fails at a different stage, from the path text alone to a member already extracted.
  // Selecting a.txt from the archive with the link fails because of x/l, so the whole entry list
  // is checked and not just the chosen member.
  const std::string zip = folder_.python_zip("d.zip", {{"a.txt", "A"}, {"Dup", "1"}});
  folder_.file("link.py",
               "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\nz.writestr('a.txt','A')\n"
               "i=zipfile.ZipInfo('x/l'); i.external_attr=(0o120777<<16); i.create_system=3\nz.writestr(i,'/etc')\n"
               "z.writestr('a.txt','again')\nz.close()\n");
  ArchiveFolder::run(fmt::format("python3 {} {}", folder_.path("link.py"), folder_.path("l.zip")));
  const std::string links = folder_.path("l.zip");
  std::string deep = zip;
  // Seventeen further levels exceed the limit of 16. The archive has no a.zip, yet the nesting
  // message comes back, so depth is checked before any member is looked up.
  for (int i = 0; i < 17; ++i) deep += "::a.zip";
  const std::pair<std::string, std::string> cases[] = {
      {links + "::a.txt", "Archive links cannot be launched: x/l"},
      {deep, "Archive nesting exceeds 16 levels"},
      {zip, "Not an archive entry"},
      {zip + "::", "Not an archive file"},
      {zip + "::missing.txt", "Selected archive file was not extracted"},
      {zip + "::a.txt::b", "Failed to read archive: Not a zip archive"},
      {folder_.path("none.zip") + "::a.txt", "Failed to open archive: No such file or directory (os error 2)"},
  };
  for (const auto& [path, text] : cases) {
    const auto opened = open(path);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().text(), text) << path;
    // In the case "a.txt::b" the first level has already been unpacked when a.txt turns out not to
    // be an archive, so this also covers cleaning up after partial work.
    EXPECT_TRUE(open_folders().empty()) << path;
    EXPECT_NE(last_complete().find("\"success\":false"), std::string::npos) << path;
  }
  // Checked before the launcher is made to fail below, because the recording launcher notes the
  // address even when it returns an error.
  EXPECT_TRUE(launched_.empty());

  launch_result_ = fail_text(ErrorKind::Unsupported, "no program");
  // By now the member has been extracted, and its folder must still go. The reply is a fixed text
  // and does not pass on the launcher's "no program".
  EXPECT_EQ(open(zip + "::a.txt").error().text(), "Windows could not open archive file (error 31)");
  EXPECT_TRUE(open_folders().empty());
}

TEST_F(MemberOpen, ACancelledOpenIsTheUsersCancellation) {
  const std::string zip = folder_.python_zip("c.zip", {{"a.txt", "A"}});
  // The helper is not used here because the cancellation has to fall between registering the id
  // and opening the member.
  ASSERT_TRUE(registry().register_operation_control("op-open"));
  registry().cancel_operation_tree("op-open");
  const auto opened = open_archive_member(app_.app(), {zip + "::a.txt", false, std::nullopt, "op-open"},
                                          [](const std::string&) -> Result<void> { return {}; });
  EXPECT_EQ(opened.error().text(), "Operation cancelled");
  EXPECT_TRUE(open_folders().empty());
  EXPECT_NE(last_complete().find("\"user_cancelled\":true"), std::string::npos) << last_complete();
}

}  // namespace
}  // namespace tx::archive
