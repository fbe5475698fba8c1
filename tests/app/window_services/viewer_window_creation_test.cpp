/*
 * Checks how viewer windows are described and opened. The first two tests feed JSON options to
 * read_viewer_window_spec and look at the resulting fields or the error text. The last sends the
 * create command through the dispatcher of a fixture app, so the permission check, the option
 * rules and the shell's own duplicate check each get to answer. It ends by calling
 * create_viewer_window directly, which bypasses the dispatcher and reaches the function's own
 * window check.
 */
#include "app/window_services/viewer_window_creation.h"

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/window_services/window_test_support.h"
#include "test_support/result_text.h"

namespace tx::app::window_services {
namespace {

using json::Value;

// An accepted spec gives "ok", so accepted and refused options can share one table.
std::string spec_error(const Value& options) { return test::result_text(read_viewer_window_spec(options)); }

TEST(ViewerWindowSpec, DefaultsToTheApplicationPageAndCarriesEveryOption) {
  // The bare prefix is a valid label; nothing has to follow it.
  const auto minimal = read_viewer_window_spec({{"label", "viewer-"}});
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(minimal->label, "viewer-");
  EXPECT_EQ(minimal->url, "index.html");
  EXPECT_TRUE(minimal->visible);
  EXPECT_FALSE(minimal->transparent);

  // The booleans are set against their expected results or defaults, and the label uses the slash,
  // colon and underscore that the rule permits. The unknown key must be ignored and not refused.
  const auto full = read_viewer_window_spec(Value::parse(
      R"({"label":"viewer-img/1:a_b","url":"index.html?viewer=viewer-1#top","title":"Photo",)"
      R"("width":1024,"height":700.5,"minWidth":320,"minHeight":200,"maxWidth":4000,)"
      R"("maxHeight":3000,"center":true,"visible":false,"decorations":false,"resizable":false,)"
      R"("transparent":true,"someFutureKey":1})"));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->label, "viewer-img/1:a_b");
  EXPECT_EQ(full->url, "index.html?viewer=viewer-1#top");
  EXPECT_EQ(full->title, "Photo");
  EXPECT_EQ(full->width, 1024);
  EXPECT_EQ(full->height, 700.5);
  EXPECT_EQ(full->min_width, 320);
  EXPECT_EQ(full->min_height, 200);
  EXPECT_EQ(full->max_width, 4000);
  EXPECT_EQ(full->max_height, 3000);
  EXPECT_TRUE(full->center);
  EXPECT_FALSE(full->visible);
  EXPECT_FALSE(full->decorations);
  EXPECT_FALSE(full->resizable);
  EXPECT_FALSE(full->transparent);  // not an option a viewer window gets
}

TEST(ViewerWindowSpec, RefusesOtherLabelsForeignPagesAndBadValues) {
  // Label, page and remaining options have an error text each. A page is refused for a scheme, a
  // backslash, a space or a ".." segment, but "a/..b/c" passes because "..b" is an ordinary name,
  // and "https:" is harmless inside the query of a local page. A null option counts as absent, so
  // null width and title are accepted while a zero or negative size is not.
  const struct {
    const char* options;
    const char* error;
  } cases[] = {
      {R"("viewer-1")", "Invalid window options"},
      {R"({})", "Invalid viewer window label"},
      {R"({"label":"main"})", "Invalid viewer window label"},
      {R"({"label":"player"})", "Invalid viewer window label"},
      {R"({"label":"viewer"})", "Invalid viewer window label"},
      {R"({"label":"viewer-a b"})", "Invalid viewer window label"},
      {R"({"label":"viewer-\u00e9"})", "Invalid viewer window label"},
      {R"({"label":7})", "Invalid viewer window label"},
      {R"({"label":"viewer-1","url":"https://example.com/"})", "Invalid viewer window page"},
      {R"({"label":"viewer-1","url":"tarvex://localhost/index.html"})", "Invalid viewer window page"},
      {R"x({"label":"viewer-1","url":"javascript:alert(1)"})x", "Invalid viewer window page"},
      {R"({"label":"viewer-1","url":"../etc/passwd"})", "Invalid viewer window page"},
      {R"({"label":"viewer-1","url":"a/../../b"})", "Invalid viewer window page"},
      {R"({"label":"viewer-1","url":"a\\b"})", "Invalid viewer window page"},
      {R"({"label":"viewer-1","url":"a b"})", "Invalid viewer window page"},
      {R"({"label":"viewer-1","url":""})", "Invalid viewer window page"},
      {R"({"label":"viewer-1","url":"/index.html?next=https://x"})", "ok"},
      {R"({"label":"viewer-1","url":"a/..b/c"})", "ok"},
      {R"({"label":"viewer-1","width":"wide"})", "Invalid window options"},
      {R"({"label":"viewer-1","width":0})", "Invalid window options"},
      {R"({"label":"viewer-1","height":-5})", "Invalid window options"},
      {R"({"label":"viewer-1","maxWidth":1e12})", "Invalid window options"},
      {R"({"label":"viewer-1","visible":"yes"})", "Invalid window options"},
      {R"({"label":"viewer-1","title":5})", "Invalid window options"},
      {R"({"label":"viewer-1","width":null,"title":null})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(spec_error(Value::parse(c.options)), c.error) << c.options;

  // "viewer-" has 7 characters, so 121 more make 128, the longest label accepted; 122 make 129 and
  // are refused.
  Value long_label{{"label", "viewer-" + std::string(121, 'x')}};
  EXPECT_EQ(spec_error(long_label), "ok");
  long_label["label"] = "viewer-" + std::string(122, 'x');
  EXPECT_EQ(spec_error(long_label), "Invalid viewer window label");
  Value long_title{{"label", "viewer-1"}, {"title", std::string(1025, 't')}};
  EXPECT_EQ(spec_error(long_title), "Invalid window options");
}

TEST(CreateWebviewWindow, TheMainWindowOpensEachViewerOnceThroughTheDispatcher) {
  test::AppFixture fixture;
  // Each call gets its own log, so the outcome read from it cannot come from an earlier call.
  // Anything other than exactly one outcome is reported as "no reply".
  const auto call = [&](std::string window, Value options) {
    test::ReplyLog log;
    invoke_command(fixture.app(),
                   fixture.call("plugin:webview|create_webview_window", {{"options", std::move(options)}},
                                log, std::move(window)));
    const auto outcomes = log.wait_for(1);
    return outcomes.size() == 1 ? test::describe(outcomes[0]) : "no reply";
  };
  EXPECT_EQ(call("main", {{"label", "viewer-1"}, {"title", "Photo"}}), "ok null");
  EXPECT_TRUE(fixture.shell().has_window("viewer-1"));
  // The first viewer-1 is still open, so the same label is refused even with valid options.
  EXPECT_EQ(call("main", {{"label", "viewer-1"}}), "err a window labelled viewer-1 already exists");
  // The main window passes the permission check, so this refusal comes from the label rule; player
  // is a window label but lacks the viewer prefix.
  EXPECT_EQ(call("main", {{"label", "player"}}), "err Invalid viewer window label");
  EXPECT_FALSE(fixture.shell().has_window("player"));
  // A viewer window opens no windows: refused before the handler runs.
  EXPECT_EQ(call("viewer-1", {{"label", "viewer-2"}}),
            "err Command plugin:webview|create_webview_window not allowed by ACL");
  // The refused call must leave no window behind.
  EXPECT_FALSE(fixture.shell().has_window("viewer-2"));
  // Past the permission check, the function holds the same line.
  EXPECT_EQ(test::result_text(create_viewer_window(fixture.shell(), nullptr, "player", {{"label", "viewer-2"}})),
            "Only the main window opens viewer windows");
}

}  // namespace
}  // namespace tx::app::window_services
