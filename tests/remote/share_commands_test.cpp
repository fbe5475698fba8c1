// The sign-in command's own checks, called past the window grants (which
// give it to the main window only) the way a window that had it would call.
#include "remote/share_commands.h"

#include <gtest/gtest.h>

#include "test_support/app_fixture.h"

namespace tx::remote {
namespace {

constexpr core::CommandEntry kSignIn{"authenticate_network_share", core::CommandKind::Async,
                                     nullptr, &handle_authenticate_network_share};

TEST(ShareCommands, SignInFromAnotherWindowIsRefusedBeforeThePath) {
  test::AppFixture fixture;
  for (const char* window : {"viewer-1", "player", "Main"}) {
    for (const char* path : {"\\\\PC1\\Music", "C:\\Data"}) {
      EXPECT_EQ(fixture.run_entry(kSignIn, {{"path", path}}, window),
                "err Network authentication is available only from the main window")
          << window << " " << path;
    }
  }
  // A missing argument is the argument error, whatever the window.
  EXPECT_EQ(fixture.run_entry(kSignIn, json::Value::object(), "viewer-1"),
            "err invalid args `path` for command `authenticate_network_share`: command "
            "authenticate_network_share missing required key path");
  EXPECT_EQ(fixture.run_entry(kSignIn, {{"path", "\\\\PC1\\Music"}}, "main"), "err no display");
}

}  // namespace
}  // namespace tx::remote
