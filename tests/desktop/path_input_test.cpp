/*
 * Exercises the expansion of %NAME% references in a typed path, first through expand_path_input
 * with a map in place of the environment, then through the command handler with the real process
 * environment. A successful result carries a path and a list of missing names: a name that can't
 * be resolved is reported there, not as an error, and leaves the whole input untouched. Errors are
 * kept for a window that may not ask, malformed input and lengths over the limits.
 */
#include "desktop/path_input.h"

#include <gtest/gtest.h>

#include <map>

#include "app/dispatcher.h"
#include "test_support/app_fixture.h"

namespace tx::desktop {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The returned lookup refers to env without copying it, so env must outlive it. nullopt means not
// set, which differs from set but empty: %EMPTY% expands to nothing, while %NOPE% is reported
// missing.
EnvironmentLookup lookup_in(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    if (auto found = env.find(name); found != env.end()) return found->second;
    return std::nullopt;
  };
}

// Names in missing stand in order of first appearance and keep their first spelling: NOPE followed
// by Nope gives just NOPE.
struct ExpansionCase {
  std::string input;
  std::string path;
  std::vector<std::string> missing;
};

TEST(ExpandPathInput, ExpandsReferencesOrKeepsTheInputAndNamesTheMissing) {
  // BAD holds bytes that are not UTF-8 and is reported like a missing name. The lower-case nope
  // entry must not satisfy %NOPE%, as this lookup tells case apart.
  const Env env{{"HOME", "/home/ann"}, {"A", "/srv/a"}, {"B", "b"}, {"EMPTY", ""},
                {"NESTED", "%A%"}, {"BAD", "\xff\xfe"}, {"nope", "lower"}};
  const ExpansionCase cases[] = {
      {"%HOME%/Documents", "/home/ann/Documents", {}},
      {"%A%%B%", "/srv/ab", {}},
      {"x%EMPTY%y", "xy", {}},
      // Values are not expanded a second time.
      {"%NESTED%/z", "%A%/z", {}},
      // One missing name keeps the whole input; repeats are listed once, by ASCII case.
      {"%NOPE%/x%NOPE%", "%NOPE%/x%NOPE%", {"NOPE"}},
      {"%NOPE%/x%Nope%/%ZZ%", "%NOPE%/x%Nope%/%ZZ%", {"NOPE", "ZZ"}},
      {"C:/%A%/%NOPE%", "C:/%A%/%NOPE%", {"NOPE"}},
      {"%A=B%", "%A=B%", {"A=B"}},
      {"%BAD%", "%BAD%", {"BAD"}},
      // Lone and doubled percent signs are literal.
      {"100%", "100%", {}},
      {"a%b", "a%b", {}},
      {"x%%y", "x%%y", {}},
      {"%A%/50%", "/srv/a/50%", {}},
      {"", "", {}},
      // The text after the first archive separator is never expanded.
      {"/t/%A%/x.zip::inner/%B%", "/t//srv/a/x.zip::inner/%B%", {}},
      {"/t/x.zip::%NOPE%::%B%", "/t/x.zip::%NOPE%::%B%", {}},
      // Only a drive colon lets a colon-bearing path be expanded.
      {"DEVICE://phone/%A%", "DEVICE://phone/%A%", {}},
      {"ab:%A%", "ab:%A%", {}},
      {"1:%A%", "1:%A%", {}},
      {"C:/a:b/%A%", "C:/a:b//srv/a", {}},
      {"x:%A%", "x:/srv/a", {}},
  };
  for (const auto& c : cases) {
    const auto result = expand_path_input("main", c.input, lookup_in(env));
    ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error().text();
    EXPECT_EQ(result->path, c.path) << c.input;
    EXPECT_EQ(result->missing_variables, c.missing) << c.input;
  }
}

TEST(ExpandPathInput, RefusesOtherWindowsBadInputAndOverlongResults) {
  // Two copies of BIG make 80,000 bytes; one copy, the two colons and a suffix of 26,000 make
  // 66,002. Both exceed the output limit of 65,536.
  const Env env{{"BIG", std::string(40'000, 'v')}};
  struct Case {
    std::string window;
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"viewer-1", "/x", "PATH_INPUT_WINDOW_NOT_ALLOWED"},
      {"Main", "/x", "PATH_INPUT_WINDOW_NOT_ALLOWED"},
      {"main", std::string("a\0b", 3), "PATH_INPUT_INVALID"},
      {"main", std::string(32'769, 'a'), "PATH_INPUT_INVALID"},
      {"main", "%BIG%%BIG%", "PATH_INPUT_TOO_LONG"},
      // The suffix pushes the joined result over the limit.
      {"main", "%BIG%::" + std::string(26'000, 's'), "PATH_INPUT_TOO_LONG"},
  };
  for (const auto& c : cases) {
    const auto result = expand_path_input(c.window, c.input, lookup_in(env));
    ASSERT_FALSE(result.has_value()) << c.input.size();
    EXPECT_EQ(result.error().text(), c.error) << c.input.size();
  }
  // The limits themselves are admitted.
  const auto at_limit = expand_path_input("main", std::string(32'768, 'a'), lookup_in(env));
  // The input limit is 32,768 bytes, one less than the refused case above.
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->path.size(), 32'768u);
  const Env exact{{"HALF", std::string(32'768, 'h')}};
  const auto expanded = expand_path_input("main", "%HALF%%HALF%", lookup_in(exact));
  ASSERT_TRUE(expanded.has_value());
  // The input is only 12 characters long, and its two halves of 32,768 land exactly on the output
  // limit, which is separate from the input one.
  EXPECT_EQ(expanded->path.size(), 65'536u);
}

TEST(ExpandWindowsPathInputCommand, RepliesFromTheProcessEnvironment) {
  struct Case {
    json::Value args;
    std::string window;
    bool ok;
    std::string body;
  };
  // The last case has no path argument at all and still gets the window error: the window is
  // checked before a missing argument is complained about.
  const Case cases[] = {
      {json::Value{{"path", "%TX_PATH_INPUT_TEST_DIR%/x"}}, "main", true,
       R"({"path":"/data/dir/x","missingVariables":[]})"},
      {json::Value{{"path", "%TX_PATH_INPUT_TEST_MISSING%/x"}}, "main", true,
       R"({"path":"%TX_PATH_INPUT_TEST_MISSING%/x",)"
       R"("missingVariables":["TX_PATH_INPUT_TEST_MISSING"]})"},
      // Environment names are case-sensitive here.
      {json::Value{{"path", "%tx_path_input_test_dir%"}}, "main", true,
       R"({"path":"%tx_path_input_test_dir%","missingVariables":["tx_path_input_test_dir"]})"},
      {json::Value{{"path", "/x"}}, "viewer-1", false, "PATH_INPUT_WINDOW_NOT_ALLOWED"},
      {json::Value::object(), "viewer-1", false, "PATH_INPUT_WINDOW_NOT_ALLOWED"},
  };
  // Set before the application's threads start, cleared after they are gone.
  ::setenv("TX_PATH_INPUT_TEST_DIR", "/data/dir", 1);
  ::unsetenv("TX_PATH_INPUT_TEST_MISSING");
  {
    test::AppFixture fixture;
    const core::CommandEntry entry{"expand_windows_path_input", core::CommandKind::Sync,
                                   &handle_expand_windows_path_input, nullptr};
    for (const auto& c : cases)
      EXPECT_EQ(fixture.run_entry(entry, c.args, c.window), (c.ok ? "ok " : "err ") + c.body);
  }
  ::unsetenv("TX_PATH_INPUT_TEST_DIR");
}

}  // namespace
}  // namespace tx::desktop
