// The two listings through their commands: the compared rows an execution
// would plan, batch by batch after a cursor, and the planned actions with
// their statuses, a page at a time.
#include "sync/sync_plan.h"
#include "sync_run_fixture.h"

namespace tx::sync_run_test {
namespace {

// Both helpers send a command by name, check for the "ok " prefix and parse the JSON behind it, so
// the tests see what a caller of the command would see.
class SyncListings : public ::testing::Test, public SyncRunWorld {
 protected:
  json::Value batch(const SyncSession& session, json::Value after, std::uint32_t limit,
                    std::vector<std::string> actions = {"copy-left-to-right"}) {
    json::Value request = {{"sessionId", session.id}, {"generation", session.generation}, {"limit", limit}};
    // Starting from an explicit array keeps an empty `actions` an empty list in the request.
    json::Value list = json::Value::array();
    for (const auto& action : actions) list.push_back(action);
    request["includeActions"] = list;
    // With after_present_ false, a null cursor leaves the key out altogether, which is how the
    // first batch is asked for. An empty string is still sent, and the command treats the two
    // differently.
    if (!after.is_null() || after_present_) request["afterId"] = after;
    const std::string reply = run("get_sync_execution_batch", {{"request", request}});
    EXPECT_TRUE(reply.starts_with("ok ")) << reply;
    // The EXPECT above does not stop the helper, so an "err" reply is turned into an empty value
    // here instead of being handed to the parser.
    return reply.starts_with("ok ") ? json::Value::parse(reply.substr(3)) : json::Value();
  }
  json::Value results(const SyncSession& session, std::uint64_t offset, std::uint32_t limit, bool incomplete) {
    const json::Value request = {{"sessionId", session.id},
                                 {"generation", session.generation},
                                 {"offset", offset},
                                 {"limit", limit},
                                 {"incompleteOnly", incomplete}};
    const std::string reply = run("get_sync_execution_results", {{"request", request}});
    EXPECT_TRUE(reply.starts_with("ok ")) << reply;
    return reply.starts_with("ok ") ? json::Value::parse(reply.substr(3)) : json::Value();
  }
  // Keeps the order of the reply, so comparing the result also checks the sorting.
  static std::vector<std::string> ids(const json::Value& reply) {
    std::vector<std::string> out;
    for (const auto& row : reply.at("rows")) out.push_back(row.at("id").get<std::string>());
    return out;
  }
  bool after_present_ = false;
};

// Three digits with leading zeros make text order equal to number order, f099 before f100, which
// the cursor checks depend on. That holds for up to 1000 rows.
std::vector<RowSpec> marked_files(int count) {
  std::vector<RowSpec> rows;
  for (int i = 0; i < count; ++i) rows.push_back({fmt::format("f{:03}", i), "copy-left-to-right"});
  return rows;
}

// Walks 300 matching rows with a limit of 256, then tries the edges of the limit, the cursor and
// the action list.
TEST_F(SyncListings, BatchesFollowTheCursorAndCountOnlyTheFirst) {
  auto rows = marked_files(300);
  // The folder carries the requested action and sorts before f000, so a total of 300 and a first
  // id of f000 show that it is left out.
  rows.push_back({"a-folder", "copy-left-to-right", true, true, 0, true});
  rows.push_back({"z-delete", "delete-right"});
  const auto session = make_session(rows);

  // The first 256 rows are f000 to f255, and the cursor is the id of the last one. The total
  // covers all 300 matches, not just this batch.
  const auto first = batch(*session, nullptr, 256);
  EXPECT_EQ(first.at("total").get<std::uint64_t>(), 300u);
  ASSERT_EQ(first.at("rows").size(), 256u);
  EXPECT_EQ(ids(first).front(), "f000");
  EXPECT_EQ(first.at("nextCursor").get<std::string>(), "f255");
  EXPECT_EQ(first.at("sessionId").get<std::string>(), session->id);
  // The rows are compared rows, as a page writes them.
  EXPECT_EQ(first.at("rows")[0].at("left").at("fullPath").get<std::string>(), left_root() + "/f000");
  EXPECT_EQ(first.at("rows")[0].at("action").get<std::string>(), "copy-left-to-right");

  // The cursor itself is excluded: 300 - 256 leaves 44 rows, f256 to f299. The total is 0 because
  // a cursor was given.
  const auto second = batch(*session, "f255", 256);
  EXPECT_EQ(second.at("total").get<std::uint64_t>(), 0u);
  ASSERT_EQ(second.at("rows").size(), 44u);
  EXPECT_EQ(second.at("nextCursor").get<std::string>(), "f299");
  // Past the last row the cursor turns null, which tells a caller to stop. Batch two was short and
  // still had a cursor, so a short batch alone is not the end.
  const auto third = batch(*session, "f299", 256);
  EXPECT_EQ(third.dump(), fmt::format(R"({{"generation":{},"nextCursor":null,"rows":[],"sessionId":"{}","total":0}})",
                                      session->generation, session->id));

  // Limits are brought into 1 to 256 rather than refused: 0 gives one row and 1000 gives 256.
  EXPECT_EQ(batch(*session, nullptr, 0).at("rows").size(), 1u);
  EXPECT_EQ(batch(*session, nullptr, 1000).at("rows").size(), 256u);
  // An empty cursor sorts before every id, so the rows start at f000, yet it counts as present and
  // the total stays 0.
  const auto empty_cursor = batch(*session, "", 2);
  EXPECT_EQ(empty_cursor.at("total").get<std::uint64_t>(), 0u) << "only an absent cursor is counted";
  EXPECT_EQ(ids(empty_cursor), (std::vector<std::string>{"f000", "f001"}));

  // Unknown names and "none" are ignored, and naming delete-right twice still counts its row once.
  const auto deletes = batch(*session, nullptr, 10, {"delete-right", "none", "bogus", "delete-right"});
  EXPECT_EQ(deletes.at("total").get<std::uint64_t>(), 1u);
  EXPECT_EQ(ids(deletes), std::vector<std::string>{"z-delete"});
  // When no usable action remains, the answer is an empty batch, not an unfiltered one.
  const auto nothing = batch(*session, nullptr, 10, {"none", "bogus"});
  EXPECT_EQ(nothing.at("total").get<std::uint64_t>(), 0u);
  EXPECT_TRUE(nothing.at("nextCursor").is_null());
  EXPECT_EQ(nothing.at("rows").size(), 0u);
}

// Ten rows become a plan with seq 1 to 10, whose statuses are then set by hand so that no file has
// to be copied.
TEST_F(SyncListings, ResultsPageThroughThePlanWithItsStatuses) {
  std::vector<RowSpec> rows = marked_files(9);
  rows.push_back({"z-delete", "delete-right"});
  const auto session = make_session(rows);
  // A session without a plan answers with an empty page, not an error.
  EXPECT_EQ(results(*session, 0, 10, false).dump(), R"({"rows":[],"total":0})") << "never executed";

  ASSERT_TRUE(build_execution_plan(*session, parse_include_actions({{"copy-left-to-right", "delete-right"}}).value()));
  {
    // The block closes this connection before the listing is asked for. It leaves seq 1 to 7
    // completed, 8 failed, and 9 and 10 pending.
    auto connection = open_sync_database(session->database_path).value();
    ASSERT_TRUE(connection.execute("UPDATE execution_plan SET status='completed' WHERE seq<=7").has_value());
    ASSERT_TRUE(connection.execute("UPDATE execution_plan SET status='failed',error='Denied' WHERE seq=8").has_value());
  }
  // Incomplete means anything not completed, so the failed action is listed beside the two pending
  // ones: 10 - 7 = 3.
  const auto incomplete = results(*session, 0, 256, true);
  EXPECT_EQ(incomplete.at("total").get<std::uint64_t>(), 3u);
  ASSERT_EQ(incomplete.at("rows").size(), 3u);
  // seq counts from 1 while the names count from 0, so f007 is seq 8.
  EXPECT_EQ(incomplete.at("rows")[0].dump(),
            fmt::format(R"({{"action":"copy-left-to-right","destination":"{}/f007","error":"Denied","seq":8,)"
                        R"("source":"{}/f007","status":"failed"}})",
                        right_root(), left_root()));
  // A deletion on the right has its path there as the source and no destination.
  EXPECT_EQ(incomplete.at("rows")[2].dump(),
            fmt::format(R"({{"action":"delete-right","destination":null,"error":null,"seq":10,)"
                        R"("source":"{}/z-delete","status":"pending"}})",
                        right_root()));
  EXPECT_EQ(results(*session, 0, 256, false).at("total").get<std::uint64_t>(), 10u);
  EXPECT_EQ(results(*session, 0, 0, false).at("rows").size(), 1u);
  // Offset 4 skips seq 1 to 4 and leaves 6 of the 10, however large the limit.
  EXPECT_EQ(results(*session, 4, 1000, false).at("rows").size(), 6u);
  // An offset equal to the total gives no rows but still reports the total.
  const auto beyond = results(*session, 10, 5, false);
  EXPECT_EQ(beyond.at("total").get<std::uint64_t>(), 10u);
  EXPECT_EQ(beyond.at("rows").size(), 0u);
}

TEST_F(SyncListings, RefusalsOfTheListings) {
  const auto session = make_session(marked_files(1));
  // The id is right and only the generation is one too high, so the refusal can come from nothing
  // else.
  const json::Value stale = {{"sessionId", session->id},
                             {"generation", session->generation + 1},
                             {"offset", 0},
                             {"limit", 5},
                             {"incompleteOnly", false}};
  EXPECT_EQ(run("get_sync_execution_results", {{"request", stale}}), "err Stale sync generation");
  // The session and generation are valid here; the request is refused for its missing field.
  EXPECT_EQ(run("get_sync_execution_batch",
                {{"request", {{"sessionId", session->id}, {"generation", session->generation}, {"limit", 1}}}}),
            "err invalid args `request` for command `get_sync_execution_batch`: missing field `includeActions`");
  // An array is read as the struct's fields by position, so an empty one is reported by its length
  // and not by a missing name.
  EXPECT_EQ(run("execute_sync_session", {{"request", json::Value::array()}}),
            "err invalid args `request` for command `execute_sync_session`: invalid length 0, expected struct "
            "ExecuteSyncRequest with 6 elements");
  // Set last, so that the cancellation cannot hide the refusals checked above.
  session->cancelled.store(true);
  EXPECT_EQ(run("get_sync_execution_batch", {{"request", {{"sessionId", session->id},
                                                          {"generation", session->generation},
                                                          {"limit", 1},
                                                          {"includeActions", {"copy-left-to-right"}}}}}),
            "err Sync session was cancelled");
}

}  // namespace
}  // namespace tx::sync_run_test
