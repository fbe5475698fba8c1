/*
 * Runs the viewer window and player-message commands against a recording desktop shell and
 * compares their result text and side effects. Each test gets a new fixture with "viewer-1" open,
 * calls a command table entry in the name of a window, and then reads the shell's recorded actions
 * or events. Most checks are tables of cases: an accepted case must leave the expected record, and
 * a refused one must return its exact error and record nothing. Both records only grow during a
 * test, so the loops compare sizes taken before and after each call.
 */
#include "viewers/viewer_window_actions.h"

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "test_support/app_fixture.h"
#include "viewer_test_support.h"

namespace tx::viewers {
namespace {

using viewer_test::ViewerTree;

class ViewerWindows : public ::testing::Test {
 protected:
  ViewerWindows() {
    // Player messages are checked against viewer registrations, so the state that holds them is
    // put in place before a test body runs.
    fixture_.app().states().manage<ViewerSecurity>();
    fixture_.shell().open_window("viewer-1");
  }
  // The action as "viewer-1" (or another window) calls it; the command
  // table's entry is run directly, past the window's grants.
  std::string act(std::string action, json::Value value, std::string window = "viewer-1") {
    return fixture_.run_entry(*app::find_command("viewer_window_action"),
                              {{"action", std::move(action)}, {"value", std::move(value)}},
                              std::move(window));
  }
  std::vector<std::string> actions() { return fixture_.shell().recorded_actions(); }
  // Gives "" when nothing was recorded yet, so a missing action shows up as a failed comparison
  // and not as back() on an empty vector.
  std::string last_action() {
    const auto all = actions();
    return all.empty() ? "" : all.back();
  }

