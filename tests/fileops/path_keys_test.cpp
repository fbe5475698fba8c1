/*
 * Checks in two tables how path text turns into a PathKey and when one path counts as lying inside
 * another. The rows are plain text and no files are created for them.
 */
#include "fileops/path_keys.h"

#include <gtest/gtest.h>

#include <string>

namespace tx::fileops {
namespace {

TEST(PathKeys, SpellingsOfOneLocationGiveOneKey) {
  const struct {
    std::string path;
    std::optional<PathKey> key;
  } cases[] = {
      {"/data/./sub/../File.TXT", PathKey{"root", "data", "File.TXT"}},
      {"//data///File.TXT/", PathKey{"root", "data", "File.TXT"}},
      {"/", PathKey{"root"}},
      {"", PathKey{"relative"}},
      {"./a/b/..", PathKey{"relative", "a"}},
      // Case and backslashes are part of names here; no drive or share forms.
      {"/Data/file.txt", PathKey{"root", "Data", "file.txt"}},
      {"C:\\Data\\x", PathKey{"relative", "C:\\Data\\x"}},
      {"\\\\srv\\share", PathKey{"relative", "\\\\srv\\share"}},
      // Climbing above the root leaves no key.
      {"/..", std::nullopt},
      {"/x/../..", std::nullopt},
      {"../x", std::nullopt},
  };
  for (const auto& row : cases) EXPECT_EQ(normalize_path_components(row.path), row.key) << row.path;
}

// The rows cover both ways a text comparison would mislead: "/ab" starts with "/a" but is another
// component, and "/a/b/.." reduces to "/a" itself, which is equal and so not inside. A path that
// climbs above the root has no key, and the answer is then false whichever side it is on.
TEST(PathKeys, InsideMeansStrictlyBelowByWholeComponents) {
  const struct {
    std::string ancestor;
    std::string candidate;
    bool inside;
  } cases[] = {
      {"/a", "/a/b", true},
      {"/a/", "/a/./b/", true},
      {"/", "/a", true},
      {"/a", "/a", false},
      {"/a", "/a/b/..", false},
      {"/A", "/a/b", false},
      {"/a", "/ab", false},
      {"a", "a/b", true},
      {"a", "/a/b", false},
      {"/x/../..", "/x/y", false},
      {"/x", "/x/../../y", false},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(is_path_inside(row.ancestor, row.candidate), row.inside)
        << row.ancestor << " ⊃ " << row.candidate;
  }
}

}  // namespace
}  // namespace tx::fileops
