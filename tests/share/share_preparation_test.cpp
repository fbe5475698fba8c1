// The checks of a share request before it starts, each with its message,
// over a small folder made per test.
#include "share/share_preparation.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include "platform/cloud_placeholder.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::share {
namespace share_preparation_test {

// The test framework builds a new fixture for each test, so changes to the folder, such as an
// added attribute, do not reach the next one.
class SharePreparation : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(path("photos/2024"));
    std::filesystem::create_directories(path("second"));
    // The 100 bytes are what AcceptedShares expects as the resource size.
    test::write_file(path("Report.pdf"), std::string(100, 'r'));
    test::write_file(path("photos/2024/a.jpg"), "j");
    // The link gives two cases: sharing the link itself, and sharing a real folder reached through
    // it. The pipe below exists but is neither a file nor a folder.
    std::filesystem::create_directory_symlink(path("photos"), path("linked"));
    ::mkfifo(path("pipe").c_str(), 0600);
  }
  std::string path(std::string_view relative) const { return (dir_.path() / relative).string(); }

  // Sets just the paths and the profile; the cases rely on the defaults for the rest, with Web
  // Share on, Media Share off and no access code.
  ShareRequest request(std::vector<std::string> paths) const {
    ShareRequest out;
    out.paths = std::move(paths);
    out.profile_id = "personal";
    return out;
  }
  std::string refusal(const ShareRequest& request) {
    auto prepared = prepare_share(request, nullptr);
    // An accepted share becomes a text that matches no message, so an unexpected success shows up
    // as a plain mismatch.
    return prepared ? std::string("(accepted)") : prepared.error().text();
  }

  test::TempDir dir_;
};

// Several requests break more than one rule, and the message shows which check comes first.
// Changing the order of the checks in prepare_share can fail a case here although each check still
// works.
TEST_F(SharePreparation, RefusalsInTheirOrder) {
  // The path is wrong as well, yet the missing share type is reported.
  ShareRequest neither = request({"relative"});
  neither.web_share = false;
  // One more than the limit of 1024; the limit itself is accepted in AcceptedShares.
  ShareRequest too_many = request(std::vector<std::string>(1025, path("Report.pdf")));
  ShareRequest no_profile = request({path("Report.pdf")});
  no_profile.profile_id.clear();
  ShareRequest restricted = request({path("photos/2024")});
  // The restriction names the parent folder in other letter case and must still cover photos/2024.
  restricted.restricted_paths = {"", path("PHOTOS")};
  ShareRequest restricted_by_canonical = request({path("photos")});
  restricted_by_canonical.restricted_paths = {path("linked")};  // its canonical form is photos
  ShareRequest contents_of_file = request({path("Report.pdf")});
  contents_of_file.folder_contents = true;
  ShareRequest contents_of_two = request({path("photos"), path("second")});
  contents_of_two.folder_contents = true;
  ShareRequest long_name = request({path("Report.pdf")});
  long_name.name = std::string(81, 'n');
  // The name is short enough, but a control character is refused with the same message as excess
  // length.
  ShareRequest tab_name = request({path("Report.pdf")});
  tab_name.name = "a\tb";
  ShareRequest media_code = request({path("Report.pdf")});
  media_code.web_share = false;
  media_code.media_share = true;
  // An empty code is also too short, but for Media Share the code is refused before its length
  // matters.
  media_code.password = "";
  ShareRequest empty_code = request({path("Report.pdf")});
  // An empty code is a code that was set, and so too short; it does not mean a share without one.
  empty_code.password = "";
  // The paths with "::" or a zero byte name nothing on disk, yet they get the message about their
  // form and not the one about a missing resource.
  const struct {
    ShareRequest request;
    std::string_view message;
  } cases[] = {
      {neither, "Choose Web Share or Media Share."},
      {request({}), "Select up to 1024 local resources."},
      {too_many, "Select up to 1024 local resources."},
      {no_profile, "Select up to 1024 local resources."},
      {request({"relative/path"}), "Choose a local physical file or folder."},
      {request({path("photos/../second")}), "Choose a local physical file or folder."},
      {request({path("photos/./2024")}), "Choose a local physical file or folder."},
      {request({path("a::b")}), "Choose a local physical file or folder."},
      {request({path("a") + std::string(1, '\0')}), "Choose a local physical file or folder."},
      {restricted, "A selected resource is restricted by this profile."},
      {restricted_by_canonical, "A selected resource is restricted by this profile."},
      {request({path("linked/2024")}), "Links cannot be shared."},
      {request({path("linked")}), "Links cannot be shared."},
      {request({path("missing")}), "A shared resource is unavailable."},
      {request({path("pipe")}), "Only regular files and folders can be shared."},
      {request({path("Report.pdf"), path("missing")}), "A shared resource is unavailable."},
      {contents_of_file, "Choose one physical folder."},
      {contents_of_two, "Choose one physical folder."},
      {long_name, "Use a share name up to 80 characters."},
      {tab_name, "Use a share name up to 80 characters."},
      {media_code, "Access codes apply to Web Share only."},
      {empty_code, "Use a PIN or password of 4 to 128 characters."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.request), c.message) << c.request.paths.size();
}

