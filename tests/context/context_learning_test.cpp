/*
 * Exercises learning from folder actions end to end: reports go in through the application's
 * commands, and suggestions and totals are read back from a SQLite store in a temporary folder.
 * Every test gets its own store, and most compare the reply text of the commands. Some go beneath
 * the commands, opening the database directly to plant an older table, look for leftover bytes or
 * fill the store to its limits. Such direct connections are scoped in blocks so that they are
 * closed before the code under test takes over.
 */
#include "context/context_learning.h"

#include <gtest/gtest.h>

#include "context/context_store.h"
#include "json/json.h"
#include "platform/sqlite_database.h"
#include "test_support/app_fixture.h"
#include "test_support/environment_override.h"
#include "test_support/files.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"

namespace tx::context {
namespace {

// Gives each test an application whose configuration folder does not exist yet, so the first
// command that needs the store has to create the whole path. A test that plants its own file must
// create the folder itself.
class ContextLearning : public testing::Test {
 protected:
  ContextLearning()
      : config_(temp_.path() / "not" / "made" / "yet"),
        app_(core::AppOptions{.config_dir = {.override_dir = config_}}) {}

  // Sends one report and returns the raw reply, "ok null" or "err" and a message. The reply is the
  // same whether the report was stored or silently left out, so tests look at the totals or
  // suggestions to tell these apart.
  std::string record(std::string_view context, std::string_view action, std::string_view target,
                     json::Value dismissed = nullptr, std::string_view profile = "work") {
    return app_.run("record_context_action", json::Value{{"profile", profile},
                                                          {"context", context},
                                                          {"action", action},
                                                          {"target", target},
                                                          {"dismissed", std::move(dismissed)}});
  }
  // "action target uses" per suggestion, or the failure.
  std::vector<std::string> suggest(std::string_view context, json::Value dismissed = nullptr,
                                   std::string_view profile = "work") {
    const std::string reply = app_.run(
        "get_context_suggestions",
        json::Value{{"profile", profile}, {"context", context}, {"dismissed", std::move(dismissed)}});
    // An error becomes the only element of the list, so a comparison with expected suggestions
    // fails with the message visible.
    if (!reply.starts_with("ok ")) return {reply};
    std::vector<std::string> out;
    // The first three characters are the "ok " checked above; the rest is the JSON array.
    for (const auto& entry : json::parse_value(reply.substr(3))) {
      out.push_back(entry["action"].get<std::string>() + " " + entry["target"].get<std::string>() +
                    " " + std::to_string(entry["uses"].get<std::int64_t>()));
    }
    return out;
  }
  std::string stats() { return app_.run("get_context_learning_stats"); }
  std::filesystem::path store() const { return context_store_path(config_); }

