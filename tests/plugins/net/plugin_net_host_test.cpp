// The catalog and plugin network commands through the headless host, as the
// interface drives them, with no server outside this machine.
#include <gtest/gtest.h>

#include "main/host_calls.h"
#include "plugins/net/scripted_http_server.h"
#include "test_support/environment_override.h"

namespace tx::test_net {
namespace {

using json::Value;

// Fixture that drives the host in batches: run() sends numbered calls to one headless host and
// turns each reply into a line of text, so tests can compare whole results as strings. The data
// directory lasts for the whole test, while each run() gets a new config directory.
class PluginNetHost : public ::testing::Test {
 protected:
  // Each call as {"cmd", args, window}; the replies by call number, as "ok …" or "err …".
  std::vector<std::string> run(const std::vector<std::tuple<std::string, Value, std::string>>& calls) {
    // The index of a call doubles as its number, and replies are looked up by it, so the order in
    // which they arrive does not matter.
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const auto& [command, args, window] = calls[i];
      lines.push_back(test::host_call(static_cast<int>(i), command, args, window));
    }
    test::TempDir config;
    const auto replies = test::run_host_calls_in(config.path(), lines);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // A call without a reply still takes its place in the result, which keeps replies[i] lined
      // up with calls[i].
      const auto found = replies.find(static_cast<int>(i));
      if (found == replies.end()) {
        out.push_back("no reply");
      } else if (found->second.contains("err")) {
        out.push_back("err " + found->second["err"].get<std::string>());
      } else {
        out.push_back("ok " + found->second["ok"].dump());
      }
    }
    return out;
  }

  // Must stay declared before data_home_, whose initialiser reads this path; members are also
  // destroyed in reverse, so the directory outlives the override.
  test::TempDir data_;
  test::EnvironmentOverride data_home_{"XDG_DATA_HOME", data_.path().string()};
};

Value fetch_args(const std::string& url) { return Value{{"request", {{"url", url}}}}; }
Value bridge_args(Value request) { return Value{{"request", std::move(request)}}; }

TEST_F(PluginNetHost, FetchRefusalsNeedNoServer) {
  // The name localhost is expected to end as a failed fetch, while address literals, credentials
  // and ftp get the destination refusal. An empty accept is an invalid request, just like an empty
  // URL.
  const auto replies = run({
      {"plugin_network_fetch", fetch_args(""), "main"},
      {"plugin_network_fetch", fetch_args("http://8.8.8.8/"), "main"},
      {"plugin_network_fetch", fetch_args("https://[2001:4860::8888]/"), "main"},
      {"plugin_network_fetch", fetch_args("https://user:pw@example.com/"), "main"},
      {"plugin_network_fetch", fetch_args("http://localhost/"), "main"},
      {"plugin_network_fetch", fetch_args("ftp://example.com/"), "main"},
      {"plugin_network_fetch", Value{{"request", {{"url", "https://example.com/"}, {"accept", ""}}}}, "main"},
  });
  EXPECT_EQ(replies, (std::vector<std::string>{
                         "err Network fetch request is invalid",
                         "err Network fetch destination is not allowed",
                         "err Network fetch destination is not allowed",
                         "err Network fetch destination is not allowed",
                         "err Network fetch failed",
                         "err Network fetch destination is not allowed",
                         "err Network fetch request is invalid",
                     }));
}

