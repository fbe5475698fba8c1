// The search command's body: the fallback order of the desktop-search routes
// with stand-ins for them, the registration and completion of a search with
// an op id, and the two commands as the interface calls them.
#include "fs/search_dispatch.h"

#include "fs/native_search.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "json/json.h"
#include "operations/operations_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::fs {
namespace {

constexpr std::string_view kNotRun = "not run";

// Stand-ins for the routes: each says whether it is there and what it answers.
struct Routes {
  // A default Routes has neither route present. A route that is present succeeds unless its error
  // is set, so a table row names just what differs from that.
  bool ipc_available = false;
  std::optional<std::string> ipc_error;
  bool cli_available = false;
  std::optional<std::string> cli_error;
  std::vector<std::string> calls;

  static SearchProviderStatus status(SearchProvider provider, bool available) {
    return {.provider = provider, .available = available, .version = available ? "1.5" : "",
            .executable = std::nullopt, .message = available ? std::nullopt : std::optional<std::string>("absent")};
  }
  // The single hit bears the route's name in its provider field, which lets a test tell from the
  // hit itself who answered.
  static Result<std::vector<SearchHit>> answer(const std::optional<std::string>& error, std::string provider) {
    if (error) return fail_text(ErrorKind::Other, *error);
    return std::vector<SearchHit>{{.path = "/indexed/" + provider, .name = provider, .provider = provider}};
  }

  // The lambdas hold a pointer to this object, so it must stay alive and in place for as long as
  // the returned backends are used. Each one logs its call before it answers, so a route that
  // turns out to be absent or failing still shows up in the call order.
  SearchBackends backends() {
    return {
        .locate_everything_cli =
            [this] {
              calls.push_back("locate cli");
              return status(SearchProvider::EverythingCli, cli_available);
            },
        .search_with_everything_cli =
            [this](const SearchRequest&, const SearchProviderStatus& found) {
              // The search must be handed the very status that locating the program returned, not
              // a fresh or default one.
              EXPECT_EQ(found, status(SearchProvider::EverythingCli, true));
              calls.push_back("search cli");
              return answer(cli_error, "everything-cli");
            },
        .probe_everything_ipc =
            [this] {
              calls.push_back("probe ipc");
              return status(SearchProvider::EverythingIpc, ipc_available);
            },
        .search_everything_ipc =
            [this](const SearchRequest&) {
              calls.push_back("search ipc");
              return answer(ipc_error, "everything-pipe");
            },
    };
  }
};

class SearchDispatch : public ::testing::Test, public operations::test::OperationsWorld {
 protected:
  void SetUp() override { test::write_file(dir_.path() / "native.txt", ""); }
  // An empty query matches every name, so the files in the folder decide the number of hits.
  // Leaving op_id out makes the search run unregistered.
  SearchRequest request(SearchProvider provider, std::optional<std::string> op_id = std::nullopt) {
    return {.path = dir_.path().string(), .query = "", .is_regex = false, .provider = provider, .op_id = op_id};
  }
  std::string root() const { return dir_.path().string(); }

