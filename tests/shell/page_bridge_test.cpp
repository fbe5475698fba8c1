/*
 * Checks the text that passes between the web page and the shell in both directions. Page
 * addresses are built and recognised by origin, a random token is written into the injected
 * script, and each message from the page must bring that token back before its command is read.
 * Events go the other way as script text with the payload quoted. The tests compare plain strings
 * and run no web view.
 */
#include "shell/gtk/page_bridge.h"

#include <gtest/gtest.h>

#include <string>

namespace tx::shell::gtk {
namespace {

TEST(PageBridge, AppPagesAreExactlyTheApplicationsOrigin) {
  struct Case {
    std::string_view uri;
    bool app_page;
  };
  // The scheme and the whole host must match. A bare prefix comparison would let
  // "localhost.example.com" and "localhostx" pass, so both are listed.
  for (const Case& c : {
           Case{"tarvex://localhost/index.html", true},
           Case{"tarvex://localhost/", true},
           Case{"tarvex://localhost", true},
           Case{"tarvex://localhost.example.com/index.html", false},
           Case{"tarvex://localhostx/", false},
           Case{"tarvex://other/index.html", false},
           Case{"https://localhost/index.html", false},
           Case{"about:blank", false},
           Case{"", false},
       })
    EXPECT_EQ(is_app_page(c.uri), c.app_page) << c.uri;
}

// A leading slash is not doubled, and an empty path gives the root of the origin.
TEST(PageBridge, ContentPathsBecomeAppPageAddresses) {
  EXPECT_EQ(app_page_url("index.html"), "tarvex://localhost/index.html");
  EXPECT_EQ(app_page_url("/viewer.html"), "tarvex://localhost/viewer.html");
  EXPECT_EQ(app_page_url(""), "tarvex://localhost/");
}

TEST(PageBridge, TokensAreFreshHexSecrets) {
  const std::string first = make_bridge_token();
  const std::string second = make_bridge_token();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, second);
}

TEST(PageBridge, TheBridgeScriptCarriesItsTokenAndHandler) {
  const std::string script = bridge_script("0123abcd");
  EXPECT_NE(script.find("\"0123abcd\""), std::string::npos);
  EXPECT_NE(script.find("window.webkit.messageHandlers.tx"), std::string::npos);
  EXPECT_NE(script.find("__TX_IPC__"), std::string::npos);
  // Without a media address the script must not mention the property at all.
  EXPECT_EQ(script.find("__TX_MEDIA_BASE__"), std::string::npos);

  // The quote inside the address has to arrive escaped, or it would end the script's string
  // literal early.
  const std::string with_media = bridge_script("0123abcd", "http://127.0.0.1:4000/ab\"c/");
  EXPECT_NE(with_media.find(R"(Object.defineProperty(window, "__TX_MEDIA_BASE__", {value: "http://127.0.0.1:4000/ab\"c/"});)"),
            std::string::npos)
      << with_media;
}

TEST(PageBridge, CallsWithTheTokenAreRead) {
  auto call = read_page_message(R"({"token":"t0k","cmd":"get_drives","args":{"b":1,"a":[2]}})",
                                "t0k");
  ASSERT_TRUE(call) << call.error().text();
  EXPECT_EQ(call->command, "get_drives");
  // The arguments are written out again with their keys sorted: "b" came first in the message but
  // "a" leads here.
  EXPECT_EQ(call->args_json, R"({"a":[2],"b":1})");

  auto without_args = read_page_message(R"({"token":"t0k","cmd":"app_ready"})", "t0k");
  ASSERT_TRUE(without_args);
  EXPECT_EQ(without_args->args_json, "{}");
}

TEST(PageBridge, CallsWithoutTheTokenAreRefused) {
  // The cases are a missing token, an empty one, one of equal length with a different last
  // character, and one that merely begins with the right token.
  for (std::string_view message : {
           R"({"cmd":"get_drives","args":{}})",
           R"({"token":"","cmd":"get_drives"})",
           R"({"token":"t0j","cmd":"get_drives"})",
           R"({"token":"t0kk","cmd":"get_drives"})",
       }) {
    auto call = read_page_message(message, "t0k");
    ASSERT_FALSE(call) << message;
    EXPECT_EQ(call.error().text(), kRefusedSenderText);
  }
  // A shell without a token accepts nothing, not even an empty one.
  EXPECT_FALSE(read_page_message(R"({"token":"","cmd":"get_drives"})", ""));
}

TEST(PageBridge, MalformedMessagesAreRefusedWithTheirReason) {
  auto not_json = read_page_message("get_drives", "t0k");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().text().starts_with("invalid IPC message: "))
      << not_json.error().text();

  auto no_command = read_page_message(R"({"token":"t0k"})", "t0k");
  ASSERT_FALSE(no_command);
  EXPECT_NE(no_command.error().text().find("missing field `cmd`"), std::string::npos)
      << no_command.error().text();
}

// The payload is JSON text handed over as a string, so even null arrives as "null". Its quotes and
// backslashes are escaped a second time.
TEST(PageBridge, EventPayloadsTravelAsStringLiterals) {
  EXPECT_EQ(event_script("drives-changed", "null"),
            R"(window.__TX_EVENT__ && window.__TX_EVENT__("drives-changed","null");)");
  // Whatever the payload holds stays inside the literal.
  EXPECT_EQ(event_script("x", R"({"a":"\");alert(1);//"})"),
            R"(window.__TX_EVENT__ && window.__TX_EVENT__("x","{\"a\":\"\\\");alert(1);//\"}");)");
}

}  // namespace
}  // namespace tx::shell::gtk
