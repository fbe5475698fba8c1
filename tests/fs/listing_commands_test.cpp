// The three browsing commands as the interface calls them.
#include "fs/listing_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/dispatcher.h"
#include "fs/directory_listing.h"
#include "json/json.h"
#include "test_support/app_fixture.h"
#include "test_support/temp_dir.h"

namespace tx::fs {
namespace {
namespace stdfs = std::filesystem;

class ListingCommands : public ::testing::Test {
 protected:
  // Sends one command through the dispatcher and waits for its reply. Dispatching must succeed
  // even for calls whose reply is an error; that error arrives as an outcome with ok false.
  core::ReplyOutcome call(std::string command, json::Value args) {
    test::ReplyLog log;
    auto invocation = app_.call(std::move(command), std::move(args), log);
    EXPECT_TRUE(app::dispatch_command(app_.app(), invocation));
    const auto outcomes = log.wait_for(1);
    EXPECT_EQ(outcomes.size(), 1u);
    // EXPECT_EQ does not leave the function, and front() on an empty vector is undefined, so a
    // missing reply becomes a failed outcome.
    return outcomes.empty() ? core::ReplyOutcome{false, "no reply"} : outcomes.front();
  }
  std::string at(std::string_view relative) const { return (dir_.path() / relative).string(); }

  test::AppFixture app_;
  test::TempDir dir_;
};

TEST_F(ListingCommands, ReadDirectoryAnswersTheSortedListingOrItsError) {
  // Each temporary stream closes at the end of its statement, so the files are written before the
  // command lists them.
  for (const char* name : {"b", "a", "c"}) std::ofstream(dir_.path() / name) << name;
  stdfs::create_directory(dir_.path() / "z");

  const auto all = call("read_directory", {{"path", dir_.path().string()}});
  ASSERT_TRUE(all.ok) << all.body;
  // The command must pass the listing on unchanged; an absent limit equals std::nullopt.
  EXPECT_EQ(all.body, list_directory_json(dir_.path().string(), std::nullopt).value());

  const auto capped =
      call("read_directory", {{"path", dir_.path().string()}, {"limit", 1}});
  ASSERT_TRUE(capped.ok) << capped.body;
  // The limit is not the exact length of the answer: with 1, two of the four entries come back.
  EXPECT_EQ(json::Value::parse(capped.body).size(), 2u);

  // A null limit means the same as none, giving three files and the folder z.
  const auto no_cap = call("read_directory", {{"path", dir_.path().string()}, {"limit", nullptr}});
  EXPECT_EQ(json::Value::parse(no_cap.body).size(), 4u);

  const auto missing = call("read_directory", {{"path", at("nope")}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.body, "Path does not exist: " + at("nope"));

  const auto negative = call("read_directory", {{"path", at("a")}, {"limit", -1}});
  EXPECT_FALSE(negative.ok);
}

TEST_F(ListingCommands, PinEntriesAreCappedAt128Paths) {
  std::ofstream(dir_.path() / "pinned") << "x";
  json::Value paths = json::Value::array();
  // 127 missing paths and one real one make exactly 128, the largest number accepted. Missing
  // paths are left out of the answer without an error, so one entry remains.
  for (int i = 0; i < 127; ++i) paths.push_back(at(fmt::format("missing{}", i)));
  paths.push_back(at("pinned"));
  const auto full = call("get_local_pin_entries", {{"paths", paths}});
  ASSERT_TRUE(full.ok) << full.body;
  const auto entries = json::Value::parse(full.body);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["path"], at("pinned"));
  EXPECT_EQ(entries[0]["item"]["name"], "pinned");
  EXPECT_TRUE(entries[0]["item"]["cloud_status"].is_null());

  // Path 129 repeats an earlier one and still counts. The whole request is refused, not cut to the
  // first 128.
  paths.push_back(at("pinned"));
  const auto too_many = call("get_local_pin_entries", {{"paths", paths}});
  EXPECT_FALSE(too_many.ok);
  EXPECT_EQ(too_many.body, "Too many pinned paths");

  const auto none = call("get_local_pin_entries", {{"paths", json::Value::array()}});
  EXPECT_EQ(none.body, "[]");
}

TEST_F(ListingCommands, NavigationTargetAnswersOneKind) {
  std::ofstream(dir_.path() / "file") << "x";
  // The expected texts are raw JSON, so the quotes belong to the reply.
  const std::pair<std::string, std::string_view> cases[] = {
      {dir_.path().string(), R"("directory")"},
      {at("file"), R"("file")"},
      {at("missing"), R"("missing")"},
      {"relative/path", R"("invalid")"},
  };
  for (const auto& [path, expected] : cases) {
    const auto reply = call("inspect_local_navigation_target", {{"path", path}});
    // A missing or relative path is an answer here and not an error, so ok is true for every case.
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.body, expected) << path;
  }
}

}  // namespace
}  // namespace tx::fs
