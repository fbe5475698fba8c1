/*
 * Checks the path a viewer window's request takes through the main window. The table test covers
 * the checks on a request alone; the fixture then sends requests through the command table. A
 * request that passes is parked under a random id and announced to "main" by an event; "main"
 * fetches it once by that id and sends a reply, which completes the viewer's waiting call. Later
 * tests end the wait in other ways: by unregistering, closing the window, a time limit or a
 * missing main window. ViewerSecurity holds both the registrations and the parked requests, so a
 * viewer has to be registered before it asks.
 */
#include "viewers/viewer_broker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "app/command_table.h"
#include "app/lifecycle/close_protocol.h"
#include "test_support/app_fixture.h"
#include "test_support/wait_deadline.h"
#include "viewer_test_support.h"

namespace tx::viewers {
namespace {

using viewer_test::registered;
using viewer_test::ViewerTree;
using viewer_test::outcome;


TEST(ViewerRequestChecks, Table) {
  ViewerTree tree;
  const std::string data = tree.folder("Data");
  const std::string inside = tree.file("Data/a.txt");
  const std::string outside = tree.file("b.txt");
  const ViewerResource folder = registered(data, true);
  const ViewerResource picture = registered(tree.file("Data/IMG.jpg"), false);
  // The name of an edited copy beside the registered picture. The picture's viewer may ask whether
  // it exists, through the single "path" form of path_exists, but may not read it or ask for it in
  // a "paths" list.
  const std::string copy_name = tree.at("Data/IMG_edited.jpg");
  json::Value thousand_and_one = json::Value::array();
  // All these paths lie inside the folder, so the refusal can come only from their number.
  for (int i = 0; i < 1001; ++i) thousand_and_one.push_back(inside);
  // This holds 1,048,568 letters. The case below swaps the last one for two, making 1,048,569, and
  // the eight characters of JSON around the text bring it to 1,048,577.
  const std::string too_large(1'048'577 - 9, 'x');  // {"k":"…"} is 1,048,577 bytes

  struct Case {
    // Points at one of the two resources above, which outlive the table.
    const ViewerResource* resource;
    std::string command;
    // Chunk lengths must be JSON integers from an accepted range: 1048576 passes, while one more,
    // -1, 1.0, the text "1" and a missing length all get the same refusal.
    json::Value args;
    // Either "ok" or the exact error text, which reaches the viewer's page.
    std::string expected;
  };
  // The expected texts also fix the order of the checks. An unknown command with oversized
  // arguments is refused for its size, so size comes before the name, and the shape of the
  // arguments comes before both. A registered folder does not cover a database inside it; the
  // SQLite command needs that file registered itself. External links accept a scheme in capitals
  // but no user name or password, and a target without a scheme is invalid rather than denied.
  const Case cases[] = {
      {&folder, "read_directory", json::Value::array(), "Invalid viewer arguments"},
      {&folder, "read_directory", "text", "Invalid viewer arguments"},
      {&folder, "read_directory", {{"path", "\xFF"}}, "Invalid viewer arguments"},
      {&folder, "no_such_command", {{"k", too_large.substr(0, too_large.size() - 1) + "xx"}}, "Viewer arguments too large"},
      {&folder, "Read_directory", {{"path", inside}}, "Viewer command denied"},
      {&folder, "read_directory", {{"path", data}}, "ok"},
      {&folder, "read_text_file", {{"path", outside}}, "Viewer resource denied"},
      {&folder, "read_text_file", {{"path", nullptr}}, "Viewer resource denied"},
      {&folder, "get_git_status", {{"repoPath", inside}, {"filePath", outside}}, "Viewer resource denied"},
      {&folder, "get_bulk_metadata", {{"paths", json::Value::array()}}, "ok"},
      {&folder, "get_bulk_metadata", {{"paths", inside}}, "Invalid viewer paths"},
      {&folder, "get_bulk_metadata", {{"paths", thousand_and_one}}, "Viewer resource denied"},
      {&folder, "get_bulk_metadata", {{"paths", {inside, outside}}}, "Viewer resource denied"},
      {&folder, "open_file", {{"other", inside}}, "Viewer request has no approved resource"},
      {&folder, "read_file_chunk", {{"path", inside}, {"length", 1048576}}, "ok"},
      {&folder, "read_file_chunk", {{"path", inside}, {"length", 1048577}}, "Viewer chunk limit exceeded"},
      {&folder, "read_bytes_chunk", {{"path", inside}, {"length", -1}}, "Viewer chunk limit exceeded"},
      {&folder, "read_bytes_chunk", {{"path", inside}, {"length", 1.0}}, "Viewer chunk limit exceeded"},
      {&folder, "read_bytes_chunk", {{"path", inside}, {"length", "1"}}, "Viewer chunk limit exceeded"},
      {&folder, "read_bytes_chunk", {{"path", inside}}, "Viewer chunk limit exceeded"},
      {&picture, "path_exists", {{"path", copy_name}}, "ok"},
      {&picture, "path_exists", {{"paths", {copy_name}}}, "Viewer resource denied"},
      {&picture, "read_text_file", {{"path", copy_name}}, "Viewer resource denied"},
      {&folder, "provider", {{"method", 3}, {"path", inside}}, "Invalid provider method"},
      {&folder, "provider", {{"method", "readDir"}}, "Invalid provider path"},
      {&folder, "provider", {{"method", "deleteFile"}, {"path", inside}}, "Viewer provider request denied"},
      {&folder, "provider", {{"method", "readDir"}, {"path", outside}}, "Viewer provider request denied"},
      {&folder, "provider", {{"method", "readDir"}, {"path", inside}}, "ok"},
      {&folder, "inspect_sqlite_viewer", {{"path", inside}}, "Viewer SQLite resource denied"},
      {&picture, "inspect_sqlite_viewer", {{"path", 1}}, "Invalid SQLite path"},
      {&picture, "inspect_sqlite_viewer", {{"path", tree.at("Data/IMG.jpg")}}, "ok"},
      {&folder, "open_external_target", {{"target", "mailto:a@b.example"}}, "ok"},
      {&folder, "open_external_target", {{"target", "HTTPS://example.org/x"}}, "ok"},
      {&folder, "open_external_target", {{"target", "https://user@example.org/"}}, "Viewer external link denied"},
      {&folder, "open_external_target", {{"target", "https://:pw@example.org/"}}, "Viewer external link denied"},
      {&folder, "open_external_target", {{"target", "file:///etc/passwd"}}, "Viewer external link denied"},
      {&folder, "open_external_target", {{"target", "/relative"}}, "Invalid external link"},
      {&folder, "open_external_target", {{"target", 5}}, "Invalid external link"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(validate_viewer_request(*c.resource, ViewerRequest{c.command, c.args})), c.expected)
        << c.command << " " << c.args.dump().substr(0, 120);
  }
}

// A viewer window's requests to the main window, through the command table.
class ViewerBroker : public ::testing::Test {
 protected:
  // The state must be managed before the first registration, which looks it up. Both viewers get
  // the same folder, so differences between them in the tests come from the window label and not
  // from the path.
  ViewerBroker() {
    app().states().manage<ViewerSecurity>();
    fixture_.shell().open_window("viewer-1");
    fixture_.shell().open_window("viewer-2");
    for (const char* label : {"viewer-1", "viewer-2"}) {
      EXPECT_EQ(fixture_.run("register_viewer_resource",
                             {{"label", label}, {"path", data_}, {"directory", true}}),
                "ok null");
    }
  }
  core::App& app() { return fixture_.app(); }
  ViewerSecurity& security() { return app().state<ViewerSecurity>(); }