  // The order of these members matters: config_ is built from temp_, and app_ is built from
  // config_.
  test::TempDir temp_;
  std::filesystem::path config_;
  test::AppFixture app_;
};

TEST_F(ContextLearning, LearnsSuggestsCountsAndForgets) {
  EXPECT_EQ(stats(), R"(ok {"recentEvents":0,"learnedPatterns":0})");
  EXPECT_TRUE(std::filesystem::exists(store()));  // the folder and file are made on first use
  EXPECT_EQ(record("/srv/proj", "navigate", "/srv/proj/src"), "ok null");
  EXPECT_EQ(stats(), R"(ok {"recentEvents":1,"learnedPatterns":1})");
  // Written another way, the same folder: one counter with the latest spelling shown.
  EXPECT_EQ(record(" /srv//proj/ ", "navigate", "/srv/proj/./src/"), "ok null");
  // The target's key is /srv/proj/src both times, so its counter goes from 1 to 2. The spelling
  // shown loses the final slash but keeps the "/./" of the latest report.
  EXPECT_EQ(suggest("/srv/proj"), (std::vector<std::string>{"navigate /srv/proj/./src 2"}));
  // Every accepted report adds an event, while a pattern is added only for a new combination.
  EXPECT_EQ(stats(), R"(ok {"recentEvents":2,"learnedPatterns":1})");

  const auto reply = json::parse_value(
      app_.run("get_context_suggestions", json::Value{{"profile", "work"}, {"context", "/srv/proj"}})
          .substr(3));
  ASSERT_EQ(reply.size(), 1u);
  // The four fields are action, target, uses and lastUsed; a field added to the reply has to be
  // reflected here.
  EXPECT_EQ(reply[0].size(), 4u);
  // Only a lower bound, because the command takes the time of the test run.
  EXPECT_GT(reply[0]["lastUsed"].get<std::int64_t>(), 1'600'000'000);

  EXPECT_EQ(app_.run("clear_context_learning"), "ok null");
  EXPECT_EQ(stats(), R"(ok {"recentEvents":0,"learnedPatterns":0})");
  EXPECT_EQ(suggest("/srv/proj"), std::vector<std::string>{});
}

TEST_F(ContextLearning, RefusesBadReports) {
  // The navigation rows separate two checks. "/ab" starts with "/a" as text but not with the
  // prefix "/a/", so it is no child at all, while "/a/b/c" is below "/a" but one level too deep.
  // For "/" the prefix is "/" itself, so navigating from "/" to "/" passes the first check and is
  // refused by the second, with the other message.
  struct Case {
    std::string_view context, action, target, profile, error;
  } cases[] = {
      {"/a", "Copy", "/b", "work", "Unsupported contextual action"},
      {"/a", "NAVIGATE", "/a/b", "work", "Unsupported contextual action"},
      {"/a", "copy", "/b", "", "Invalid profile"},
      {"a", "copy", "/b", "work", "Context learning only accepts local folder paths"},
      {"/a", "copy", "/x.zip::/in", "work", "Context learning only accepts local folder paths"},
      {"/..", "copy", "/b", "work", "Path escapes drive root"},
      {"/a", "move", "/a/../..", "work", "Path escapes drive root"},
      {"/a", "archive", "ZIP", "work", "Invalid contextual action target"},
      {"/a", "view_mode", "list", "work", "Invalid contextual action target"},
      {"/a", "navigate", "/a/b/c", "work", "Navigation target is not a direct child folder"},
      {"/a", "navigate", "/ab", "work", "Navigation target is not a child folder"},
      {"/a/b", "navigate", "/a", "work", "Navigation target is not a child folder"},
      {"/a", "navigate", "/a", "work", "Navigation target is not a child folder"},
      {"/", "navigate", "/", "work", "Navigation target is not a direct child folder"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record(c.context, c.action, c.target, nullptr, c.profile), "err " + std::string(c.error))
        << c.context << " " << c.action << " " << c.target;
  }
  EXPECT_EQ(record("/a", "copy", "/b", nullptr, std::string(129, 'p')), "err Invalid profile");
  // One malformed dismissal fails the whole call, however unrelated.
  EXPECT_EQ(record("/a", "copy", "/b", json::Value::array({json::Value::array({"", "/a", "copy", "/b"})})),
            "err Invalid dismissal profile");
  // A dismissal may come as an array of four values or as an object. A wrong length is refused
  // while the arguments are decoded, hence the different form of the message.
  EXPECT_EQ(record("/a", "copy", "/b", json::Value::array({json::Value::array({"p", "/a", "copy"})})),
            "err invalid args `dismissed` for command `record_context_action`: invalid length 3, "
            "expected struct DismissedContextSuggestion with 4 elements");
  // None of the refused reports may have left an event or a counter behind.
  EXPECT_EQ(stats(), R"(ok {"recentEvents":0,"learnedPatterns":0})");
}

TEST_F(ContextLearning, LeavesOutTemporaryFoldersSelfCopiesAndDismissals) {
  // The application was already built by the fixture, so the temporary folders have to be looked
  // up for each call and not once at the start.
  test::EnvironmentOverride tmpdir("TMPDIR", "/scratch");
  // The folder "/any" does not match the reports below, yet the dismissal still applies to "/srv",
  // because a navigation is dismissed by its target alone.
  const json::Value dismiss_nav = json::Value::array({json::Value::array({"work", "/any", "navigate", "/srv/x"})});
  const json::Value dismiss_copy = json::Value::array({json::Value::array({"work", "/srv", "copy", "/dst"})});
  // Five reports are accepted but not stored, each for its own reason: a temporary source, a
  // temporary target, a copy onto the same folder once the final slash is dropped, and the two
  // dismissals.
  EXPECT_EQ(record("/scratch/a", "copy", "/dst"), "ok null");
  EXPECT_EQ(record("/srv", "copy", "/var/tmp/x"), "ok null");
  EXPECT_EQ(record("/srv", "copy", "/srv/"), "ok null");
  EXPECT_EQ(record("/srv", "navigate", "/srv/x", dismiss_nav), "ok null");
  EXPECT_EQ(record("/srv", "copy", "/dst", dismiss_copy), "ok null");
  EXPECT_EQ(stats(), R"(ok {"recentEvents":0,"learnedPatterns":0})");
  // The copy dismissal names its folder; elsewhere the copy is learned.
  EXPECT_EQ(record("/home", "copy", "/dst", dismiss_copy), "ok null");
  EXPECT_EQ(stats(), R"(ok {"recentEvents":1,"learnedPatterns":1})");
  // The profile is kept as given, blanks included.
  EXPECT_EQ(record("/home", "copy", "/dst", nullptr, " work "), "ok null");
  // The count is 1 although "work" has copied the same way before, so the two spellings of the
  // profile keep separate counters.
  EXPECT_EQ(suggest("/home", nullptr, " work "), (std::vector<std::string>{"copy /dst 1"}));
}

TEST_F(ContextLearning, SuggestsTheMostUsedNavigationsFirstThenTopActions) {
  // Ten subfolders, the n-th opened n times; two deeper ones, from subfolders.
  for (int n = 1; n <= 10; ++n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(record("/p", "navigate", "/p/d" + std::to_string(n)), "ok null");
    }
  }
  // Recorded in a folder below /p/d1, so it belongs to the suggestions for /p/d1 as well. The
  // record for /q lies outside /p and must not turn up there.
  ASSERT_EQ(record("/p/d1/e", "navigate", "/p/d1/e/deep"), "ok null");
  ASSERT_EQ(record("/q", "navigate", "/q/sibling"), "ok null");
  const std::vector<std::pair<std::string, int>> copies = {
      {"/c1", 5}, {"/c2", 4}, {"/c3", 3}, {"/c4", 2}, {"/c5", 1}};
  for (const auto& [target, uses] : copies) {
    for (int i = 0; i < uses; ++i) ASSERT_EQ(record("/p", "copy", target), "ok null");
  }
  for (int i = 0; i < 6; ++i) ASSERT_EQ(record("/p", "archive", "zip"), "ok null");
  // Two limits meet here. Eight navigations are kept, so those used once or twice drop out, and
  // then four other actions, so /c4 and /c5 drop out. The groups are not mixed: "navigate /p/d3"
  // with 3 uses stays ahead of "archive zip" with 6.
  EXPECT_EQ(suggest("/p"), (std::vector<std::string>{
                               "navigate /p/d10 10", "navigate /p/d9 9", "navigate /p/d8 8",
                               "navigate /p/d7 7", "navigate /p/d6 6", "navigate /p/d5 5",
                               "navigate /p/d4 4", "navigate /p/d3 3", "archive zip 6",
                               "copy /c1 5", "copy /c2 4", "copy /c3 3"}));
  // Below a folder, the navigations recorded deeper down; never a sibling's.
  EXPECT_EQ(suggest("/p/d1"), (std::vector<std::string>{"navigate /p/d1/e/deep 1"}));
  // Counters belong to one profile, so another profile gets nothing for the same folder.
  EXPECT_EQ(suggest("/p/d1", nullptr, "home"), std::vector<std::string>{});
  // Dismissals: a navigation everywhere, a copy only where it was dismissed.
  const json::Value dismissed = json::Value::array(
      {json::Value{{"profile", "work"}, {"context", ""}, {"action", "navigate"}, {"target", "/p/d1/e/deep/"}},
       json::Value::array({"work", "/p", "copy", "/c1"}), json::Value::array({"work", "/other", "copy", "/c2"})});
  EXPECT_EQ(suggest("/p/d1", dismissed), std::vector<std::string>{});
  const auto without = suggest("/p", dismissed);
  // Skips the eight navigations. With /c1 dismissed, /c4 moves up into the fourth place, so
  // dismissals are applied before the limit. /c2 stays because its dismissal names another folder.
  EXPECT_EQ(std::vector<std::string>(without.begin() + 8, without.end()),
            (std::vector<std::string>{"archive zip 6", "copy /c2 4", "copy /c3 3", "copy /c4 2"}));
}

TEST_F(ContextLearning, SuggestionsSkipTemporaryFoldersBeforeLookingAtDismissals) {
  test::EnvironmentOverride tmpdir("TMPDIR", "/scratch");
  // Its profile is invalid, so the list fails any call that gets as far as checking it. The reply
  // thus shows whether the temporary folder was noticed first.
  const json::Value bad = json::Value::array({json::Value::array({"", "", "", ""})});
  EXPECT_EQ(app_.run("get_context_suggestions",
                     json::Value{{"profile", "work"}, {"context", "/scratch/x"}, {"dismissed", bad}}),
            "ok []");
  EXPECT_EQ(suggest("/srv", bad), std::vector<std::string>{"err Invalid dismissal profile"});
  EXPECT_EQ(suggest("srv"), std::vector<std::string>{"err Context learning only accepts local folder paths"});
  // Learned before the folder became temporary, and left out since.
  {
    // Covers the outer value only inside this block. /scratch is an ordinary folder while the
    // three reports are stored and a temporary one again afterwards.
    test::EnvironmentOverride elsewhere("TMPDIR", "/elsewhere");
    ASSERT_EQ(record("/", "navigate", "/scratch"), "ok null");
    ASSERT_EQ(record("/", "copy", "/scratch/out"), "ok null");
    ASSERT_EQ(record("/", "archive", "zip"), "ok null");
    EXPECT_EQ(suggest("/").size(), 3u);
  }
  // The rows are still in the store and are filtered when read. "zip" is a token and not a path,
  // so the folder check does not concern it.
  EXPECT_EQ(suggest("/"), (std::vector<std::string>{"archive zip 1"}));
}

TEST_F(ContextLearning, OlderFilesGainTheDisplayColumn) {
  // SQLite can create the database file but not the folders above it, and this connection bypasses
  // the store's own opening code.
  std::filesystem::create_directories(config_);
  {
    auto db = platform::SqliteConnection::open(store().string(), platform::SqliteAccess::ReadWriteCreate, 2000);
    ASSERT_TRUE(db);
    // The older layout has no column for the spelling to display. The planted row must come back
    // with its count of 7 and with target_path as the text shown.
    ASSERT_TRUE(db->execute(
        "CREATE TABLE context_counts (profile TEXT NOT NULL, context_path TEXT NOT NULL, action TEXT NOT NULL,"
        " target_path TEXT NOT NULL, uses INTEGER NOT NULL, last_used INTEGER NOT NULL,"
        " PRIMARY KEY(profile, context_path, action, target_path));"
        "INSERT INTO context_counts VALUES ('work','/p','navigate','/p/old',7,100);"));
  }
  EXPECT_EQ(suggest("/p"), (std::vector<std::string>{"navigate /p/old 7"}));
  EXPECT_EQ(suggest("/p"), (std::vector<std::string>{"navigate /p/old 7"}));  // opened again: no second migration
  EXPECT_EQ(record("/p", "navigate", "/p/Old"), "ok null");
  // Keys respect case, so "/p/Old" starts its own counter at 1 and ranks behind the 7 uses of
  // "/p/old", although it is the more recent one.
  EXPECT_EQ(suggest("/p"), (std::vector<std::string>{"navigate /p/old 7", "navigate /p/Old 1"}));
}

TEST_F(ContextLearning, AFileThatIsNoDatabaseIsReportedAndKept) {
  std::filesystem::create_directories(config_);
  // Long enough to be read as a database page, but without the header SQLite expects.
  const std::string junk(4096, 'x');
  test::write_file(store(), junk);
  EXPECT_EQ(stats(), "err file is not a database");
  EXPECT_EQ(record("/a", "copy", "/b"), "err file is not a database");
  EXPECT_EQ(suggest("/a"), std::vector<std::string>{"err file is not a database"});
  // Even clearing must not replace or empty a file it cannot read as a store; the comparison below
  // checks this byte for byte.
  EXPECT_EQ(app_.run("clear_context_learning"), "err file is not a database");
  EXPECT_EQ(test::read_file(store()), junk);
}

// Forgetting leaves no copy of a learned path in the store or in its log.
TEST_F(ContextLearning, ForgettingLeavesNoTraceInTheStoreOrItsLog) {
  const std::string secret = "/srv/very-private-folder-4711";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(record("/srv", "navigate", secret), "ok null");
  // A fresh connection of its own sees what the commands wrote.
  {
    auto db = platform::SqliteConnection::open(store().string(), platform::SqliteAccess::ReadOnly, 1000);
    ASSERT_TRUE(db) << db.error().text();
    auto uses = db->prepare("SELECT uses FROM context_counts");
    ASSERT_TRUE(uses && *uses->step());
    EXPECT_EQ(*uses->integer(0), 3);
  }
  EXPECT_EQ(app_.run("clear_context_learning"), "ok null");
  for (const char* suffix : {"", "-wal"}) {
    const std::filesystem::path file = store().string() + suffix;
    // SQLite may remove the log when the last connection closes, and a file that is gone holds no
    // trace.
    if (!std::filesystem::exists(file)) continue;
    // Searches the raw bytes, because content of deleted rows can remain in free pages where no
    // query would find it.
    EXPECT_EQ(test::read_file(file).find("very-private-folder"), std::string::npos) << file;
  }
}

// Stands in for the system clock, so that the age of the planted events is exact to the second.
Result<std::int64_t> fixed_clock() { return std::int64_t{1'800'000'000}; }

TEST_F(ContextLearning, EveryWriteKeepsTheCaps) {
  constexpr std::int64_t now = 1'800'000'000;
  {
    // Opening through the store's own function creates the current tables, which the raw inserts
    // below depend on.
    auto db = open_context_store(store());
    ASSERT_TRUE(db) << db.error().text();
    // 5,000 events, the second too old by a second; 10,000 counters.
    ASSERT_TRUE(db->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000) "
        "INSERT INTO context_events(profile,context_path,action,target_path,occurred_at) "
        "SELECT 'work','/a','copy','/b',CASE WHEN i=2 THEN 1800000000-7776001 ELSE 1800000000 END FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) "
        "INSERT INTO context_counts(profile,context_path,action,target_path,uses,last_used) "
        "SELECT 'work','/a','copy','/t'||i,1,1700000000+i FROM n;"));
  }
  ContextActionReport report{.profile = "work", .context = "/a", .action = "copy", .target = "/new"};
  // Called directly and not through the application, because the clock has to be passed in.
  ASSERT_EQ(test::result_text(record_context_action(store(), report, &fixed_clock)), "ok");
  auto db = open_context_store(store());
  ASSERT_TRUE(db);
  auto events = db->prepare("SELECT COUNT(*), MIN(id), MAX(occurred_at) FROM context_events");
  ASSERT_TRUE(events && *events->step());
  // The report makes 5,001 events. Id 1 goes because of the cap and id 2 because of its age, which
  // leaves 4,999. Dropping the old one first and then counting rows would have kept id 1.
  EXPECT_EQ(*events->integer(0), 4999);
  EXPECT_EQ(*events->integer(1), 3);  // the lowest id over the cap, and the old one
  EXPECT_EQ(*events->integer(2), now);
  auto counts = db->prepare("SELECT COUNT(*), MIN(last_used) FROM context_counts");
  ASSERT_TRUE(counts && *counts->step());
  EXPECT_EQ(*counts->integer(0), 10000);
  // The target "/new" would be counter 10,001, so the one used longest ago, /t1 at 1700000001, has
  // to make room.
  EXPECT_EQ(*counts->integer(1), 1700000002);
}

}  // namespace
}  // namespace tx::context
