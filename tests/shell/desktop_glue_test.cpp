// The pieces of the desktop executable that need no display: window
// definitions, the application's own content, and page calls into the core.
#include <gtest/gtest.h>

#include <future>

#include "appcontext/app_content.h"
#include "appcontext/application_context.h"
#include "app/managed_state_setup.h"
#include "main/app_content_scheme.h"
#include "main/page_call_bridge.h"
#include "main/window_specs.h"
#include "test_support/app_fixture.h"

namespace tx::host {
namespace {

// Built on first use and then shared by the tests, which only read it. Being static, it outlives
// each reference handed out.
const appcontext::ApplicationContext& built_in_context() {
  static const appcontext::ApplicationContext context =
      appcontext::build_application_context(appcontext::built_in_assets());
  return context;
}

TEST(WindowSpecs, TheMainWindowOpensAsConfigured) {
  const shell::WindowSpec spec = window_spec_from(built_in_context().config.main_window());
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.url, "index.html");
  EXPECT_EQ(spec.title, "Tarvex");
  EXPECT_EQ(spec.width, 1200);
  EXPECT_EQ(spec.height, 800);
  EXPECT_EQ(spec.min_width, 800);
  EXPECT_EQ(spec.min_height, 600);
  // No maximum is configured, so the limits stay unset rather than zero.
  EXPECT_FALSE(spec.max_width);
  EXPECT_FALSE(spec.max_height);
  EXPECT_TRUE(spec.center);
  EXPECT_FALSE(spec.visible);
  EXPECT_FALSE(spec.decorations);
  EXPECT_TRUE(spec.transparent);
}

TEST(WindowSpecs, ConfiguredWindowsAreCreatedOnce) {
  shell::HeadlessShell shell;
  EXPECT_TRUE(create_configured_windows(shell, built_in_context().config));
  EXPECT_TRUE(shell.has_window("main"));
  // The second run meets the window made by the first. The error names the window and keeps the
  // kind Exists, so a caller can tell this case from other failures.
  auto again = create_configured_windows(shell, built_in_context().config);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "window main could not be created: a window labelled main already exists");
  EXPECT_EQ(again.error().kind(), ErrorKind::Exists);
}

TEST(AppContentScheme, PagesCarryTheirPolicyAndOtherFilesDoNot) {
  const shell::SchemeResponse page = serve_app_request(built_in_context(), "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.content_type.starts_with("text/html")) << page.content_type;
  // Exactly one header: a page brings its policy and nothing else, while the script below brings
  // none.
  ASSERT_EQ(page.headers.size(), 1u);
  EXPECT_EQ(page.headers[0].first, "Content-Security-Policy");
  EXPECT_TRUE(page.headers[0].second.starts_with("default-src 'self'"));
  EXPECT_NE(page.body.find("<script src=\"bridge.js\">"), std::string::npos);

  const shell::SchemeResponse script = serve_app_request(built_in_context(), "/bridge.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_TRUE(script.headers.empty());
  EXPECT_NE(script.body.find("__TX_EVENT__"), std::string::npos);
}

TEST(AppContentScheme, TheMediaOriginFollowsAssetInImageAndMediaSourcesOnly) {
  const std::string origin = "http://127.0.0.1:40123";
  const shell::SchemeResponse page = serve_app_request(built_in_context(), "/", origin);
  ASSERT_EQ(page.headers.size(), 1u);
  const std::string& policy = page.headers[0].second;
  EXPECT_NE(policy.find("img-src 'self' asset: http://127.0.0.1:40123 asset://localhost https:"),
            std::string::npos) << policy;
  EXPECT_NE(policy.find("media-src 'self' asset: http://127.0.0.1:40123 asset://localhost"),
            std::string::npos) << policy;
  // "img-src " is 8 characters, "'self' " 7 and "asset: " 7, so the origin starts 22 after the
  // directive's name. Since find gives the first match, an origin let into default-src or any
  // earlier directive would fail here.
  EXPECT_EQ(policy.find(origin), policy.find("img-src") + 22);  // nowhere before img-src

  // The origin goes right after the bare asset: source. connect-src has one too but is left alone,
  // as it is neither an image nor a media source.
  EXPECT_EQ(admit_media_origin("default-src 'self'; img-src asset:; connect-src asset: x", "O"),
            "default-src 'self'; img-src asset: O; connect-src asset: x");
  EXPECT_EQ(admit_media_origin("media-src 'self' asset://localhost", "O"), "media-src 'self' asset://localhost");
}

TEST(PageCallBridge, ACallIsAnsweredOnceThroughItsRespond) {
  test::AppFixture fixture;
  // Comes before the call, which is allowed for this window and so really runs against the
  // application's state.
  app::register_managed_states(fixture.app());
  std::promise<std::pair<bool, std::string>> answer;
  deliver_page_call(fixture.app(), shell::IncomingCall{
                                       .window = "main",
                                       .command = "app_close_status",
                                       .args_json = "{}",
                                       .respond = [&](bool ok, std::string body) {
                                         // A second answer would throw here, because a promise
                                         // takes one value only. The promise is captured by
                                         // reference, so the test must not leave before the answer
                                         // has come.
                                         answer.set_value({ok, std::move(body)});
                                       },
                                   });
  // Taking the future after the call is fine even if the answer is already there: the promise
  // keeps it.
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(future.get(), std::make_pair(true, std::string("false")));
  fixture.app().shutdown();
}

// The refusal comes back through the same respond as a result does, with ok false and the reason
// as plain text, so the page is never left waiting. The window label is the caller's identity
// here: viewer-1 may not use get_drives.
TEST(PageCallBridge, TheCallingWindowDecidesWhatIsAllowed) {
  test::AppFixture fixture;
  std::promise<std::pair<bool, std::string>> answer;
  deliver_page_call(fixture.app(), shell::IncomingCall{
                                       .window = "viewer-1",
                                       .command = "get_drives",
                                       .args_json = "{}",
                                       .respond = [&](bool ok, std::string body) {
                                         answer.set_value({ok, std::move(body)});
                                       },
                                   });
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(future.get(),
            std::make_pair(false, std::string("Command get_drives not allowed by ACL")));
  // Shut down only after the answer has arrived, so the call is not cut off half way.
  fixture.app().shutdown();
}

}  // namespace
}  // namespace tx::host