  // Sends a request from a viewer without waiting for its answer.
  void ask(test::ReplyLog& log, json::Value request, std::string window = "viewer-1") {
    // Returns while the request may still be waiting for the main window. The answer goes to the
    // log, so the log has to outlive the request.
    app::invoke_command(app(), fixture_.call("viewer_read_request", {{"request", std::move(request)}},
                                             log, std::move(window)));
  }
  // The id of the nth "tx:viewer-read-request" sent to "main" (from 0).
  std::string request_id(std::size_t nth) {
    const auto until = std::chrono::steady_clock::now() + test::wait_deadline();
    while (std::chrono::steady_clock::now() < until) {
      std::size_t seen = 0;
      for (const auto& event : fixture_.shell().recorded_events()) {
        if (event.event != "tx:viewer-read-request") continue;
        EXPECT_EQ(event.target, std::optional<std::string>("main"));
        // The payload is a JSON string, so it is parsed to remove the quotes around the id.
        if (seen++ == nth) return json::parse_value(event.payload_json).get<std::string>();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Throwing stops the test here; an empty id would let it go on and fail later with a
    // misleading "expired".
    throw test::WaitTimedOut("read request event " + std::to_string(nth), test::wait_deadline());
  }
  static std::string answer_of(test::ReplyLog& log) {
    const auto outcomes = log.wait_for(1, test::wait_deadline());
    // A missing or second reply becomes a text that no expected answer equals, so the comparison
    // fails and shows the count.
    if (outcomes.size() != 1) return "replies: " + std::to_string(outcomes.size());
    return test::describe(outcomes.front());
  }

  // Declaration order matters: members are initialised from top to bottom, and the two paths below
  // call tree_. The constructor body runs after them all, so data_ is ready when it registers the
  // viewers.
  test::AppFixture fixture_;
  ViewerTree tree_;
  std::string data_ = tree_.folder("Data");
  std::string inside_ = tree_.file("Data/a.txt");
};

TEST_F(ViewerBroker, OneRoundTripFetchedOnceAnsweredOnce) {
  test::ReplyLog log;
  // The keys are sent as path, b, a; the fetched form below has them sorted, so the main window
  // does not see the viewer's order.
  ask(log, {{"command", "read_text_file"}, {"args", {{"path", inside_}, {"b", 1}, {"a", 2}}}});
  const std::string id = request_id(0);
  // Sixty-four hexadecimal digits stand for 256 bits.
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The window grants refuse it first; the command's own check stands behind them.
  EXPECT_EQ(fixture_.run("viewer_get_request", {{"id", id}}, "viewer-1"),
            "err Command viewer_get_request not allowed by ACL");
  // Runs the table entry directly, past the window grants, to reach the check inside the command.
  EXPECT_EQ(fixture_.run_entry(*app::find_command("viewer_get_request"), {{"id", id}}, "viewer-1"),
            "err Only the main window owns viewer grants");
  EXPECT_EQ(fixture_.run_entry(*app::find_command("viewer_read_reply"), {{"id", id}}, "viewer-1"),
            "err Only the main window owns viewer grants");
  EXPECT_EQ(fixture_.run("viewer_get_request", {{"id", id}}),
            "ok {\"command\":\"read_text_file\",\"args\":{\"a\":2,\"b\":1,\"path\":\"" + inside_ + "\"}}");
  // Fetching claims the request but leaves it parked, so a second fetch fails while the reply that
  // follows is still accepted.
  EXPECT_EQ(fixture_.run("viewer_get_request", {{"id", id}}), "err Viewer request already claimed");
  EXPECT_EQ(fixture_.run("viewer_read_reply", {{"id", id}, {"value", {{"text", "hi"}}}}), "ok null");
  EXPECT_EQ(answer_of(log), "ok {\"text\":\"hi\"}");
  // The reply removed the entry, so the id is now unknown to both commands. The fetch below
  // therefore says "expired" and no longer "already claimed".
  EXPECT_EQ(fixture_.run("viewer_read_reply", {{"id", id}, {"value", 1}}), "err Viewer request expired");
  EXPECT_EQ(fixture_.run("viewer_get_request", {{"id", id}}), "err Viewer request expired");
}

TEST_F(ViewerBroker, AnswerForms) {
  struct Case {
    json::Value reply;
    std::string expected;
  };
  // An error wins over a value sent with it. A reply with neither field counts as success with
  // null, the same as an explicit null.
  const Case cases[] = {
      {{{"value", 7}, {"error", "it failed"}}, "err it failed"},
      {{{"error", "nope"}}, "err nope"},
      {json::Value::object(), "ok null"},
      {{{"value", nullptr}}, "ok null"},
      {{{"value", {1, "two"}}}, "ok [1,\"two\"]"},
  };
  // Runs on across the cases, because the fixture keeps the events of earlier rounds; starting
  // again at 0 would find an id that is already answered.
  std::size_t nth = 0;
  for (const Case& c : cases) {
    test::ReplyLog log;
    ask(log, {"get_file_size", {{"path", inside_}}});  // the array form of the request
    json::Value reply = c.reply;
    reply["id"] = request_id(nth++);
    EXPECT_EQ(fixture_.run("viewer_read_reply", reply), "ok null");
    EXPECT_EQ(answer_of(log), c.expected) << c.reply.dump();
  }
}

TEST_F(ViewerBroker, RefusedBeforeParking) {
  // These requests are refused at once, so they can use the call that waits for its result. An
  // accepted request would stay parked until somebody replied.
  EXPECT_EQ(fixture_.run("viewer_read_request",
                         {{"request", {{"command", "read_directory"}, {"args", {{"path", inside_}}}}}},
                         "viewer-9"),
            "err Viewer is not registered");
  EXPECT_EQ(fixture_.run("viewer_read_request",
                         {{"request", {{"command", "format_disk"}, {"args", json::Value::object()}}}},
                         "viewer-1"),
            "err Viewer command denied");
  // The array form holds a command and its arguments, so a third element is an error. Only a
  // fragment of the parser's message is compared.
  const std::string too_long =
      fixture_.run("viewer_read_request", {{"request", {"a", {}, 3}}}, "viewer-1");
  EXPECT_NE(too_long.find("fewer elements in array"), std::string::npos) << too_long;
  // None of the refusals may leave an entry behind, since it would count towards the window's
  // limit.
  EXPECT_TRUE(security().with_pending([](PendingViewerRequests& p) { return p.empty(); }));
}

TEST_F(ViewerBroker, SixtyFourWaitingPerWindowAndClosedOnUnregister) {
  // Held by pointer so that the growing vector does not move the logs, which ask receives by
  // reference.
  std::vector<std::unique_ptr<test::ReplyLog>> logs;
  for (int i = 0; i < 64; ++i) {
    logs.push_back(std::make_unique<test::ReplyLog>());
    ask(*logs.back(), {"get_file_size", {{"path", inside_}}});
  }
  // Waits until the 64th request has been announced. Without this the next one could overtake it
  // and be accepted in its place.
  request_id(63);
  test::ReplyLog refused;
  ask(refused, {"get_file_size", {{"path", inside_}}});
  EXPECT_EQ(answer_of(refused), "err Viewer request limit reached");
  test::ReplyLog other;
  ask(other, {"get_file_size", {{"path", inside_}}}, "viewer-2");
  // Indexes 0 to 63 belong to the first viewer. The refused request sent no event, so the second
  // viewer's request is number 64. That it is accepted shows that the limit counts per window.
  const std::string other_id = request_id(64);

  EXPECT_EQ(fixture_.run("unregister_viewer_resource", {{"label", "viewer-1"}}), "ok null");
  // All 64 waiting calls must be answered; one left parked would keep its viewer waiting for a
  // reply that cannot come.
  for (auto& log : logs) EXPECT_EQ(answer_of(*log), "err Viewer closed");
  EXPECT_TRUE(other.outcomes().empty()) << "another window's request is untouched";
  EXPECT_EQ(fixture_.run("viewer_read_reply", {{"id", other_id}, {"value", 1}}), "ok null");
  EXPECT_EQ(answer_of(other), "ok 1");
}

TEST_F(ViewerBroker, ClosingTheViewerWindowEndsItsRequests) {
  test::ReplyLog log;
  ask(log, {"get_file_size", {{"path", inside_}}});
  // The id is not needed, but the request has to be parked before the window goes, or there would
  // be nothing to close.
  request_id(0);
  // What the application does when the desktop reports the window gone.
  app::lifecycle::handle_window_event(app(), "viewer-1",
                                      shell::WindowEvent{.kind = shell::WindowEventKind::Destroyed});
  EXPECT_EQ(answer_of(log), "err Viewer closed");
}

TEST_F(ViewerBroker, AnsweredFilesAreGrantedOnce) {
  // Lies outside the registered folder, so the viewer can reach it only through a grant. The space
  // in the name requires the address to be decoded before the path is stored.
  const std::string thumbnail = tree_.file("cache/thumb one.png");
  std::string encoded;
  for (const unsigned char c : thumbnail) encoded += fmt::format("%{:02X}", c);
  const auto granted = [this] {
    return security().with_resources([](ViewerResources& r) { return r.at("viewer-1").granted_paths; });
  };
  // The second round answers with the same file, and the list must still hold it once.
  for (int round = 0; round < 2; ++round) {
    test::ReplyLog log;
    ask(log, {"get_system_thumbnail", {{"path", inside_}}});
    EXPECT_EQ(fixture_.run("viewer_read_reply",
                           {{"id", request_id(round)}, {"value", "asset://localhost/" + encoded}}),
              "ok null");
    // Waits for the viewer's answer, so that the grant has been made before the list is read.
    answer_of(log);
    EXPECT_EQ(granted(), std::vector<std::string>{thumbnail});
  }
  // Full: nothing more is added, yet the answer still reaches the viewer.
  security().with_resources([](ViewerResources& r) {
    // Fills the list up to its limit with a dummy path, leaving no room for the file in the next
    // answer.
    r.at("viewer-1").granted_paths.resize(kMaxGrantedPaths, "/x");
  });
  test::ReplyLog log;
  ask(log, {"provider", {{"method", "readFile"}, {"path", inside_}}});
  // Here the file is named by an object of type "path" instead of an asset address. Two rounds
  // came before, so this request has index 2.
  EXPECT_EQ(fixture_.run("viewer_read_reply",
                         {{"id", request_id(2)}, {"value", {{"type", "path"}, {"path", tree_.file("made.bin")}}}}),
            "ok null");
  EXPECT_EQ(answer_of(log).substr(0, 3), "ok ");
  EXPECT_EQ(granted().size(), kMaxGrantedPaths);
}

TEST_F(ViewerBroker, WaitEndsAfterTheLimitAndALateAnswerExpires) {
  // Calls the function beneath the command so that the limit can be 50 milliseconds. Nothing runs
  // until the coroutine is spawned below.
  auto asking = ask_main_window(security(), fixture_.shell(), app().runtime().io().get_executor(),
                                "viewer-1", ViewerRequest{"get_file_size", {{"path", inside_}}},
                                std::chrono::milliseconds(50));
  auto done = boost::asio::co_spawn(app().runtime().io(), std::move(asking), boost::asio::use_future);
  const auto answer = test::get_within(done, "the timed-out request");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "Viewer request timed out");
  // The recorded event still gives the id after the wait is over, but the parked entry is gone, so
  // a late reply finds nothing to complete.
  EXPECT_EQ(fixture_.run("viewer_read_reply", {{"id", request_id(0)}, {"value", 1}}),
            "err Viewer request expired");
}

TEST(ViewerBrokerHost, NoMainWindowAnswersHostUnavailable) {
  ViewerTree tree;
  // No window is opened in this shell, so there is no "main" to receive the event.
  shell::HeadlessShell shell;
  core::Runtime runtime(2, 2);
  ViewerSecurity security;
  // The viewer still has to be registered, or the request would be refused before the missing
  // window matters.
  ASSERT_TRUE(register_viewer_resource(security, "main", "viewer-1", tree.file("a.txt"), false));
  auto asking = ask_main_window(security, shell, runtime.io().get_executor(), "viewer-1",
                                ViewerRequest{"get_file_size", {{"path", tree.at("a.txt")}}},
                                std::chrono::seconds(60));
  auto done = boost::asio::co_spawn(runtime.io(), std::move(asking), boost::asio::use_future);
  const auto answer = test::get_within(done, "the refused request");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "Viewer host unavailable");
  // The entry must be removed on this path too, not just after an answer or a timeout.
  EXPECT_TRUE(security.with_pending([](PendingViewerRequests& p) { return p.empty(); }));
  // Stops the runtime while the objects its work refers to still exist. Locals are destroyed in
  // reverse order, so security would otherwise go before the runtime.
  runtime.shutdown();
}

}  // namespace
}  // namespace tx::viewers
