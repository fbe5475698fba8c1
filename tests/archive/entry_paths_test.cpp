// Which entries a mask takes and where an entry lands: the tables of masks
// and stored paths, the hostile ones included.
#include <gtest/gtest.h>

#include "archive/entry_paths.h"

namespace tx::archive {
namespace {

TEST(FileMasks, ParsesPiecesInOrder) {
  const std::pair<std::optional<std::string>, FileMasks> cases[] = {
      {std::nullopt, {"*.*"}},
      {"", {"*.*"}},
      {"  \t", {"*.*"}},
      {";;", {"*.*"}},
      {" ; \xE2\x80\x83; ", {"*.*"}},  // an em space is white space too
      {"*.txt; *.doc", {"*.txt", "*.doc"}},
      {"sub\\*.txt", {"sub/*.txt"}},
      {"a/;b", {"a/", "b"}},
      {"C:*.txt", {"C:*.txt"}},  // a colon is an ordinary name character here
  };
  for (const auto& [text, masks] : cases) {
    const auto parsed = parse_file_masks(text);
    // The assertion must end the test on a refusal, because the next check dereferences the
    // result.
    ASSERT_TRUE(parsed) << text.value_or("<absent>");
    EXPECT_EQ(*parsed, masks) << text.value_or("<absent>");
  }
}

// The message carries the offending piece, trimmed but with its backslashes as typed. The first
// bad piece decides: "ok; ../x ;.." names "../x" and not the later "..". The NUL case needs the
// explicit length 3, or the string would end after "a".
TEST(FileMasks, RefusesThePieceAsTyped) {
  const std::pair<std::string, std::string> cases[] = {
      {"..\\x", "..\\x"}, {"a..b", "a..b"},  {"/abs", "/abs"},           {"\\abs", "\\abs"},
      {"a|b", "a|b"},     {"a\"b", "a\"b"},  {" x<y ", "x<y"},           {"a>b", "a>b"},
      {"*.txt;a..b", "a..b"},                {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"ok; ../x ;..", "../x"},
  };
  for (const auto& [text, piece] : cases) {
    const auto parsed = parse_file_masks(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().text(), "Invalid file mask: " + piece);
  }
}

TEST(FileMasks, Matching) {
  struct Case {
    FileMasks masks;
    std::string entry;
    bool matches;
  };
  const Case cases[] = {
      {{"*.TXT"}, "Docs/Read.txt", true},
      {{"docs/*.txt"}, "docs/a.txt", true},
      {{"docs/*.txt"}, "docs\\sub\\a.txt", true},
      {{"docs/*.txt"}, "x/docs/a.txt", false},
      {{"*/*.txt"}, "a/b/c.txt", true},
      {{"*.*"}, "README", true},
      {{"*.*"}, "dir/", false},
      {{"*"}, "dir/", true},
      {{"?"}, "\xC3\xA9", false},  // é is two bytes
      {{"??"}, "\xC3\xA9", true},
      {{"\xC3\x89T\xC3\x89.*"}, "\xC3\xA9t\xC3\xA9.md", true},  // ÉTÉ.* takes été.md
      {{"a*b*c"}, "aXbYbZc", true},
      {{"a*b*c"}, "aXbYc.d", false},
      {{"*.txt", "*.doc"}, "x.doc", true},
      {{}, "x.doc", false},
      {{"*x*"}, "a*x", true},
      {{exact_path_mask("Docs/A.TXT")}, "docs\\a.txt", true},
      {{exact_path_mask("Docs/A.TXT")}, "docs/a.txt.bak", false},
      {{exact_path_mask("Docs\\*.txt")}, "docs/a.txt", false},  // no wildcards in an exact path
      {{exact_path_mask("\xC3\x89.txt")}, "\xC3\xA9.txt", false},  // folds ASCII only
  };
  for (const auto& c : cases)
    EXPECT_EQ(matches_file_mask(c.entry, c.masks), c.matches) << c.entry << " / " << (c.masks.empty() ? "" : c.masks[0]);
}

// With folders preserved, a "." or ".." piece anywhere refuses the entry. Without them only the
// last piece counts, so "a/../../x" lands as /dest/x while "a/.." is still refused for its "..".
// An entry that ends in a separator has no last piece and gets the other message, which keeps its
// separators as stored.
TEST(EntryDestination, JoinsInsideTheDestination) {
  const std::filesystem::path dest = "/dest";
  struct Case {
    std::string entry;
    bool preserve;
    std::optional<std::string> result;  // nothing: refused
    std::string error = {};
  };
  const Case cases[] = {
      {"a/b/c.txt", true, "/dest/a/b/c.txt"},
      {"a/b/c.txt", false, "/dest/c.txt"},
      {"/abs/x", true, "/dest/abs/x"},
      {"/etc/x", false, "/dest/x"},
      {"\\\\server\\share\\x", true, "/dest/server/share/x"},
      {"a//b/", true, "/dest/a/b"},
      {"", true, "/dest"},
      {"/", true, "/dest"},
      {"...", true, "/dest/..."},
      {"name.txt:stream", true, "/dest/name.txt:stream"},
      {"C:/x", true, "/dest/C:/x"},
      {"C:/x", false, "/dest/x"},
      {"CON", true, "/dest/CON"},
      {"a/../b", true, std::nullopt, "Unsafe archive entry path: a/../b"},
      {"./a", true, std::nullopt, "Unsafe archive entry path: ./a"},
      {"../x", true, std::nullopt, "Unsafe archive entry path: ../x"},
      {"a\\..\\..\\x", true, std::nullopt, "Unsafe archive entry path: a/../../x"},
      {"a/../../x", false, "/dest/x"},
      {"a/..", false, std::nullopt, "Unsafe archive entry path: .."},
      {"dir/", false, std::nullopt, "Invalid archive entry path: dir/"},
      {"dir\\", false, std::nullopt, "Invalid archive entry path: dir\\"},
  };
  for (const auto& c : cases) {
    const auto joined = resolve_entry_destination(dest, c.entry, c.preserve);
    // Both sides must agree on success first, since each branch below then reads a value or an
    // error that exists only in that state.
    ASSERT_EQ(joined.has_value(), c.result.has_value()) << c.entry << " preserve=" << c.preserve;
    if (joined)
      EXPECT_EQ(joined->string(), *c.result) << c.entry;
    else
      EXPECT_EQ(joined.error().text(), c.error) << c.entry;
  }
  // A destination that ends in a separator gets no doubled one.
  EXPECT_EQ(safe_join_entry_path("/dest/", "a")->string(), "/dest/a");
}

}  // namespace
}  // namespace tx::archive