// The mark is put on photos while the request names photos/2024, so looking at the selected folder
// alone would miss it.
TEST_F(SharePreparation, CloudPlaceholdersAnywhereOnThePath) {
  const platform::XattrPlaceholderSource simulation;
  const platform::ScopedPlaceholderSource in_effect(simulation);
  // Not every file system takes user attributes; without them the placeholder cannot be simulated
  // and the test is skipped.
  if (::setxattr(path("photos").c_str(), platform::XattrPlaceholderSource::kAttributeName, "", 0, 0) != 0)
    GTEST_SKIP() << "the temporary folder takes no user extended attributes";
  EXPECT_EQ(refusal(request({path("photos/2024")})), "Linked folders and cloud placeholders cannot be shared.");
}

TEST_F(SharePreparation, AcceptedShares) {
  auto one = prepare_share(request({path("Report.pdf")}), nullptr);
  ASSERT_TRUE(one) << one.error().text();
  // Without a given name, a single resource lends its own; several resources fall back to "Shared
  // files", as below.
  EXPECT_EQ((*one)->name, "Report.pdf");
  EXPECT_EQ((*one)->id.size(), 48u);
  ASSERT_EQ((*one)->resources.size(), 1u);
  EXPECT_EQ((*one)->resources[0].kind, ResourceKind::File);
  EXPECT_EQ((*one)->resources[0].size, 100u);
  // Equal just when the temporary folder's own path contains no links, since the canonical form
  // resolves them.
  EXPECT_EQ((*one)->resources[0].canonical_path, path("Report.pdf"));

  ShareRequest three = request({path("Report.pdf"), path("photos"), path("second")});
  three.name = " \t\xE3\x80\x80 ";  // white space only, an ideographic space included
  auto many = prepare_share(three, nullptr);
  ASSERT_TRUE(many) << many.error().text();
  EXPECT_EQ((*many)->name, "Shared files");
  EXPECT_NE((*many)->id, (*one)->id);

  ShareRequest root = request({"/"});
  // Makes 160 bytes and fills them in pairs, the last at offsets 158 and 159. The name is
  // accepted, so the limit of 80 counts characters and not bytes.
  root.name = std::string(80 * 2, '\0');
  for (std::size_t i = 0; i < 80; ++i) root.name.replace(i * 2, 2, "\xC3\xA9");  // 80 two-byte letters
  auto drive = prepare_share(root, nullptr);
  ASSERT_TRUE(drive) << drive.error().text();
  // The root has no last path component to show, so its display name is the slash itself.
  EXPECT_EQ((*drive)->resources[0].display_name, "/");
  EXPECT_EQ((*drive)->resources[0].kind, ResourceKind::Folder);

  // The same path 1024 times: the limit is inclusive, and duplicates are neither refused nor
  // merged.
  auto full = prepare_share(request(std::vector<std::string>(1024, path("Report.pdf"))), nullptr);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ((*full)->resources.size(), 1024u);
}

}  // namespace share_preparation_test
}  // namespace tx::share
