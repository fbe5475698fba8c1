/*
 * Checks the decision whether a command may run for a given window: the pattern matching beneath
 * it, the refusal texts, and the admits check itself. The middle tests read the shared built table
 * and compare the keys that pass with fixed counts and lists, so a changed selection of grants
 * changes these numbers too. The fixture tests at the end fill an empty table by hand to reach
 * remote origins, webview patterns, deny records and the own-command switch.
 */
#include "appcontext/permission_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "appcontext/built_permission_context.h"

namespace tx::appcontext {
namespace {

using testing::built_permission_context;

const PermissionGrants& grants() { return built_permission_context().grants; }

// Gives the one label as both window and webview, so a record naming either kind of pattern could
// match. The origin is fixed to Local.
bool admits_local(std::string_view key, std::string_view window) {
  return grants().admits(key, window, window, InvocationOrigin::Local);
}

std::set<std::string> keys_admitted_for(std::string_view window) {
  std::set<std::string> keys;
  for (const auto& [key, records] : grants().allowed) {
    // The full check runs for each key instead of a look at its records, so a deny record would
    // drop the key from the result.
    if (admits_local(key, window)) keys.insert(key);
  }
  return keys;
}

TEST(GlobMatches, MatchesTheWholeTextCaseSensitively) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool matches;
  };
  // A star may stand for no text at all, so "viewer-*" takes "viewer-" but not "viewer", whose
  // hyphen is missing. The match must use up the whole text: "a*b*c" takes "aXbYbZc" by letting a
  // star run over the extra b, and fails on "aXbYcZ" because Z is left after the last c.
  constexpr Case kCases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main ", false},
      {"main", " main", false},
      {"main", "mai", false},
      {"main", "", false},
      {"viewer-*", "viewer-", true},
      {"viewer-*", "viewer-1", true},
      {"viewer-*", "viewer-a-b-c", true},
      {"viewer-*", "viewer", false},
      {"viewer-*", "Viewer-1", false},
      {"viewer-*", "VIEWER-1", false},
      {"viewer-*", "viewerx-1", false},
      {"viewer-*", "xviewer-1", false},
      {"*", "", true},
      {"*", "anything", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYcZ", false},
      {"**", "x", true},
      {"*-*", "viewer-", true},
      {"", "", true},
      {"", "x", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
  }
}

TEST(RefusalTexts, NameTheCommandAsSent) {
  EXPECT_EQ(command_not_allowed_text("plugin:window|inner_size"),
            "Command plugin:window|inner_size not allowed by ACL");
  EXPECT_EQ(command_not_allowed_text("Copy_Items"), "Command Copy_Items not allowed by ACL");
  EXPECT_EQ(command_not_found_text("debug_create_long_path"),
            "Command debug_create_long_path not found");
}

TEST(PermissionCheck, WindowLabelsReceiveExactlyTheirPatternsKeys) {
  const std::set<std::string> main = keys_admitted_for("main");
  const std::set<std::string> viewer = keys_admitted_for("viewer-1");
  const std::set<std::string> player = keys_admitted_for("player");
  // 239 own commands plus 132 keys starting with "plugin:" make 371 for the main window.
  EXPECT_EQ(main.size(), 239u + 132u);
  EXPECT_EQ(viewer.size(), 17u);
  EXPECT_EQ(player.size(), 12u);

  struct Case {
    std::string_view label;
    const std::set<std::string>* expected;
  };
  const std::set<std::string> nothing;
  // Whole sets are compared, so a label must get the same keys as its sample label, not just the
  // same number. "main" and "player" are patterns without a star, which is why "main-2" and
  // "player-2" get nothing while "viewer-42" gets all that "viewer-1" has.
  const Case kCases[] = {
      {"viewer-", &viewer},    {"viewer-42", &viewer}, {"viewer-image-preview", &viewer},
      {"viewer", &nothing},    {"Viewer-1", &nothing}, {"VIEWER-1", &nothing},
      {"viewerx-1", &nothing}, {"player", &player},    {"Player", &nothing},
      {"player-2", &nothing},  {"players", &nothing},  {"main", &main},
      {"Main", &nothing},      {"main ", &nothing},    {"main-2", &nothing},
      {"", &nothing},          {"settings", &nothing},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(keys_admitted_for(c.label), *c.expected) << "label '" << c.label << "'";
  }
}

TEST(PermissionCheck, RefusesCommandsOutsideAWindowsGrants) {
  struct Case {
    std::string_view key;
    std::string_view window;
  };
  // Three causes of refusal are mixed here: the key is granted to another window, as with
  // viewer_read_request; no window holds it, as with no_such_command; or its case differs, as with
  // "plugin:Window|close", whose lower-case form is granted to main.
  constexpr Case kRefused[] = {
      {"viewer_read_request", "main"},
      {"viewer_player_message", "main"},
      {"viewer_save_image_copy", "main"},
      {"viewer_window_action", "main"},
      {"viewer_get_request", "viewer-1"},
      {"viewer_read_reply", "viewer-1"},
      {"register_viewer_resource", "viewer-1"},
      {"plugin:event|emit", "viewer-1"},
      {"player_send_window_intent", "viewer-1"},
      {"plugin:window|maximize", "viewer-1"},
      {"plugin:window|close", "viewer-1"},
      {"plugin:fs|read_dir", "viewer-1"},
      {"plugin:window|inner_size", "player"},
      {"plugin:window|is_focused", "player"},
      {"plugin:app|version", "player"},
      {"load_settings", "player"},
      {"download_tx_update", "player"},
      {"plugin:fs|write_text_file", "main"},
      {"Copy_items", "main"},
      {"COPY_ITEMS_V2", "main"},
      {"plugin:Window|close", "main"},
      {"no_such_command", "main"},
  };
  for (const Case& c : kRefused) {
    EXPECT_FALSE(admits_local(c.key, c.window)) << c.key << " from " << c.window;
  }
}

TEST(PermissionCheck, UngrantedShellCommandsAreRefusedEverywhere) {
  for (std::string_view key :
       {"plugin:fs|write_file", "plugin:fs|stat", "plugin:shell|kill", "plugin:shell|stdin_write",
        "plugin:updater|download_and_install", "plugin:webview|print"}) {
    for (std::string_view window : {"main", "viewer-1", "player"}) {
      EXPECT_FALSE(admits_local(key, window)) << key << " from " << window;
    }
  }
}

TEST(PermissionCheck, AdmitsGrantedCommands) {
  struct Case {
    std::string_view key;
    std::string_view window;
  };
  constexpr Case kAdmitted[] = {
      {"debug_create_long_path", "main"},
      {"debug_create_zip64", "main"},
      {"copy_items_v2", "main"},
      {"download_tx_update", "main"},
      {"player_send_window_intent", "main"},
      {"plugin:fs|read_file", "main"},
      {"plugin:fs|write", "main"},
      {"plugin:fs|scope-app-index", "main"},
      {"plugin:shell|execute", "main"},
      {"viewer_read_request", "viewer-1"},
      {"plugin:window|is_maximized", "viewer-1"},
      {"plugin:window|outer_size", "player"},
      {"player_send_window_intent", "player"},
  };
  for (const Case& c : kAdmitted) {
    EXPECT_TRUE(admits_local(c.key, c.window)) << c.key << " from " << c.window;
  }
}

TEST(PermissionCheck, RemotePagesAreRefusedInEveryWindow) {
  for (std::string_view window : {"main", "viewer-1", "player"}) {
    // Both keys are granted to all three windows, so the Local call has to pass and the origin
    // alone accounts for the refusal that follows.
    for (std::string_view key : {"plugin:event|listen", "plugin:window|outer_size"}) {
      EXPECT_TRUE(grants().admits(key, window, window, InvocationOrigin::Local));
      EXPECT_FALSE(
          grants().admits(key, window, window, InvocationOrigin::Remote, "https://example.com/"))
          << key << " from " << window;
    }
  }
}

// The shipped table has no remote, webview or deny records; these rules
// still decide when such records appear.
class HandMadeGrantsTest : public ::testing::Test {
 protected:
  // Sets only the window pattern. The other members keep their defaults, and the default origin
  // admits Local calls, as the deny test relies on.
  static CommandGrant for_window(std::string pattern) {
    return CommandGrant{.windows = {std::move(pattern)}};
  }

