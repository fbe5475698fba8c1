// Which archives may be rewritten, which names an edit selects or removes,
// and which names a new folder may take.
#include <gtest/gtest.h>

#include "archive/archive_edit_rules.h"
#include "archive/archive_location.h"
#include "archive_fixtures.h"
#include "zip_writer.h"

namespace tx::archive {
namespace {

using test::ArchiveFolder;

// Checks the rules consulted before an archive is changed: whether it may be edited, which entry
// names an edit touches, and how a new folder's name is checked and built. The first test makes
// real files in its own folder, because for some names the answer depends on the content; the
// later tests pass plain strings and need no disk. Refusals come back as results whose error text
// is compared, so changing a message breaks these tests.
TEST(ArchiveEditRules, ReadOnlyFormatsAndEncryptedZipArchivesAreRefused) {
  ArchiveFolder folder;
  const std::string program = folder.python_zip("setup.EXE", {{"a.txt", "a"}});
  const std::string not_zip_program = folder.file("tool.exe", "MZ not a zip");
  const std::string jar = folder.path("locked.jar");
  // The plain entry comes first on purpose: a check that stopped at the first entry would miss the
  // encrypted second one.
  test::write_zip_file(jar, {{.name = "plain.txt", .content = test::bytes_of("p")},
                             {.name = "secret.txt", .content = test::bytes_of("s"), .zipcrypto_password = "pw"}});
  const std::string plain = folder.python_zip("plain.zip", {{"a.txt", "a"}});

  // The two /x paths are not created by the test, so 7z and RAR are refused by their ending, in
  // either letter case.
  for (const std::string& path : {std::string("/x/A.7Z"), std::string("/x/b.RAR"), program}) {
    EXPECT_TRUE(is_read_only_archive(path)) << path;
    const auto refused = ensure_archive_editable(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().text(), kReadOnlyArchive);
  }
  // The .exe ending alone does not make a program read-only. setup.EXE above is refused because
  // its content is a ZIP.
  EXPECT_FALSE(is_read_only_archive(not_zip_program));

  const auto encrypted = ensure_archive_editable(jar);
  ASSERT_FALSE(encrypted);
  EXPECT_EQ(encrypted.error().text(), encrypted_read_only_error(jar));
  EXPECT_TRUE(encrypted.error().text().starts_with("ARCHIVE_ENCRYPTED_READONLY|"));

  // Absent, plain, and named neither ZIP nor program: not examined further.
  for (const std::string& path : {folder.path("new.zip"), plain, folder.file("c.tar", "tar")})
    EXPECT_TRUE(ensure_archive_editable(path)) << path;
  EXPECT_EQ(zip_archive_has_encrypted_entries(folder.file("c.tar", "junk")), false);
  EXPECT_FALSE(zip_archive_has_encrypted_entries(folder.file("junk.zip", "junk")));
}

TEST(ArchiveEditRules, PrefixesAndDeletionTargetsStopAtNameBoundaries) {
  struct Case {
    std::string_view name;
    std::string_view prefix;
    bool selected;
  };
  for (const Case& c : std::initializer_list<Case>{{"docs", "docs", true},
                                                   {"docs/a.txt", "docs", true},
                                                   {"docs2/a.txt", "docs", false},
                                                   {"docs.txt", "docs", false},
                                                   {"Docs/a.txt", "docs", false},
                                                   {"a.txt.bak", "a.txt", false},
                                                   {"anything", "", true}}) {
    // Both functions share one table so that they cannot drift apart. The character after the
    // prefix decides: "docs2/a.txt" continues with '2' and is left alone, "docs/a.txt" continues
    // with '/' and is selected.
    EXPECT_EQ(entry_matches_prefix(c.name, c.prefix), c.selected) << c.name << " / " << c.prefix;
    EXPECT_EQ(deletion_target_matches(c.name, c.prefix), c.selected) << c.name << " / " << c.prefix;
  }
  EXPECT_TRUE(deletion_target_matches("docs/", deletion_target("\\docs\\")));
  // The root becomes the empty target, which by the table above matches whatever name it is given.
  EXPECT_EQ(deletion_target("/"), "");
  EXPECT_EQ(deletion_target("sub\\x//"), "sub/x");
}

TEST(ArchiveEditRules, NewFolderNamesFollowTheRuleOfUserMadeNames) {
  // The NUL case needs its explicit length 3, or the view would end at "a". Backslashes split the
  // name for the dot check, so "x\.." is refused while "a\b" passes below.
  for (const std::string_view refused :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
        std::string_view("a\0b", 3), std::string_view("..\\x"), std::string_view("x\\.."), std::string_view("a\\.\\b")}) {
    const auto checked = check_new_folder_name(refused);
    ASSERT_FALSE(checked) << refused;
    EXPECT_EQ(checked.error().text(), fmt::format("Unsafe archive entry path: {}", refused));
  }
  for (const std::string_view legal : {"docs", "a\\b", "c:", "trailing. ", "...", "CON", ".hidden"})
    EXPECT_TRUE(check_new_folder_name(legal)) << legal;
}

TEST(ArchiveEditRules, NewFolderEntriesAreMadeInTheirMemberFolder) {
  EXPECT_EQ(new_folder_entry_name("", "docs"), "docs/");
  EXPECT_EQ(new_folder_entry_name("/", "docs"), "docs/");
  EXPECT_EQ(new_folder_entry_name("sub\\x", "y"), "sub/x/y/");
  EXPECT_EQ(new_folder_entry_name("sub/x/", "y"), "sub/x/y/");
}

}  // namespace
}  // namespace tx::archive
