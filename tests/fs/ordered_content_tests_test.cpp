// The content tests a search runs ahead of its walk: a file is read from
// the folder the walk was in, however far the walk has gone since.
#include "fs/ordered_content_tests.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::fs {
namespace {
namespace stdfs = std::filesystem;

SharedFolder open_folder(const stdfs::path& path) {
  return std::make_shared<const platform::FileHandle>(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(OrderedContentTests, ReadTheFileOfTheFolderTheyWereGivenAfterTheWalkLeftIt) {
  test::TempDir dir;
  // A large first file keeps the one worker busy while the folder of the
  // second is dropped by the walk and replaced under the same name.
  test::write_file(dir.path() / "large", std::string(kContentBytesRead, 'x'));
  stdfs::create_directory(dir.path() / "a");
  test::write_file(dir.path() / "a" / "f", "the needle\n");
  const auto criteria = prepare_search_criteria({.content_query = "needle"});
  ASSERT_TRUE(criteria);
  OrderedContentTests tests(*criteria, /*workers=*/1, /*window=*/4);
  tests.start(open_folder(dir.path()), "large", /*regular_file=*/true);
  tests.start(open_folder(dir.path() / "a"), "f", /*regular_file=*/true);

  stdfs::rename(dir.path() / "a", dir.path() / "gone");
  stdfs::create_directory(dir.path() / "a");
  test::write_file(dir.path() / "a" / "f", "no match here\n");
  // Takes the lowest free descriptor: the one the walk's copy had, were it
  // closed already.
  const SharedFolder replacement = open_folder(dir.path() / "a");

  ContentMatcher helper(*criteria);
  EXPECT_EQ(tests.take_oldest(helper).value(), ContentMatch{});
  EXPECT_EQ(tests.take_oldest(helper).value(),
            (ContentMatch{.matched = true, .match_line = "the needle", .line_number = 1}));
  EXPECT_TRUE(tests.idle());
}

}  // namespace
}  // namespace tx::fs
