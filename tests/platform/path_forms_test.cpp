/*
 * Checks path helpers that work on the raw bytes of a path. The extended-length helpers must leave
 * POSIX paths untouched, and the containment test must compare component by component without
 * decoding the text or folding case.
 */
#include "platform/path_forms.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tx::platform {
namespace {

TEST(ExtendedLengthPath, HelpersAreIdentitiesOnPosixPaths) {
  const std::string long_path = "/" + std::string(400, 'a');
  const std::vector<std::string> paths{"/a/b", long_path, "//srv/x", R"(\\?\C:\a)", "rel/../x"};
  for (const auto& path : paths) {
    EXPECT_EQ(to_extended_length_path(path), path);
    EXPECT_EQ(strip_extended_length_prefix(path), path);
    // Equal data pointers show that the result is a view into the caller's string, so it is valid
    // only as long as that string is.
    EXPECT_EQ(strip_extended_length_prefix(path).data(), path.data()) << "must not copy";
  }
  const std::filesystem::path undecodable(std::string("/tmp/\xff\xfe"));
  EXPECT_EQ(to_extended_length_path_string(undecodable).native(), undecodable.native());
}

TEST(IsSameOrInsidePath, ComparesWholeComponentsByExactBytes) {
  struct Case {
    std::string root;
    std::string candidate;
    bool inside;
  };
  // A plain prefix test would wrongly put "/database" inside "/data"; the match must end at a
  // separator or at the end of the candidate. Trailing slashes on either side make no difference.
  const Case cases[] = {
      {"/data/", "/data", true},
      {"/data", "/data/x", true},
      {"/data/", "/data/x/y/", true},
      {"/data", "/Data/x", false},
      {"/data", "/database", false},
      {"/data", "/dat", false},
      {"/a/b", "/a/bc", false},
      {"/a/b/x", "/a/b", false},
      {"/", "/anything", true},
      {"/", "/", true},
      // Backslash is a name byte, not a separator.
      {"/a", R"(/a\b)", false},
      // Bytes that are not UTF-8 stay distinct instead of meeting as U+FFFD.
      {"/n\xff", "/n\xfe/x", false},
      {"/n\xff", "/n\xff/x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_same_or_inside_path(c.root, c.candidate), c.inside)
        << c.root << " vs " << c.candidate;
  }
}

}  // namespace
}  // namespace tx::platform
