// The archive copy's counting pass and its progress units.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "archive/archive_copy_support.h"
#include "archive_fixtures.h"
#include "zip_writer.h"

namespace tx::archive {
namespace {

using test::ArchiveFolder;

// Without counted bytes each file is worth 1'000'000 units, and the current item adds its own
// fraction: 2 files done and 100 of 400 bytes give 2'000'000 + 250'000. The file counts pass
// unchanged, even where the unit total grows past them.
TEST(ArchiveCopySupport, ProgressFallsBackToMillionthsOfAFileWithoutBytes) {
  struct Case {
    CopyProgress progress;
    operations::ProgressCounts counts;
  };
  // In the saturating case the product of item_done and a million stops at UINT64_MAX, so dividing
  // by an equal item_size leaves 1 unit.
  for (const Case& c : std::initializer_list<Case>{
           // 100 of 400 bytes of the third of five files.
           {{.files_done = 2, .files_total = 5, .item_done = 100, .item_size = 400}, {2, 5, 2'250'000, 5'000'000}},
           // More files done than counted: the total grows with them.
           {{.files_done = 2, .files_total = 2, .item_done = 100, .item_size = 400}, {2, 2, 2'250'000, 3'000'000}},
           // An empty item, and an item past its size.
           {{.files_done = 1, .files_total = 3, .item_done = 0, .item_size = 0}, {1, 3, 1'000'000, 3'000'000}},
           {{.files_done = 0, .files_total = 1, .item_done = 900, .item_size = 10}, {0, 1, 1'000'000, 1'000'000}},
           // Saturation instead of overflow.
           {{.files_done = 0, .files_total = 1, .item_done = UINT64_MAX, .item_size = UINT64_MAX}, {0, 1, 1, 1'000'000}},
           // With bytes counted, the values pass as they are.
           {{.bytes_done = 7, .bytes_total = 9, .files_done = 1, .files_total = 2}, {1, 2, 7, 9}},
       })
    EXPECT_EQ(archive_copy_progress_counts(c.progress), c.counts)
        << c.progress.files_done << "/" << c.progress.files_total << " " << c.progress.item_done;
}

TEST(ArchiveCopySupport, CountsLocalTreesAndSelectedZipMembers) {
  ArchiveFolder folder;
  folder.file("tree/a.txt", "12345");
  folder.file("tree/sub/b.txt", "123");
  folder.file("tree/locked/c.txt", "1234567");
  ::chmod(folder.path("tree/locked").c_str(), 0);
  const std::string zip = folder.python_zip(
      "a.zip", {{"docs/", ""}, {"docs/x.txt", "xx"}, {"docs2/y.txt", "yyy"}, {"top.txt", "t"}});
  // Sources are counted once per mention, so tree/a.txt counts twice, and a missing path adds
  // nothing instead of failing the count. A lone backslash after the separator selects the whole
  // archive.
  const auto counts = count_archive_copy_sources(
      {folder.path("tree"), folder.path("tree/a.txt"), folder.path("missing"), zip + "::docs", zip + "::\\"});
  ::chmod(folder.path("tree/locked").c_str(), 0755);
  // The mode is back before this check can leave the test, so a failure does not leave an
  // unreadable folder behind.
  ASSERT_TRUE(counts) << counts.error().text();
  if (::geteuid() != 0) {  // root reads the locked folder anyway
    // In source order: a.txt and sub/b.txt, a.txt again, docs/x.txt without its docs2 neighbour,
    // and the three files of the whole archive. Folder members do not count.
    EXPECT_EQ(counts->files, 2u + 1u + 1u + 3u);
    EXPECT_EQ(counts->bytes, 8u + 5u + 2u + 6u);
  }
}

TEST(ArchiveCopySupport, RefusesSourceArchivesItCannotCopyFrom) {
  ArchiveFolder folder;
  const std::string locked = folder.path("locked.zip");
  test::write_zip_file(locked, {{.name = "s.txt", .content = test::bytes_of("s"), .zipcrypto_password = "pw"}});
  struct Case {
    std::string source;
    std::string_view starts;
  };
  // The .7z file need not exist: its name decides before an open is tried.
  for (const Case& c : std::initializer_list<Case>{
           {"/x/c.7z::x", "Copying from read-only archive formats into another archive is not supported yet."},
           {locked + "::s.txt", "Copying encrypted ZIP entries into another archive is not supported yet."},
           {folder.path("none.zip") + "::x", "Failed to open source archive: "},
           {folder.file("bad.zip", "not a zip") + "::x", "Failed to read source archive: "}}) {
    const auto counts = count_archive_copy_sources({c.source});
    ASSERT_FALSE(counts) << c.source;
    EXPECT_TRUE(counts.error().text().starts_with(c.starts)) << counts.error().text();
  }
}

}  // namespace
}  // namespace tx::archive
