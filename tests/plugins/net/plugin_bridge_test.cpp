// The localhost bridge through the command, against scripted servers on the
// loopback addresses.
#include <gtest/gtest.h>

#include "plugins/net/scripted_http_server.h"
#include "plugins/plugin_network_state.h"
#include "test_support/app_fixture.h"

namespace tx::plugins {
namespace {

using test_net::ScriptedHttpServer;
using test_net::ScriptedRoute;

// Sends requests through the localhost bridge command and checks both ends: the reply text and
// what the scripted server recorded. The helpers wrap the request fields into the command's
// arguments, add the server's origin to a path and parse a reply. The network state is created
// without arguments, so it has no scripted lookup, test CA or shortened timings. A response of any
// status tested here is an "ok " reply with its own "ok" flag, while "err " means that the request
// was refused or the transfer broke.
class PluginBridgeTest : public ::testing::Test {
 protected:
  // No port is named, so tests have to take it from the server's port() or origin().
  PluginBridgeTest() : server_(nullptr, "127.0.0.1") { fixture_.app().states().manage<PluginNetwork>(); }

  std::string call(json::Value request, std::string window = "main") {
    return fixture_.run("plugin_local_http_request", json::Value{{"request", std::move(request)}}, std::move(window));
  }
  std::string url(std::string_view path) const { return server_.origin() + std::string(path); }
  json::Value reply_of(const std::string& outcome) {
    EXPECT_TRUE(outcome.starts_with("ok ")) << outcome;
    return outcome.starts_with("ok ") ? json::Value::parse(outcome.substr(3)) : json::Value();
  }

