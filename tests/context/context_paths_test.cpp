/*
 * Pins down how text from a report becomes a folder key, a spelling to display or an error, and
 * which folders and targets are accepted. Keys are what the learning code compares and stores, so
 * the tables here fix when two spellings mean the same folder. The later tests build on that:
 * excluded roots and dismissals are expected in normalised form.
 */
#include "context/context_paths.h"

#include <gtest/gtest.h>

#include "test_support/environment_override.h"
#include "test_support/result_text.h"

namespace tx::context {
namespace {

using test::result_text;

// The "error: " prefix keeps a failure from being mistaken for a key, as keys start with a slash.
std::string key_or_error(std::string_view path) {
  auto key = normalize_context_path(path);
  return key ? *key : "error: " + key.error().text();
}

TEST(ContextPathKey, FoldersBecomeKeysAndDisplayForms) {
  struct Case {
    std::string_view input;
    std::string_view key;
    std::string_view display;
  } cases[] = {
      {"/a/./b/", "/a/b", "/a/./b"},
      {" /A/b ", "/A/b", "/A/b"},
      {"//a//b", "/a/b", "//a//b"},
      {"/", "/", "/"},
      {"///", "/", "/"},
      {"/a/b/../c", "/a/c", "/a/b/../c"},
      {"/a/..", "/", "/a/.."},
      {"/a\\b", "/a\\b", "/a\\b"},  // a backslash is part of a name here
      {"\t/x/\u00c4 ", "/x/\u00c4", "/x/\u00c4"},
  };
  // The key resolves "." and ".." and merges repeated slashes. The display form only loses
  // surrounding blanks and final slashes, so "//a//b" stays as typed while its key is "/a/b".
  // Letter case is kept in both.
  for (const auto& c : cases) {
    EXPECT_EQ(key_or_error(c.input), c.key) << c.input;
    EXPECT_EQ(context_display_path(c.input), c.display) << c.input;
  }
}

TEST(ContextPathKey, RefusesWhatIsNoLocalFolder) {
  const std::string not_local = "error: Context learning only accepts local folder paths";
  for (std::string_view path : {"a/b", "C:\\x", "/x.zip::/in", "", "  ", "~/x"}) {
    EXPECT_EQ(key_or_error(path), not_local) << path;
  }
  // The explicit length of 4 carries the NUL and the "b" behind it; built from the plain literal,
  // the view would end at "/a" and be accepted.
  EXPECT_EQ(key_or_error(std::string_view("/a\0b", 4)), not_local);
  // Going above the root is an error and is not clamped to "/", whereas "/a/.." ends exactly at
  // the root and is allowed.
  EXPECT_EQ(key_or_error("/.."), "error: Path escapes drive root");
  EXPECT_EQ(key_or_error("/a/../.."), "error: Path escapes drive root");
}

TEST(ContextPathKey, RootsContainTheirSubfoldersOnly) {
  const std::vector<std::string> roots = {"/tmp", "/var/tmp"};
  EXPECT_TRUE(is_within_any_root("/tmp", roots));
  EXPECT_TRUE(is_within_any_root("/tmp/x/y", roots));
  EXPECT_TRUE(is_within_any_root("/var/tmp/x", roots));
  // Starts with "/tmp" as text, but no slash follows, so it is a sibling and not a subfolder.
  EXPECT_FALSE(is_within_any_root("/tmpfiles", roots));
  EXPECT_FALSE(is_within_any_root("/var", roots));
  EXPECT_TRUE(is_within_any_root("/anything", std::vector<std::string>{"/"}));
  // The root already ends in a slash. Adding another would give "//", which no key starts with.
  EXPECT_EQ(child_prefix_of("/"), "/");
  EXPECT_EQ(child_prefix_of("/a"), "/a/");
}

TEST(ContextPathKey, ExcludedRootsComeFromTheEnvironment) {
  test::EnvironmentOverride tmpdir("TMPDIR", "/scratch/me/");
  test::EnvironmentOverride temp("TEMP", "relative/not/taken");
  test::EnvironmentOverride tmp("TMP", "/other//tmp");
  // The relative value of TEMP is dropped and the other two arrive normalised, ahead of the two
  // fixed folders.
  EXPECT_EQ(collect_excluded_roots(),
            (std::vector<std::string>{"/scratch/me", "/other/tmp", "/tmp", "/var/tmp"}));
  test::EnvironmentOverride empty("TMPDIR", "");
  EXPECT_EQ(collect_excluded_roots().front(), "/tmp");
}

TEST(ContextTargets, TokenTargetsFollowTheirAction) {
  // Kept as a separate string because a hex escape takes every hex digit that follows: "\x1fb"
  // would be read as one larger number and not as the separator and a "b".
  const std::string us = "\x1f";
  struct Case {
    std::string_view action;
    std::string target;
    bool valid;
  } cases[] = {
      {"archive", "zip", true},
      {"archive", "ZIP", false},
      {"archive", "7z", false},
      {"view_mode", "folder-tree", true},
      {"view_mode", "list", false},
      {"plugin_command", "a" + us + "b.c" + us + "x:y_z+-", true},
      {"plugin_command", "a" + us + "b", false},
      {"plugin_command", "a" + us + "b" + us + "c" + us + "d", false},
      {"plugin_command", "a" + us + us + "c", false},
      {"plugin_command", std::string(128, 'a') + us + "b" + us + "c", true},
      {"plugin_command", std::string(129, 'a') + us + "b" + us + "c", false},
      {"plugin_command", "a b" + us + "b" + us + "c", false},
  };
  // A plugin command needs exactly three parts, none of them empty. A first part of 128 characters
  // passes and one of 129 does not, and a blank inside a part is refused.
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_token_target(c.action, c.target), c.valid) << c.action << " " << c.target;
  }
}

TEST(ContextDismissals, NormaliseOrFailOnTheFirstBadEntry) {
  using D = DismissedContextSuggestion;
  // "ignored" is no absolute path and would be refused for a copy. For a navigation the folder is
  // not examined and comes out empty, so the dismissal holds everywhere.
  const std::vector<D> good = {{"p", "ignored", "navigate", "/a/B/"}, {"p", "/c/./d", "copy", "/e//f"},
                               {"p", "/x", "archive", "zip"}};
  auto normalized = normalize_dismissed_suggestions(good);
  ASSERT_TRUE(normalized) << normalized.error().text();
  EXPECT_EQ(*normalized, (std::vector<D>{{"p", "", "navigate", "/a/B"}, {"p", "/c/d", "copy", "/e/f"},
                                         {"p", "/x", "archive", "zip"}}));
  struct Case {
    D entry;
    std::string_view error;
  } cases[] = {
      {{"", "/a", "copy", "/b"}, "Invalid dismissal profile"},
      {{std::string(129, 'p'), "/a", "copy", "/b"}, "Invalid dismissal profile"},
      {{"p", "/a", "Copy", "/b"}, "Invalid dismissal target"},
      {{"p", "/a", "archive", "tar"}, "Invalid dismissal target"},
      {{"p", "/a", "copy", "b"}, "Context learning only accepts local folder paths"},
      {{"p", "rel", "copy", "/b"}, "Context learning only accepts local folder paths"},
      {{"p", "/..", "move", "/b"}, "Path escapes drive root"},
  };
  for (const auto& c : cases) {
    // The valid entry comes first, so the error has to come from the second one, and one bad entry
    // fails the list instead of being skipped.
    const std::vector<D> list = {good.front(), c.entry};
    EXPECT_EQ(result_text(normalize_dismissed_suggestions(list)), c.error) << c.entry.profile;
  }
}

}  // namespace
}  // namespace tx::context