TEST_F(PluginNetHost, BridgeToALoopbackServer) {
  ScriptedHttpServer server(nullptr, "127.0.0.1");
  server.route("/api", {.header_lines = {"Content-Type: application/json"}, .body = R"({"a":1})"});
  // The target is a route that works, so a client that followed the redirect would succeed and
  // show up as one more request.
  server.route("/moved", {.status = 302, .header_lines = {"Location: /api"}});
  // One byte more than the 5,242,880 (5 × 1024 × 1024) named in the expected error.
  server.route("/big", {.body = std::string(5'242'881, 'b'), .framing = ScriptedRoute::Framing::Unstated});
  const auto certificates = TestCertificates::make({"localhost"}, {"127.0.0.1"});
  ScriptedHttpServer tls(&certificates, "127.0.0.1");
  // The port is known only once the server exists, so the URLs and the expected Host value are
  // built from it.
  const std::string port = std::to_string(server.port());
  // LOCALHOST and 127.1 are other spellings of the loopback host and must be let through;
  // example.com must be turned away.
  const auto replies = run({
      {"plugin_local_http_request",
       bridge_args({{"url", "http://LOCALHOST:" + port + "/api"}, {"method", "POST"},
                    {"headers", {{"X-Key", "k"}, {"Host", "other"}}}, {"body", "{}"}}),
       "main"},
      {"plugin_local_http_request", bridge_args({{"url", "http://127.1:" + port + "/moved"}}), "main"},
      {"plugin_local_http_request", bridge_args({{"url", "http://127.0.0.1:" + port + "/none"}}), "main"},
      {"plugin_local_http_request", bridge_args({{"url", "http://127.0.0.1:" + port + "/big"}}), "main"},
      {"plugin_local_http_request", bridge_args({{"url", tls.origin() + "/"}}), "main"},
      {"plugin_local_http_request", bridge_args({{"url", "http://example.com/"}}), "main"},
  });
  EXPECT_EQ(replies[0],
            R"(ok {"body":"{\"a\":1}","headers":{"connection":"close","content-length":"7","content-type":"application/json"},"ok":true,"status":200})");
  // The leading "ok" says that the call was answered; the inner "ok" follows the HTTP status, so a
  // 302 gives false without becoming an "err".
  EXPECT_EQ(replies[1],
            R"(ok {"body":"","headers":{"connection":"close","content-length":"0","location":"/api"},"ok":false,"status":302})");
  EXPECT_TRUE(replies[2].starts_with("ok ") && replies[2].find(R"("status":404)") != std::string::npos) << replies[2];
  EXPECT_EQ(replies[3], "err Response exceeded 5242880 bytes");
  // Only the start is compared, because the port and the text after it can vary.
  EXPECT_TRUE(replies[4].starts_with("err error sending request for url (https://127.0.0.1:")) << replies[4];
  EXPECT_EQ(replies[5],
            "err Plugin localhost HTTP bridge only allows http(s) requests to localhost, 127.0.0.1, or ::1");
  // The host runs the calls at once: find the first one's request by its target.
  const auto requests = server.requests();
  const auto first = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/api"; });
  // Stops the test here when the request never arrived, since the next line dereferences the
  // iterator.
  ASSERT_NE(first, requests.end());
  const auto& sent = *first;
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("X-Key"), "k");
  // The caller's Host of "other" must not reach the server: the value comes from the URL, in lower
  // case and with its port.
  EXPECT_EQ(sent.header("Host"), "localhost:" + port);
  EXPECT_EQ(sent.body, "{}");
  // The four are /api, /moved, /none and /big; the TLS call goes to the other server and
  // example.com is refused.
  EXPECT_EQ(server.requests().size(), 4u);  // the 302 was not followed
}

TEST_F(PluginNetHost, CatalogArgumentsAndWindows) {
  const Value pin{{"id", "demo"}, {"version", "1.0.0"}, {"sha256", std::string(64, 'a')}};
  // Differs from pin only in the case of the digest, so that alone must cause the refusal.
  const Value upper_pin{{"id", "demo"}, {"version", "1.0.0"}, {"sha256", std::string(64, 'A')}};
  // Thirty-six dashes have a valid ticket form, so calls using it get past the ticket check.
  const std::string ticket(36, '-');
  const auto replies = run({
      {"catalog_plugin_download", Value{{"pin", pin}, {"ticket", "short"}}, "main"},
      {"catalog_plugin_download", Value{{"pin", upper_pin}, {"ticket", ticket}}, "main"},
      {"catalog_plugin_release", Value{{"pin", {{"id", "demo"}, {"version", "1"}, {"sha256", std::string(64, 'a')}}}}, "main"},
      {"catalog_plugin_release", Value{{"pin", {"demo", "1.0.0"}}}, "main"},
      {"catalog_plugin_cleanup", Value{{"ticket", ticket}}, "main"},
      {"catalog_plugin_cleanup", Value{{"ticket", ticket + "0"}}, "main"},
      {"catalog_plugin_index", Value::object(), "viewer-1"},
      {"catalog_plugin_image", Value{{"url", "https://example.com/x.png"}}, "main"},
  });
  EXPECT_EQ(replies[0], "err Invalid transfer ticket");
  EXPECT_EQ(replies[1], "err Invalid catalog release identity");
  EXPECT_EQ(replies[2], "err Invalid release version");
  // Here the pin is an array of two strings, one short of id, version and sha256, so it fails
  // while the arguments are read and the error names the argument.
  EXPECT_TRUE(replies[3].starts_with("err invalid args `pin` for command `catalog_plugin_release`: ")) << replies[3];
  // Cleaning up a well-formed ticket that has no transfer succeeds with null; the same ticket with
  // one more character is refused for its form.
  EXPECT_EQ(replies[4], "ok null");
  EXPECT_EQ(replies[5], "err Invalid transfer ticket");
  // The index call comes from a window other than main and must fail; its exact wording is left
  // open.
  EXPECT_TRUE(replies[6].starts_with("err ")) << replies[6];
  EXPECT_EQ(replies[7], "err Invalid catalog image origin or path");
}

}  // namespace
}  // namespace tx::test_net