  test::AppFixture fixture_;
  ScriptedHttpServer server_;
};

TEST_F(PluginBridgeTest, LoopbackHostFormsPassOthersAreRefused) {
  server_.route("/x", {.body = "hi"});
  const std::string port = std::to_string(server_.port());
  for (const std::string host : {"LOCALHOST", "127.1", "0x7f.0.0.1", "localhost", "127.0.0.1"}) {
    EXPECT_EQ(call({{"url", "http://" + host + ":" + port + "/x"}}),
              R"(ok {"status":200,"ok":true,"headers":{"connection":"close","content-length":"2"},"body":"hi"})")
        << host;
  }
  const std::string refused =
      "err Plugin localhost HTTP bridge only allows http(s) requests to localhost, 127.0.0.1, or ::1";
  for (const std::string address : {"http://0.0.0.0/", "http://localhost.localdomain/", "ws://localhost/",
                                    "http://127.0.0.2/", "file:///tmp/x"}) {
    EXPECT_EQ(call({{"url", address}}), refused) << address;
  }
  EXPECT_EQ(call({{"url", "localhost:3000/x"}}), refused);  // a scheme "localhost"
  // An address that does not parse gets the parser's message instead of the refusal: here no
  // scheme, then an unclosed bracket, then a port above 65535.
  EXPECT_EQ(call({{"url", "/x"}}), "err Invalid URL: relative URL without a base");
  EXPECT_EQ(call({{"url", "http://[::1/"}}), "err Invalid URL: invalid IPv6 address");
  EXPECT_EQ(call({{"url", "http://localhost:99999/"}}), "err Invalid URL: invalid port number");
  // User information plays no part.
  EXPECT_TRUE(call({{"url", "http://u:p@127.0.0.1:" + port + "/x"}}).starts_with("ok "));
  // The window permissions admit the main window only.
  fixture_.shell().open_window("viewer-1");
  EXPECT_EQ(call({{"url", url("/x")}}, "viewer-1"), "err Command plugin_local_http_request not allowed by ACL");
}

TEST_F(PluginBridgeTest, Ipv6LoopbackOverHttpAndAnUntrustedHttpsServer) {
  ScriptedHttpServer v6(nullptr, "::1");
  v6.route("/v6", {.body = "six"});
  EXPECT_EQ(reply_of(call({{"url", v6.origin() + "/v6"}})).at("body"), "six");
  // The certificate covers ::1, so the host name matches and only the unknown issuer can make the
  // request fail.
  const auto certificates = test_net::TestCertificates::make({"localhost"}, {"127.0.0.1", "::1"});
  ScriptedHttpServer tls(&certificates, "::1");
  tls.route("/", {.body = "secret"});
  const std::string outcome = call({{"url", tls.origin() + "/"}});
  // Verification stays on for the loopback host: the test CA is nobody's.
  EXPECT_TRUE(outcome.starts_with("err error sending request for url (https://[::1]:")) << outcome;
}

TEST_F(PluginBridgeTest, HeadersAndBodyAsTheServerSeesThem) {
  server_.route("/post", {.body = "ok"});
  // The caller also sets headers that belong to the connection. The checks below show that Host
  // and Content-Length come from the request itself and that Upgrade is dropped.
  EXPECT_TRUE(call({{"url", url("/post")},
                    {"method", "put"},
                    {"headers", {{"X-Token", "a\tb"}, {"Host", "evil"}, {"CONTENT-length", "99"},
                                 {"connection", "keep-alive"}, {"Upgrade", "h2c"}, {"Empty", ""}}},
                    {"body", "payload"}})
                  .starts_with("ok "));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "put");  // as written, not upper-cased
  EXPECT_EQ(sent.body, "payload");
  EXPECT_EQ(sent.header("X-Token"), "a\tb");
  // An empty value still arrives as a header; std::nullopt in the checks below means that the
  // header was not sent at all.
  EXPECT_EQ(sent.header("Empty"), "");
  EXPECT_EQ(sent.header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  // The length of "payload", not the 99 the caller asked for.
  EXPECT_EQ(sent.header("Content-Length"), "7");
  EXPECT_EQ(sent.header("Accept"), "*/*");
  EXPECT_EQ(sent.header("Upgrade"), std::nullopt);
  EXPECT_EQ(sent.header("Content-Type"), std::nullopt);
  EXPECT_EQ(sent.header("Expect"), std::nullopt);
  EXPECT_EQ(sent.header("User-Agent"), std::nullopt);
  EXPECT_EQ(sent.header("Cookie"), std::nullopt);

  server_.route("/get", {.body = "g"});
  ASSERT_TRUE(call({{"url", url("/get")}, {"method", "get"}, {"headers", {{"Accept", "text/plain"}}}}).starts_with("ok "));
  EXPECT_EQ(server_.requests().back().method, "get");
  EXPECT_EQ(server_.requests().back().header("Accept"), "text/plain");
  // A response to HEAD carries no body whatever length it states, so the client must not wait for
  // one.
  ASSERT_TRUE(call({{"url", url("/get")}, {"method", "HEAD"}}).starts_with("ok "));
  EXPECT_EQ(server_.requests().back().method, "HEAD");

  EXPECT_EQ(call({{"url", url("/get")}, {"method", ""}}), "err Invalid HTTP method: invalid HTTP method");
  EXPECT_EQ(call({{"url", url("/get")}, {"method", "GE T"}}), "err Invalid HTTP method: invalid HTTP method");
  const std::size_t before = server_.requests().size();
  // A line break in a value would start a header of its own. The string with the zero byte needs
  // its explicit length of 3, as the literal would otherwise end after "a".
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"X", "a\r\nInjected: 1"},
                                    {"X", std::string("a\0b", 3)}, {"Bad Name", "v"}}) {
    const std::string outcome = call({{"url", url("/get")}, {"headers", {{name, value}}}});
    EXPECT_TRUE(outcome.starts_with("err builder error for url (http://127.0.0.1:")) << outcome;
  }
  EXPECT_EQ(server_.requests().size(), before);  // nothing went out
}