  test::TempDir dir_;
};

// The order is IPC, then the command-line program, then the native walk. A request enters at its
// own provider and can only move down: asking for the command-line program does not try IPC, and
// asking for native consults no route even when both are present.
TEST_F(SearchDispatch, FallsBackInTheFixedOrder) {
  using P = SearchProvider;
  const auto cli = Routes::status(P::EverythingCli, true);
  const auto cli_absent = Routes::status(P::EverythingCli, false);
  const auto ipc = Routes::status(P::EverythingIpc, true);
  const auto ipc_absent = Routes::status(P::EverythingIpc, false);
  struct Case {
    std::string name;
    P requested;
    Routes routes;
    P answered;
    std::optional<SearchProviderStatus> info;
    std::optional<std::string> reason;
    std::vector<std::string> calls;
  };
  const std::string ipc_not_detected = "Everything IPC was not detected.";
  // When neither route answers, the rows fix whose story is told. An IPC search that failed keeps
  // its own status and error, even over a later "cli broke". If IPC was merely absent, a failing
  // command-line program replaces both status and reason. With both absent, the IPC status and
  // text stay. When the command-line program answers after IPC, the status is its own but the
  // reason is still the one from IPC.
  const Case cases[] = {
      {"native", P::Native, {.ipc_available = true, .cli_available = true}, P::Native, {}, {}, {}},
      {"cli answers", P::EverythingCli, {.cli_available = true}, P::EverythingCli, cli, {}, {"locate cli", "search cli"}},
      {"cli fails", P::EverythingCli, {.cli_available = true, .cli_error = "cli broke"}, P::Native, cli, "cli broke",
       {"locate cli", "search cli"}},
      {"cli absent", P::EverythingCli, {}, P::Native, cli_absent, "Everything CLI was not detected.", {"locate cli"}},
      {"ipc answers", P::EverythingIpc, {.ipc_available = true, .cli_available = true}, P::EverythingIpc, ipc, {},
       {"probe ipc", "search ipc"}},
      {"ipc fails, cli answers", P::EverythingIpc,
       {.ipc_available = true, .ipc_error = "pipe broke", .cli_available = true}, P::EverythingCli, cli, "pipe broke",
       {"probe ipc", "search ipc", "locate cli", "search cli"}},
      {"ipc fails, cli fails", P::EverythingIpc,
       {.ipc_available = true, .ipc_error = "pipe broke", .cli_available = true, .cli_error = "cli broke"}, P::Native,
       ipc, "pipe broke", {"probe ipc", "search ipc", "locate cli", "search cli"}},
      {"ipc fails, cli absent", P::EverythingIpc, {.ipc_available = true, .ipc_error = "pipe broke"}, P::Native, ipc,
       "pipe broke", {"probe ipc", "search ipc", "locate cli"}},
      {"ipc absent, cli answers", P::EverythingIpc, {.cli_available = true}, P::EverythingCli, cli, ipc_not_detected,
       {"probe ipc", "locate cli", "search cli"}},
      {"ipc absent, cli fails", P::EverythingIpc, {.cli_available = true, .cli_error = "cli broke"}, P::Native, cli,
       "cli broke", {"probe ipc", "locate cli", "search cli"}},
      {"ipc and cli absent", P::EverythingIpc, {}, P::Native, ipc_absent, ipc_not_detected, {"probe ipc", "locate cli"}},
  };
  for (const Case& c : cases) {
    Routes routes = c.routes;
    const auto results = dispatch_search_request(app(), registry_, request(c.requested), routes.backends());
    ASSERT_TRUE(results) << c.name << ": " << results.error().text();
    EXPECT_EQ(results->provider, c.answered) << c.name;
    EXPECT_EQ(results->provider_info, c.info) << c.name;
    EXPECT_EQ(results->fallback_reason, c.reason) << c.name;
    EXPECT_EQ(routes.calls, c.calls) << c.name;
    ASSERT_EQ(results->results.size(), 1u) << c.name;
    // The provider on the result and the provider on the hit are separate fields, and both must
    // agree. For "ipc fails, cli answers" the result says EverythingCli and the hit says
    // "everything-cli".
    const std::string expected_route = c.answered == P::Native ? "native"
                                       : c.answered == P::EverythingCli ? "everything-cli"
                                                                        : "everything-pipe";
    EXPECT_EQ(results->results[0].provider, expected_route) << c.name;
  }
  // The routes stream nothing; only the native walk would, and only when registered.
  EXPECT_TRUE(shell().recorded_events().empty());
}

// IPC fails with "pipe broke", the command-line program is absent, and the native walk is left
// with a folder that does not exist. The caller gets the path error alone, without the earlier
// reason.
TEST_F(SearchDispatch, ANativeFailureFailsTheSearchAndDropsTheReason) {
  Routes routes{.ipc_available = true, .ipc_error = "pipe broke"};
  SearchRequest bad = request(SearchProvider::EverythingIpc);
  bad.path = root() + "/missing";
  EXPECT_EQ(dispatch_search_request(app(), registry_, bad, routes.backends()).error().text(),
            "Path does not exist: " + root() + "/missing");
}

TEST_F(SearchDispatch, ARegisteredSearchIsReportedFromStartToCompletion) {
  Routes routes{.cli_available = true};
  // No backends are passed here. A native request does not ask them, as the "native" row of the
  // fallback table shows.
  const auto streamed = dispatch_search_request(app(), registry_, request(SearchProvider::Native, "op-1"));
  ASSERT_TRUE(streamed);
  const auto answered = dispatch_search_request(app(), registry_, request(SearchProvider::EverythingCli, "op-2"),
                                                routes.backends());
  ASSERT_TRUE(answered);
  std::vector<std::string> seen;
  for (const auto& event : shell().recorded_events()) {
    // Pairing each event name with its op id shows the order across both searches: op-1 has to
    // complete before op-2 starts.
    seen.push_back(event.event + " " + std::string(json::Value::parse(event.payload_json)["op_id"].get<std::string>()));
  }
  // A search the command-line program answered streams nothing of its own.
  const std::vector<std::string> expected = {"op-start op-1",    "search-result-found op-1", "op-progress op-1",
                                             "op-complete op-1", "op-start op-2",            "op-complete op-2"};
  EXPECT_EQ(seen, expected);
  // The first completion belongs to op-1, whose files_count of 1 is the single hit from
  // native.txt.
  const auto completions = payloads("op-complete");
  EXPECT_EQ(json::Value::parse(completions[0]),
            json::Value::parse(R"({"op_id":"op-1","operation":"search","success":true,"files_count":1,)"
                               R"("files_failed":0,"partial_success":false,"error":null,"user_cancelled":false})"));
  // Completion must also release the registration, otherwise the id would still resolve to a
  // control after the search is over.
  EXPECT_FALSE(registry_.get_operation_control("op-1"));
  EXPECT_FALSE(registry_.get_operation_control("op-2"));
}

TEST_F(SearchDispatch, CompletesAFailureAsCancelledOnlyForTheExactText) {
  // A missing folder whose path merely holds the words.
  SearchRequest missing = request(SearchProvider::Native, "op-3");
  // The error for this path contains "Search cancelled" but is not equal to it. A check that
  // looked for the words inside the text would report the failure as a user's cancellation.
  missing.path = root() + "/Search cancelled";
  EXPECT_EQ(dispatch_search_request(app(), registry_, missing).error().text(),
            "Path does not exist: " + missing.path);

  // Together with native.txt this makes six matching files, so the walk still has hits to report
  // when the cancellation arrives after the first.
  for (int i = 0; i < 5; ++i) test::write_file(dir_.path() / fmt::format("more{}", i), "");
  // The cancellation is made from inside the event for a found file, which places it in the middle
  // of the walk without any timing or second thread in the test.
  on_event_ = [this](const shell::EmittedEvent& event) {
    if (event.event == "search-result-found") registry_.cancel_operation_tree("op-4");
  };
  EXPECT_EQ(dispatch_search_request(app(), registry_, request(SearchProvider::Native, "op-4")).error().text(),
            "Search cancelled");
  // The hook is removed once the search it was meant for has returned.
  on_event_ = {};

  const auto completions = payloads("op-complete");
  // The entries are indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(completions.size(), 2u);
  const json::Value first = json::Value::parse(completions[0]);
  EXPECT_EQ(first["success"], false);
  EXPECT_EQ(first["files_count"], 0);
  EXPECT_EQ(first["error"], "Path does not exist: " + missing.path);
  EXPECT_EQ(first["user_cancelled"], false);
  const json::Value second = json::Value::parse(completions[1]);
  EXPECT_EQ(second["error"], "Search cancelled");
  EXPECT_EQ(second["user_cancelled"], true);
  // The search for the missing folder found nothing, so this single event is the hit that
  // triggered the cancellation. The five other files were not reported after it.
  EXPECT_EQ(payloads("search-result-found").size(), 1u);
  EXPECT_FALSE(registry_.get_operation_control("op-4"));
}

// While an update install is under way the registry refuses new operations, and the refusal
// becomes the search's error. It has to come before the first probe and before op-start, as the
// empty call list and event list check.
TEST_F(SearchDispatch, ARefusedRegistrationRunsNothing) {
  ASSERT_TRUE(registry_.begin_update_install());
  // IPC is present, so an empty call list proves that the route was not asked.
  Routes routes{.ipc_available = true};
  EXPECT_EQ(dispatch_search_request(app(), registry_, request(SearchProvider::EverythingIpc, "op-5"),
                                    routes.backends())
                .error()
                .text(),
            "UPDATE_OPERATIONS_ACTIVE");
  EXPECT_TRUE(routes.calls.empty());
  EXPECT_TRUE(shell().recorded_events().empty());
  // Ends the install state that the first line of the test began.
  registry_.end_update_install();
}

TEST_F(SearchDispatch, TheCommandsReadTheirArguments) {
  // The content query "two" has to match "Two words" regardless of case, and the reply must carry
  // the whole line. The empty native.txt is also in the folder but is ruled out by the name query.
  test::write_file(dir_.path() / "notes.txt", "one\nTwo words\n");
  const std::string path = root();
  const json::Value object{{"path", path}, {"query", "notes"}, {"isRegex", false},
                           {"contentQuery", "two"}, {"provider", "native"}};
  // A successful reply starts with "ok ", and dropping those three characters leaves the JSON.
  const auto reply = json::Value::parse(run("search_files_v2", {{"request", object}}).substr(3));
  EXPECT_EQ(reply["provider"], "native");
  EXPECT_TRUE(reply["provider_info"].is_null());
  EXPECT_TRUE(reply["fallback_reason"].is_null());
  ASSERT_EQ(reply["results"].size(), 1u);
  EXPECT_EQ(reply["results"][0]["match_line"], "Two words");  // UTF-8 content unless told otherwise

  // A request may also come as an array of its 17 fields in order. The provider is the sixteenth,
  // written here as an object with the variant's name as key and null as value, where the object
  // form above uses a plain string.
  json::Value array = json::Value::array({path, "notes", nullptr, false, false, false, false, false, false, true,
                                          false, nullptr, nullptr, nullptr, nullptr, {{"everything-ipc", nullptr}},
                                          nullptr});
  const auto fallen_back = json::Value::parse(run("search_files_v2", {{"request", array}}).substr(3));
  EXPECT_EQ(fallen_back["fallback_reason"], "Everything IPC was not detected.");
  // Without its last element the array has 16 entries. Even though that element was null, the
  // length is rejected.
  array.erase(array.size() - 1);
  struct Case {
    json::Value request;
    std::string reply;
  };
  const std::string prefix = "err invalid args `request` for command `search_files_v2`: ";
  // The whole error text is compared, including the field or type it names. Note that contentUtf8
  // may be left out, as the first request does, but an explicit null is refused.
  const Case errors[] = {
      {array, prefix + "invalid length 16, expected struct SearchRequest with 17 elements"},
      {"text", prefix + "invalid type: string \"text\", expected struct SearchRequest"},
      {{{"path", path}, {"query", ""}, {"isRegex", false}, {"provider", "everything"}},
       prefix + "unknown variant `everything`, expected one of `native`, `everything-cli`, `everything-ipc`"},
      {{{"path", path}, {"query", ""}, {"isRegex", false}, {"provider", "native"}, {"contentUtf8", nullptr}},
       prefix + "invalid type: null, expected a boolean"},
      {{{"path", path}, {"query", ""}, {"provider", "native"}}, prefix + "missing field `isRegex`"},
  };
  for (const Case& c : errors) EXPECT_EQ(run("search_files_v2", {{"request", c.request}}), c.reply) << c.request.dump();

  // The pattern matches both native.txt and notes.txt regardless of case, and a minimum size of 1
  // drops the empty native.txt. The expected text comes from calling the native search directly,
  // so this checks the argument names and the encoding rather than the walk.
  EXPECT_EQ(run("search_files", {{"path", path}, {"query", "*.TXT"}, {"isRegex", false}, {"sizeMin", 1}}),
            "ok " + json::to_text(*run_native_search({.path = path, .query = "*.TXT", .size_min = 1})));
  EXPECT_EQ(run("search_files", {{"path", path + "/nope"}, {"query", ""}, {"isRegex", false}}),
            "err Path does not exist: " + path + "/nope");
  EXPECT_EQ(run("search_files", {{"path", path}, {"query", "["}, {"isRegex", true}}), "err Invalid Regex: missing ]: [");
  // None of the commands here passed an op id, so none of them may stream progress or hits.
  EXPECT_TRUE(payloads("op-progress").empty());
  EXPECT_TRUE(payloads("search-result-found").empty());
}

}  // namespace
}  // namespace tx::fs