  PermissionGrants grants_;
};

TEST_F(HandMadeGrantsTest, RemoteRecordsMatchOnlyRemotePagesOfTheirPattern) {
  grants_.allowed["fetch"] = {
      CommandGrant{.origin = GrantOrigin::remote("https://*.example.com/*"), .windows = {"main"}}};
  EXPECT_TRUE(grants_.admits("fetch", "main", "main", InvocationOrigin::Remote,
                             "https://app.example.com/page"));
  EXPECT_FALSE(grants_.admits("fetch", "main", "main", InvocationOrigin::Remote,
                              "https://example.org/page"));
  EXPECT_FALSE(grants_.admits("fetch", "main", "main", InvocationOrigin::Local));
}

TEST_F(HandMadeGrantsTest, AWebviewPatternAdmitsAnyWindow) {
  // With no window pattern the record rests on the webview label alone. "preview-1" passes as a
  // webview inside "main", but the swapped call fails because the pattern is not tried against the
  // window label.
  grants_.allowed["render"] = {CommandGrant{.windows = {}, .webviews = {"preview-*"}}};
  EXPECT_TRUE(grants_.admits("render", "main", "preview-1", InvocationOrigin::Local));
  EXPECT_FALSE(grants_.admits("render", "preview-1", "main", InvocationOrigin::Local));
}

TEST_F(HandMadeGrantsTest, DenyRecordsWinOverAllowRecords) {
  // The star also covers viewer-1, so its refusal below can come only from the deny record.
  grants_.allowed["delete_items"] = {for_window("*")};
  grants_.denied["delete_items"] = {for_window("viewer-*")};
  EXPECT_TRUE(grants_.admits("delete_items", "main", "main", InvocationOrigin::Local));
  EXPECT_FALSE(grants_.admits("delete_items", "viewer-1", "viewer-1", InvocationOrigin::Local));
}

TEST_F(HandMadeGrantsTest, OwnCommandsBypassTheTableOnlyWhenNotChecked) {
  grants_.checks_own_commands = false;
  EXPECT_TRUE(grants_.admits("copy_items", "anything", "anything", InvocationOrigin::Local));
  // The switch frees only names without the "plugin:" prefix; a plugin key still needs a record,
  // and this table has none.
  EXPECT_FALSE(grants_.admits("plugin:window|close", "main", "main", InvocationOrigin::Local));
  grants_.checks_own_commands = true;
  EXPECT_FALSE(grants_.admits("copy_items", "anything", "anything", InvocationOrigin::Local));
}

}  // namespace
}  // namespace tx::appcontext