  test::AppFixture fixture_;
};

TEST_F(ViewerWindows, ActionsAndTheirValues) {
  struct Case {
    std::string action;
    json::Value value;
    std::string expected;
    std::string shell_action;  // what the desktop was asked, when it was
  };
  // The cases run in order on the same "viewer-1", so "close" stands last. Pairs mark the limits:
  // a title of 1024 characters passes and 1025 fails; a logical width of 640.5 passes while a
  // physical 8.5 fails; a position may be negative, a size may not. "minimize" with 5 shows that
  // an unneeded value is ignored. A resize direction is accepted as a string or as an object with
  // that one name and null, and its case matters.
  const Case cases[] = {
      {"show", nullptr, "ok null", "window viewer-1 show"},
      {"minimize", 5, "ok null", "window viewer-1 minimize"},
      {"maximize", nullptr, "ok null", "window viewer-1 maximize"},
      {"unmaximize", nullptr, "ok null", "window viewer-1 unmaximize"},
      {"set_focus", nullptr, "ok null", "window viewer-1 focus"},
      {"start_dragging", nullptr, "ok null", "window viewer-1 start-move"},
      {"set_title", std::string(1024, 't'), "ok null", "title viewer-1 " + std::string(1024, 't')},
      {"set_title", std::string(1025, 't'), "err Invalid viewer title", ""},
      {"set_title", 3, "err Invalid viewer title", ""},
      {"set_fullscreen", true, "ok null", "window viewer-1 fullscreen true"},
      {"set_fullscreen", "true", "err Invalid fullscreen state", ""},
      {"set_always_on_top", nullptr, "err Invalid window state", ""},
      {"set_always_on_top", false, "ok null", "window viewer-1 always-on-top false"},
      {"set_size", {{"Physical", {{"width", 800}, {"height", 600}}}}, "ok null",
       "window viewer-1 size physical 800x600"},
      {"set_size", {{"Logical", {{"width", 640.5}, {"height", 480}}}}, "ok null",
       "window viewer-1 size logical 640.5x480"},
      {"set_size", "Physical", "err Invalid viewer size", ""},
      {"set_size", {{"Physical", {{"width", 8.5}, {"height", 600}}}}, "err Invalid viewer size", ""},
      {"set_size", {{"Physical", {{"width", -1}, {"height", 600}}}}, "err Invalid viewer size", ""},
      {"set_position", {{"Physical", {{"x", -20}, {"y", 10}}}}, "ok null",
       "window viewer-1 position physical -20,10"},
      {"set_position", {{"Physical", {{"x", 1}}}}, "err Invalid viewer position", ""},
      {"start_resize_dragging", "SouthEast", "ok null", "window viewer-1 start-resize SouthEast"},
      {"start_resize_dragging", {{"NorthWest", nullptr}}, "ok null",
       "window viewer-1 start-resize NorthWest"},
      {"start_resize_dragging", "southeast", "err Invalid resize direction", ""},
      {"start_resize_dragging", {{"West", 1}}, "err Invalid resize direction", ""},
      {"report_dirty", "yes", "err Invalid viewer dirty state", ""},
      {"fly", nullptr, "err Viewer window action denied", ""},
      {"close", nullptr, "ok null", "close viewer-1"},
  };
  for (const Case& c : cases) {
    // A refused case is judged by this count, because last_action() would still return the record
    // of the case before it.
    const std::size_t before = actions().size();
    EXPECT_EQ(act(c.action, c.value), c.expected) << c.action << " " << c.value.dump();
    if (c.shell_action.empty())
      EXPECT_EQ(actions().size(), before) << c.action << " changed something";
    else
      EXPECT_EQ(last_action(), c.shell_action) << c.action;
  }
}

TEST_F(ViewerWindows, OnlyViewerLabelsAct) {
  // Opened so that its refusal comes from the label, which lacks the dash, and not from a window
  // that does not exist.
  fixture_.shell().open_window("viewer1");
  // "main" is another kind of window, "viewer1" misses the dash, and "viewe" is shorter than the
  // prefix itself.
  for (const std::string window : {"main", "viewer1", "viewe"})
    EXPECT_EQ(act("show", nullptr, window), "err Viewer window action denied") << window;
  // Registration is not needed; a window the desktop lost answers the desktop's text.
  EXPECT_EQ(act("show", nullptr, "viewer-gone").substr(0, 4), "err ");
}

TEST_F(ViewerWindows, DirtyAndCycleReportsGoToMainOnly) {
  EXPECT_EQ(act("report_dirty", true), "ok null");
  // Main starts out minimized, so the test can tell a refused cycle, which leaves it so, from an
  // accepted one, which restores and focuses it.
  fixture_.shell().simulate_state("main", shell::WindowState{.visible = true, .minimized = true});
  struct Case {
    json::Value value;
    std::string expected;
  };
  // The first case is wrong in all three fields yet reports the direction, which pins the order of
  // the checks: direction, modifier, timestamp. A missing modifier is refused just like an unknown
  // one, and a timestamp must be a whole number that is not negative.
  const Case refusals[] = {
      {{{"modifier", "x"}, {"timestamp", -1}}, "err Invalid viewer cycle direction"},
      {{{"reverse", true}, {"modifier", "ctrl"}, {"timestamp", 1}}, "err Invalid viewer cycle modifier"},
      {{{"reverse", true}, {"timestamp", 1}}, "err Invalid viewer cycle modifier"},
      {{{"reverse", true}, {"modifier", "Alt"}, {"timestamp", 1.5}}, "err Invalid viewer cycle timestamp"},
      {{{"reverse", true}, {"modifier", "Alt"}, {"timestamp", -3}}, "err Invalid viewer cycle timestamp"},
  };
  for (const Case& c : refusals) EXPECT_EQ(act("cycle_viewers", c.value), c.expected) << c.value.dump();
  EXPECT_TRUE(fixture_.shell().window_state("main")->minimized) << "a refused cycle changes nothing";

  // An empty modifier is valid, unlike a missing one. The unknown "extra" field is accepted but
  // must not reach the event, as the exact payload below shows.
  EXPECT_EQ(act("cycle_viewers", {{"reverse", false}, {"modifier", ""}, {"timestamp", 99}, {"extra", 1}}),
            "ok null");
  const auto main = fixture_.shell().window_state("main");
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
  const auto events = fixture_.shell().recorded_events();
  // One event from the dirty report and one from the accepted cycle; the five refused cycles added
  // none. ASSERT stops the test here, since the lines below index both entries.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "tx:viewer-dirty");
  EXPECT_EQ(events[0].target, std::optional<std::string>("main"));
  // The label is not part of the value that was sent; it has to come from the calling window. The
  // comparison is on text, so key order counts too.
  EXPECT_EQ(events[0].payload_json, "{\"dirty\":true,\"label\":\"viewer-1\"}");
  EXPECT_EQ(events[1].event, "tx:viewer-cycle");
  EXPECT_EQ(events[1].target, std::optional<std::string>("main"));
  EXPECT_EQ(events[1].payload_json,
            "{\"label\":\"viewer-1\",\"modifier\":\"\",\"reverse\":false,\"timestamp\":99}");
}

TEST_F(ViewerWindows, PlayerMessages) {
  ViewerTree tree;
  const std::string song = tree.file("Music/a.ogg");
  const std::string elsewhere = tree.file("b.ogg");
  // Grants "viewer-1" the Music folder only, so the song inside it is allowed and b.ogg, one level
  // up, is not. "viewer-2" stays unregistered for the first case.
  ASSERT_EQ(fixture_.run("register_viewer_resource",
                         {{"label", "viewer-1"}, {"path", tree.at("Music")}, {"directory", true}}),
            "ok null");
  // Builds a track whose kind and locator can be varied separately, so a case can pair an allowed
  // path with a wrong kind.
  const auto track = [](const std::string& path, std::string kind = "tx-file") {
    return json::Value{{"source", {{"kind", std::move(kind)}, {"locator", path}}}, {"title", "t"}};
  };
  // The controller id sits inside the inner "command" object. One case puts it on the outer
  // message instead and expects it to count as missing.
  const auto command = [](json::Value payload, std::string id = "viewer-1:c") {
    return json::Value{{"type", "command"}, {"command", {{"controllerId", std::move(id)}, {"payload", std::move(payload)}}}};
  };
  json::Value thousand_and_one = json::Value::array();
  // Tracks that fail on their own too, so the message stays under its size limit.
  for (int i = 0; i < 1001; ++i) thousand_and_one.push_back(json::Value::object());
  struct Case {
    std::string window;
    json::Value message;
    std::string expected;
  };
  // A controller id must start with the caller's label and a colon, so "viewer-12:c" fails for
  // "viewer-1" although the label is a prefix of it. The long id has 9 + 248 = 257 characters and
  // is refused for its length alone. A missing id gives a different error from a mismatched one.
  // Tracks must be an array: a bare object is "Invalid player tracks", while an array holding a
  // bad track is a denied resource. A pad of 65,536 characters is enough to exceed the message
  // limit.
  const Case cases[] = {
      {"viewer-2", {{"type", "controller-ready"}, {"controllerId", "viewer-2:c"}}, "err Viewer is not registered"},
      {"viewer-1", {{"type", "controller-ready"}, {"controllerId", "viewer-1:anything"}}, "ok null"},
      {"viewer-1", {{"type", "controller-ready"}, {"controllerId", "viewer-12:c"}}, "err Viewer player controller mismatch"},
      {"viewer-1", {{"type", "controller-ready"}, {"controllerId", "viewer-1:" + std::string(248, 'c')}}, "err Viewer player controller mismatch"},
      {"viewer-1", {{"type", "controller-ready"}}, "err Invalid player controller"},
      {"viewer-1", {{"type", "status"}}, "err Viewer player message denied"},
      {"viewer-1", {{"type", "command"}}, "err Invalid player command"},
      {"viewer-1", {{"type", "command"}, {"controllerId", "viewer-1:c"}, {"command", {{"payload", {{"type", "seek"}}}}}}, "err Invalid player controller"},
      {"viewer-1", {{"type", "command"}, {"command", {{"controllerId", "viewer-1:c"}}}}, "err Invalid player payload"},
      {"viewer-1", command({{"type", "explode"}}), "err Viewer player operation denied"},
      {"viewer-1", command({{"type", "seek"}, {"anything", {1, 2}}}), "ok null"},
      {"viewer-1", command({{"type", "replace-queue"}, {"tracks", {track(song)}}}), "ok null"},
      {"viewer-1", command({{"type", "append-tracks"}, {"tracks", {track(elsewhere)}}}), "err Viewer player resource denied"},
      {"viewer-1", command({{"type", "append-tracks"}, {"tracks", {track(song, "url")}}}), "err Viewer player resource denied"},
      {"viewer-1", command({{"type", "insert-tracks-next"}, {"tracks", thousand_and_one}}), "err Viewer player resource denied"},
      {"viewer-1", command({{"type", "replace-queue"}, {"tracks", json::Value::array({json::Value{{"a", 1}}})}}), "err Viewer player resource denied"},
      {"viewer-1", command({{"type", "replace-queue"}, {"tracks", {{"a", 1}}}}), "err Invalid player tracks"},
      {"viewer-1", command({{"type", "replace-queue"}, {"tracks", track(song)}}), "err Invalid player tracks"},
      {"viewer-1", command({{"type", "seek"}, {"pad", std::string(65'536, 'p')}}), "err Viewer player message too large"},
  };
  for (const Case& c : cases) {
    const std::size_t before = fixture_.shell().recorded_events().size();
    EXPECT_EQ(fixture_.run_entry(*app::find_command("viewer_player_message"), {{"message", c.message}}, c.window),
              c.expected)
        << c.message.dump().substr(0, 160);
    const auto events = fixture_.shell().recorded_events();
    if (c.expected == "ok null") {
      // ASSERT rather than EXPECT, because events.back() below needs at least one entry.
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events.back().event, "tx-player-controller-message");
      EXPECT_EQ(events.back().target, std::optional<std::string>("main"));
      // Compared as parsed values, so key order and spacing do not matter. The message must arrive
      // whole, including fields such as "anything" that the command does not know.
      EXPECT_EQ(json::parse_value(events.back().payload_json), c.message);
    } else {
      EXPECT_EQ(events.size(), before) << "a refused message sends nothing";
    }
  }
}

}  // namespace
}  // namespace tx::viewers