TEST_F(PluginBridgeTest, ResponsesComeBackAsTheyAre) {
  server_.route("/moved", {.status = 302, .header_lines = {"Location: /elsewhere"}});
  server_.route("/missing", {.status = 404, .body = "nope"});
  server_.route("/cookies", {.header_lines = {"Set-Cookie: a=1", "Set-Cookie: b=2", "X-Raw: caf\xC3\xA9",
                                              "X-Tab: a\tb"},
                             .body = "x\xFF" "y\xE2\x82"});
  // The redirect is handed to the plugin as it came, with "ok" false inside a successful reply.
  EXPECT_EQ(call({{"url", url("/moved")}}),
            R"(ok {"status":302,"ok":false,"headers":{"connection":"close","content-length":"0","location":"/elsewhere"},"body":""})");
  EXPECT_EQ(reply_of(call({{"url", url("/missing")}})).at("status"), 404);
  const auto cookies = reply_of(call({{"url", url("/cookies")}}));
  // Of repeated headers the last one wins.
  EXPECT_EQ(cookies.at("headers").at("set-cookie"), "b=2");
  // A value with non-ASCII bytes drops the whole header, while the tab in the next one is kept.
  EXPECT_FALSE(cookies.at("headers").contains("x-raw"));
  EXPECT_EQ(cookies.at("headers").at("x-tab"), "a\tb");
  // The stray 0xFF and the unfinished sequence E2 82 each become one U+FFFD; the two bytes of the
  // latter do not give two.
  EXPECT_EQ(cookies.at("body"), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
  EXPECT_EQ(server_.requests().size(), 3u);  // the redirect was not followed
}

TEST_F(PluginBridgeTest, ResponseSizeLimit) {
  // Five MiB, the largest body accepted; the two exact routes must deliver all of it.
  const std::string limit(5'242'880, 'a');
  using Framing = ScriptedRoute::Framing;
  server_.route("/exact", {.body = limit});
  server_.route("/exact-chunked", {.body = limit, .framing = Framing::Chunked, .piece = 65'536});
  server_.route("/over", {.body = limit + "b", .framing = Framing::Unstated, .piece = 1'000'000});
  server_.route("/over-chunked", {.body = limit + "b", .framing = Framing::Chunked, .piece = 1'000'000});
  // Declares one byte above the limit and sends no body, so the refusal has to come from the
  // declared length alone.
  server_.route("/declared", {.body = "small", .declared_length = 5'242'881, .hold_after = 0});
  for (const std::string path : {"/exact", "/exact-chunked"}) {
    const auto reply = reply_of(call({{"url", url(path)}}));
    EXPECT_EQ(reply.at("body").get<std::string>().size(), limit.size()) << path;
  }
  for (const std::string path : {"/over", "/over-chunked", "/declared"}) {
    EXPECT_EQ(call({{"url", url(path)}}), "err Response exceeded 5242880 bytes") << path;
  }
}

TEST_F(PluginBridgeTest, TimeoutsAndBrokenResponses) {
  server_.route("/slow", {.body = "abc", .hold_after = 1});
  server_.route("/cut", {.body = "abcdef", .close_after = 2});
  const std::string base = "err operation timed out for url (" + url("/slow") + ")";
  // A timeout of 0 expires like any other and does not mean waiting without limit.
  EXPECT_EQ(call({{"url", url("/slow")}, {"timeoutMs", 0}}), base);
  EXPECT_EQ(call({{"url", url("/slow")}, {"timeoutMs", 300}}), base);
  // Two of six bytes arrive before the connection closes. The head was already read, so the error
  // concerns the body and not the sending of the request.
  const std::string cut = call({{"url", url("/cut")}});
  EXPECT_TRUE(cut.starts_with("err error decoding response body for url (" + url("/cut") + "): ")) << cut;
  const std::string refused = call({{"url", "http://127.0.0.1:1/"}});
  EXPECT_TRUE(refused.starts_with("err error sending request for url (http://127.0.0.1:1/): ")) << refused;
  // Negative or fractional timeouts, null headers and header values that are not strings fail
  // while the arguments are decoded, so it does not matter that /x has no route here.
  EXPECT_TRUE(call({{"url", url("/x")}, {"timeoutMs", -1}}).starts_with("err invalid args `request` for command `plugin_local_http_request`: "));
  EXPECT_TRUE(call({{"url", url("/x")}, {"timeoutMs", 1.5}}).starts_with("err invalid args `request`"));
  EXPECT_TRUE(call({{"url", url("/x")}, {"headers", nullptr}}).starts_with("err invalid args `request`"));
  EXPECT_TRUE(call({{"url", url("/x")}, {"headers", {{"X", 1}}}}).starts_with("err invalid args `request`"));
}

}  // namespace
}  // namespace tx::plugins
