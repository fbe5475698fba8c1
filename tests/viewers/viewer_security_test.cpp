/*
 * Checks the rules that decide what a viewer window may read. Registration comes first: "main"
 * grants a window one file, folder or location, and refused attempts must leave nothing behind.
 * The policy tests then ask whether a requested path falls under such a grant: disk paths are
 * judged by what they resolve to, location references by their text. The last ones cover the names
 * allowed for edited copies and the percent decoding.
 */
#include "viewers/viewer_security.h"

#include <gtest/gtest.h>

#include "viewer_test_support.h"

namespace tx::viewers {
namespace {

using viewer_test::registered;
using viewer_test::ViewerTree;
using viewer_test::outcome;


// All rows share one registry, so their order matters: the two "ok" rows take two places, and the
// count that follows holds only if the refused rows took none.
TEST(ViewerRegistration, RefusalsAndLimits) {
  ViewerTree tree;
  const std::string file = tree.file("a.txt");
  const std::string folder = tree.folder("dir");
  ViewerSecurity security;
  // 4 bytes of "mem:" plus 8,188 make exactly the longest path accepted; the row that appends one
  // more "p" is refused.
  const std::string long_path = "mem:" + std::string(8188, 'p');  // 8,192 bytes
  struct Case {
    std::string caller, label, path;
    bool directory;
    std::string expected;
  };
  // Labels need the "viewer-" prefix, with nothing required after it, and may have 128 bytes: 7 +
  // 121 passes, 7 + 122 does not. The path with ".." leads to an existing file and is refused all
  // the same. The last row reuses the label "viewer-" from two rows above, so it fails as a
  // duplicate although its folder is valid.
  const Case cases[] = {
      {"viewer-x", "viewer-1", file, false, "Only the main window owns viewer grants"},
      {"main", "viewer", file, false, "Invalid viewer registration"},
      {"main", "viewer-" + std::string(122, 'x'), file, false, "Invalid viewer registration"},
      {"main", "player-1", file, false, "Invalid viewer registration"},
      {"main", "viewer-1", long_path + "p", false, "Invalid viewer registration"},
      {"main", "viewer-1", file + std::string(1, '\0'), false, "Invalid viewer registration"},
      {"main", "viewer-1", file, true, "Viewer resource type mismatch"},
      {"main", "viewer-1", folder, false, "Viewer resource type mismatch"},
      {"main", "viewer-1", tree.at("missing"), false, "Viewer resource unavailable"},
      {"main", "viewer-1", "", false, "Viewer resource unavailable"},
      {"main", "viewer-1", "a.txt", false, "Viewer resource unavailable"},
      {"main", "viewer-1", tree.at("dir/../a.txt"), false, "Invalid viewer resource path"},
      {"main", "viewer-", file, false, "ok"},
      {"main", "viewer-" + std::string(121, 'x'), long_path, false, "ok"},
      {"main", "viewer-", folder, true, "Viewer registration already exists or limit reached"},
  };
  for (const Case& c : cases) {
    // The path is cut to 80 characters in the failure message because two rows carry more than
    // 8,000.
    EXPECT_EQ(outcome(register_viewer_resource(security, c.caller, c.label, c.path, c.directory)),
              c.expected)
        << c.label << " " << c.path.substr(0, 80);
  }
  // Up to 32 windows: 30 more fit, the 33rd does not.
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(outcome(register_viewer_resource(security, "main", "viewer-n" + std::to_string(i),
                                               "mem:x", false)), "ok");
  EXPECT_EQ(outcome(register_viewer_resource(security, "main", "viewer-full", "mem:x", false)),
            "Viewer registration already exists or limit reached");
  // A window cannot withdraw grants either, so viewer-n0 is still there for the next call to
  // remove.
  EXPECT_EQ(outcome(unregister_viewer_resource(security, "viewer-n1", "viewer-n0")),
            "Only the main window owns viewer grants");
  EXPECT_EQ(outcome(unregister_viewer_resource(security, "main", "viewer-n0")), "ok");
  // Removing a label that was never registered succeeds and changes nothing, so callers need not
  // check first.
  EXPECT_EQ(outcome(unregister_viewer_resource(security, "main", "viewer-unknown")), "ok");
  // The label refused above now fits, which shows that the removal really freed a place.
  EXPECT_EQ(outcome(register_viewer_resource(security, "main", "viewer-full", "mem:x", false)), "ok");
}

TEST(ViewerPolicy, FolderRegistrationFollowsLinksByTheirTargets) {
  ViewerTree tree;
  const std::string data = tree.folder("Data");
  tree.file("Data/a/b/c.txt");
  tree.file("Data2/x");
  tree.file("outside/secret.txt");
  tree.link("Data/out-link", tree.at("outside/secret.txt"));
  tree.link("in-link", tree.at("Data/a/b/c.txt"));
  // Registered with a trailing slash, which the canonical path drops, so later comparisons do not
  // depend on how the folder was written.
  const ViewerResource folder = registered(data + "/", true);
  EXPECT_EQ(folder.canonical_path, data);
  struct Case {
    std::string requested;
    bool allowed;
  };
  // Data2 shares the text "Data" but is another folder, so a plain prefix comparison would be
  // wrong. A link counts as what it points to: out-link sits inside and leads out, so it is
  // refused, while in-link sits outside and leads in, so it is allowed. A path with ".." is
  // refused even where it would end up inside, and so are missing and relative paths.
  const Case cases[] = {
      {data, true},
      {tree.at("Data/a/b/c.txt"), true},
      {tree.at("Data2/x"), false},
      {tree.at("Data/../Data/a/b/c.txt"), false},
      {tree.at("Data/out-link"), false},
      {tree.at("in-link"), true},
      {tree.at("Data/missing"), false},
      {"Data/a/b/c.txt", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_viewer_path_allowed(folder, c.requested, false), c.allowed) << c.requested;
}

TEST(ViewerPolicy, FileRegistrationNeedsTheItemToStillResolve) {
  ViewerTree tree;
  const std::string file = tree.file("pic.jpg");
  ViewerResource resource = registered(file, false);
  EXPECT_TRUE(is_viewer_path_allowed(resource, file, false));
  EXPECT_FALSE(is_viewer_path_allowed(resource, tree.file("other.jpg"), false));
  // A granted path admits one more exact file beside the registered one; the same file was refused
  // a moment earlier.
  resource.granted_paths.push_back(tree.at("other.jpg"));
  EXPECT_TRUE(is_viewer_path_allowed(resource, tree.at("other.jpg"), false));
  std::filesystem::remove(file);
  // The text still equals the registered path, but with the file gone there is nothing to resolve,
  // so the match fails.
  EXPECT_FALSE(is_viewer_path_allowed(resource, file, false));
}

TEST(ViewerPolicy, LocationReferencesAreMatchedAsText) {
  // These resources are filled in by hand without a canonical path, so nothing here depends on a
  // phone, archive or cloud store being present.
  const ViewerResource device_folder{.path = "DEVICE://phone/DCIM/", .directory = true};
  const ViewerResource archive_folder{.path = "/a.zip::docs", .directory = true};
  ViewerResource provider_file{.path = "cloud://x/y.jpg", .directory = false};
  // A disk path granted to a location resource is still refused below: the grant does not turn it
  // into a disk registration.
  provider_file.granted_paths.push_back("/etc/hostname");
  struct Case {
    const ViewerResource* resource;
    std::string requested;
    bool allowed;
  };
  // A folder covers what lies below it at any depth, but not its own name without the slash. ".."
  // is refused also when escaped, in either letter case, so "%2E%2e" does not climb out. Inside an
  // archive only "/" separates names, so the backslash row does not match.
  const Case cases[] = {
      {&device_folder, "DEVICE://phone/DCIM/a.jpg", true},
      {&device_folder, "DEVICE://phone/DCIM/x/y.jpg", true},
      {&device_folder, "DEVICE://phone/DCIM", false},
      {&device_folder, "DEVICE://phone/DCIM/../b.jpg", false},
      {&device_folder, "DEVICE://phone/DCIM/%2E%2e/b.jpg", false},
      {&archive_folder, "/a.zip::docs/readme.txt", true},
      {&archive_folder, "/a.zip::docs\\readme.txt", false},
      {&provider_file, "cloud://x/y.jpg", true},
      {&provider_file, "cloud://x/z.jpg", false},
      {&provider_file, "/etc/hostname", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_viewer_path_allowed(*c.resource, c.requested, false), c.allowed) << c.requested;
  // An archive member is stored without touching the disk, whatever `directory` says.
  ViewerSecurity security;
  EXPECT_TRUE(register_viewer_resource(security, "main", "viewer-z", "/no/such.zip::a.txt", true));
}

TEST(ViewerPolicy, EditedCopyNames) {
  ViewerTree tree;
  const ViewerResource jpeg = registered(tree.file("Pics/IMG_7.JPG"), false);
  const ViewerResource avif = registered(tree.file("Pics/a.avif"), false);
  // Must exist so that "Other/../Pics" can be resolved, and so that the plain "Other" row fails
  // for being the wrong folder, not a missing one.
  tree.folder("Other");
  struct Case {
    const ViewerResource* resource;
    std::string name;
    bool matches;
  };
  // The stem must match the source exactly, case included, while the extension may differ in case.
  // Edit words can be chained, and a number may follow: 12 passes, but the four digits of 1000 do
  // not, nor does an underscore with no number. Digits need not be ASCII. For the avif source only
  // a .png name matches. None of these files exist, so the name is judged without them.
  const Case cases[] = {
      {&jpeg, "Pics/IMG_7_rotated.jpg", true},
      {&jpeg, "Pics/IMG_7_edited_12.JPG", true},
      {&jpeg, "Pics/IMG_7_rotated_flipped_3.jpg", true},
      {&jpeg, "Pics/IMG_7_flipped_\xd9\xa3.jpg", true},  // an Arabic-Indic three
      {&jpeg, "Pics/IMG_7_rotated_1000.jpg", false},
      {&jpeg, "Pics/IMG_7_rotated_.jpg", false},
      {&jpeg, "Pics/img_7_edited.jpg", false},
      {&jpeg, "Pics/IMG_7_edited.png", false},
      {&jpeg, "Pics/IMG_7_cropped.jpg", false},
      {&jpeg, "Other/IMG_7_edited.jpg", false},
      {&jpeg, "Other/../Pics/IMG_7_edited.jpg", true},  // the folder part is resolved
      {&avif, "Pics/a_flipped.png", true},
      {&avif, "Pics/a_flipped.avif", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_edited_copy_sibling(*c.resource, tree.at(c.name)), c.matches) << c.name;
  // Only the broker's existence check admits the names themselves.
  EXPECT_TRUE(is_viewer_path_allowed(jpeg, tree.at("Pics/IMG_7_rotated.jpg"), true));
  EXPECT_FALSE(is_viewer_path_allowed(jpeg, tree.at("Pics/IMG_7_rotated.jpg"), false));
}

TEST(ViewerPolicy, PercentDecodingKeepsWhatIsNotAnEscape) {
  EXPECT_EQ(percent_decode("C%3A%5Cx%5Ca%20b.jpg"), "C:\\x\\a b.jpg");
  // An escape needs two hex digits, so "%zz" and the cut-off "%4" stay as written, and "+" is not
  // turned into a space.
  EXPECT_EQ(percent_decode("%zz+%4"), "%zz+%4");
  // Decoding works on bytes and does not ask for valid UTF-8: a lone 0xFF comes through unchanged.
  EXPECT_EQ(percent_decode("%FF"), "\xFF");
}

}  // namespace
}  // namespace tx::viewers
