// Writes below a destination folder never leave it: links planted in the
// destination, whether on the way or under the staged name, are refused, and
// only plain files and folders are made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "archive/extracted_file_writer.h"
#include "test_support/temp_dir.h"

namespace tx::archive {
namespace {

namespace stdfs = std::filesystem;

// A file that cannot be opened reads as empty text, so expecting a non-empty text also proves that
// the file is there.
std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each test here runs once for every way of resolving paths that the instantiation at the end
// lists. The folders and planted links are new for each run.
class WriterTest : public ::testing::TestWithParam<BeneathResolution> {
 protected:
  // The link targets exist before the tests run, so a refusal cannot be put down to a dangling
  // link. "../.." is resolved from dest/sub, which makes dest/sub/up the parent of dest.
  WriterTest() {
    stdfs::create_directories(dest / "sub");
    stdfs::create_directories(outside);
    stdfs::create_symlink(outside, dest / "out");          // leads out
    stdfs::create_symlink("../..", dest / "sub" / "up");  // leads out by ".."
    stdfs::create_symlink(dest / "sub", dest / "abs_in");  // absolute, though inside
    stdfs::create_symlink("sub", dest / "rel_in");         // relative and inside
  }
  DestinationFolder folder() const { return DestinationFolder::open(dest, GetParam()).value(); }

  // Must stay declared before the two paths below, whose initialisers call it.
  tx::test::TempDir dir;
  stdfs::path dest = dir.path() / "dest";
  stdfs::path outside = dir.path() / "outside";
};

TEST_P(WriterTest, LinksLeadingOutAreRefusedEverywhere) {
  const auto writer = folder();
  // Besides the links that lead out, the list holds an absolute link that points back inside,
  // refused all the same, and a path outside the destination that uses no link.
  const stdfs::path targets[] = {dest / "out" / "x", dest / "out" / "new" / "x", dest / "sub" / "up" / "x",
                                 dest / "abs_in" / "x", dir.path() / "elsewhere" / "x"};
  for (const auto& target : targets) {
    const auto staged = StagedExtractedFile::create(writer, target, target.parent_path() / ".x.tmp");
    ASSERT_FALSE(staged) << target;
    EXPECT_TRUE(staged.error().text().starts_with("Unsafe archive entry path: ")) << staged.error().text();
    const auto made = writer.make_folders(target.parent_path() / "deeper");
    ASSERT_FALSE(made) << target;
    EXPECT_TRUE(made.error().text().starts_with("Unsafe archive entry path: ")) << made.error().text();
    // Without a star this checks that the query itself failed. The other tests dereference the
    // result to read its yes or no.
    EXPECT_FALSE(writer.exists(target)) << target;
  }
  // A refusal must come before anything is made: neither the missing folder "new" behind the link
  // nor "elsewhere" may appear.
  EXPECT_TRUE(stdfs::is_empty(outside));
  EXPECT_FALSE(stdfs::exists(dir.path() / "elsewhere"));
}

// The component walk refuses even a relative link that stays inside, so callers cannot count on
// such links working in both modes.
TEST_P(WriterTest, ALinkInsideIsFollowedOnlyByTheKernelResolution) {
  const auto writer = folder();
  auto staged = StagedExtractedFile::create(writer, dest / "rel_in" / "x", dest / "rel_in" / ".x.tmp");
  EXPECT_EQ(staged.has_value(), GetParam() == BeneathResolution::Kernel);
  if (staged) {
    staged->discard();
    // Looked up through the real folder, because rel_in leads to sub and the staged file was made
    // there.
    EXPECT_FALSE(stdfs::exists(dest / "sub" / ".x.tmp"));
  }
}

TEST_P(WriterTest, WritesAPlainFileUnderTheStagedName) {
  const auto writer = folder();
  const stdfs::path target = dest / "a" / "b" / "c.txt";
  ASSERT_TRUE(writer.make_folders(target.parent_path()));
  // A missing file in an existing folder is a successful answer of no, not an error.
  EXPECT_FALSE(*writer.exists(target));
  const stdfs::path staged_path = target.parent_path() / ".c.txt.staged";
  auto staged = StagedExtractedFile::create(writer, target, staged_path);
  ASSERT_TRUE(staged) << staged.error().text();
  const std::string text = "hello";
  ASSERT_TRUE(staged->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  // The file is closed before it is read back, so the check sees what a later reader would see.
  ASSERT_TRUE(staged->close());
  EXPECT_EQ(read_text(staged_path), "hello");
  struct stat own {};
  ASSERT_EQ(::lstat(staged_path.c_str(), &own), 0);
  // The mask can only be read by setting it, so it is zero for a moment and put back on the next
  // line. Nothing else in the process should create files in between.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_TRUE(S_ISREG(own.st_mode));
  // The staged file gets the ordinary mode for new files: a mask of 022 gives 0644.
  EXPECT_EQ(own.st_mode & 07777, 0666 & ~mask);
  EXPECT_FALSE(*writer.exists(target));  // only publication puts it in place

  // A stale file of the same name is truncated; a discarded one is gone.
  auto again = StagedExtractedFile::create(writer, target, staged_path);
  ASSERT_TRUE(again);
  // The five bytes of the first round are gone as soon as the file is created again, before any
  // write.
  EXPECT_EQ(stdfs::file_size(staged_path), 0u);
  again->discard();
  EXPECT_FALSE(stdfs::exists(staged_path));
}

TEST_P(WriterTest, PlantedNamesAreNotFollowed) {
  const auto writer = folder();
  std::ofstream(outside / "victim") << "keep";
  stdfs::create_symlink(outside / "victim", dest / ".x.staged");
  stdfs::create_symlink(outside / "missing", dest / "dangling");
  // The link's target is missing, yet the answer is yes: the name itself is examined and not what
  // it points to. A planted link therefore counts as an existing item.
  EXPECT_TRUE(*writer.exists(dest / "dangling"));
  EXPECT_FALSE(StagedExtractedFile::create(writer, dest / "x", dest / ".x.staged"));
  // Had the staged link been followed, creation would have truncated the victim.
  EXPECT_EQ(read_text(outside / "victim"), "keep");

  ASSERT_EQ(::mkfifo((dest / ".fifo.staged").c_str(), 0600), 0);
  // A FIFO under the staged name is refused at once instead of blocking the
  // job until someone reads it.
  EXPECT_FALSE(StagedExtractedFile::create(writer, dest / "fifo", dest / ".fifo.staged"));
}

TEST_P(WriterTest, AFileInTheWayOfAFolderIsTheSystemsError) {
  const auto writer = folder();
  std::ofstream(dest / "file") << "x";
  const auto made = writer.make_folders(dest / "file" / "sub");
  ASSERT_FALSE(made);
  // This failure keeps its system code instead of becoming an unsafe-path message, so callers can
  // tell a plain obstacle from an escape.
  EXPECT_EQ(made.error().os_code(), ENOTDIR);
  // Asking below a regular file also gives a successful no.
  EXPECT_FALSE(*writer.exists(dest / "file" / "sub" / "x"));
  // The root is made when missing.
  EXPECT_TRUE(DestinationFolder::open(dir.path() / "new" / "root", GetParam()));
  EXPECT_TRUE(stdfs::is_directory(dir.path() / "new" / "root"));
}

// Both modes must pass the same tests; where they differ, the test compares against GetParam().
INSTANTIATE_TEST_SUITE_P(Resolutions, WriterTest,
                         ::testing::Values(BeneathResolution::Kernel, BeneathResolution::ComponentWalk));

}  // namespace
}  // namespace tx::archive
