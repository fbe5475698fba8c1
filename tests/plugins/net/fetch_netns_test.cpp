// The plugin fetch against scripted servers on "public" addresses of the
// test's private network, reached by host names of the scripted lookup.
#include "plugins/net/netns_fixture.h"
#include "test_support/wait_deadline.h"

namespace tx::test_net {
namespace {

// Runs the plugin fetch against a plain HTTP server on the public IPv4 address and an HTTPS server
// on the public IPv6 one. The constructor gives each server a host name and adds names whose
// answers contain a loopback or private address; any other name under .test is unknown to the
// lookup. Tests set routes, fetch an address and compare the reply text, or its parsed JSON, with
// what the servers recorded. A refused address must show up both as an error and as a request that
// never arrived.
class FetchTest : public NetnsTest {
 protected:
  FetchTest() : web_(nullptr, kPublicV4, 80), secure_(&test_certificates(), kPublicV6, 443) {
    lookup_->answer("fetch.test", {kPublicV4});
    lookup_->answer("v6.test", {kPublicV6});
    lookup_->answer("loop.test", {"127.0.0.1"});
    lookup_->answer("private.test", {"10.0.0.1"});
    lookup_->answer("mixed.test", {kPublicV4, "192.168.1.1"});
  }

  std::string fetch(const std::string& url, json::Value accept = nullptr) {
    return run("plugin_network_fetch", json::Value{{"request", {{"url", url}, {"accept", accept}}}});
  }
  json::Value reply_of(const std::string& outcome) {
    EXPECT_TRUE(outcome.starts_with("ok ")) << outcome;
    // The expectation above only records a failure and goes on, so the prefix is tested again to
    // keep an error text away from the parser.
    return outcome.starts_with("ok ") ? json::Value::parse(outcome.substr(3)) : json::Value();
  }

  ScriptedHttpServer web_;
  ScriptedHttpServer secure_;
};

TEST_F(FetchTest, GetsAPublicDocument) {
  secure_.route("/doc?q=1", {.header_lines = {"Content-Type: text/html", "ETag: \"e\"", "Set-Cookie: a=1",
                                              "Cache-Control: no-cache", "Cache-Control: max-age=1"},
                             .body = "caf\xC3\xA9 \xFF"});
  // The body is seven bytes: "caf", two for é, a space and 0xFF. The é survives, while the lone
  // 0xFF becomes U+FFFD, written here as EF BF BD. The host comes back in lower case, the first of
  // the two Cache-Control lines is kept, and Set-Cookie is left out.
  EXPECT_EQ(fetch("https://V6.test/doc?q=1", "text/html"),
            R"(ok {"body":"café )" "\xEF\xBF\xBD" R"(","finalUrl":"https://v6.test/doc?q=1","status":200,)"
            R"("headers":{"cache-control":"no-cache","content-length":"7","content-type":"text/html","etag":"\"e\""}})");
  const auto sent = secure_.requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header("Accept"), "text/html");
  EXPECT_EQ(sent.header("User-Agent"), "Tarvex/0.9.60 (+https://tarvex.app)");
  EXPECT_EQ(sent.headers.size(), 3u);  // Host, User-Agent, Accept

  web_.route("/missing", {.status = 404, .body = "gone"});
  // An error status is still a successful fetch; the caller gets the status and the body.
  const auto missing = reply_of(fetch("http://fetch.test/missing"));
  EXPECT_EQ(missing.at("status"), 404);
  EXPECT_EQ(missing.at("body"), "gone");
  EXPECT_EQ(web_.requests().back().header("Accept"), "*/*");
}

TEST_F(FetchTest, NamesThatLeadInsideFail) {
  web_.route("/", {.body = "x"});
  // One private address among public ones is enough to fail the name, and the reply is the same as
  // for an unknown host.
  for (const std::string host : {"loop.test", "private.test", "mixed.test", "unknown.test"}) {
    EXPECT_EQ(fetch("http://" + host + "/"), "err Network fetch failed") << host;
  }
  // This is the very address fetch.test leads to. Written as a literal it is refused, though the
  // name is allowed.
  EXPECT_EQ(fetch("http://11.0.0.1/"), "err Network fetch destination is not allowed");
  EXPECT_EQ(fetch("http://[2600::1]/"), "err Network fetch destination is not allowed");
  EXPECT_EQ(fetch("http://u:p@fetch.test/"), "err Network fetch destination is not allowed");
  // Covers all the attempts above: none of them got as far as the server.
  EXPECT_TRUE(web_.requests().empty());
  EXPECT_TRUE(run("plugin_network_fetch", json::Value{{"request", {{"url", "http://fetch.test/"}, {"method", "POST"}}}})
                  .starts_with("err invalid args `request` for command `plugin_network_fetch`: unknown field `method`"));
}

TEST_F(FetchTest, RedirectsFollowedHereHopByHop) {
  for (int i = 0; i < 6; ++i) {
    web_.route("/r" + std::to_string(i), {.status = i == 0 ? 301 : 300 + (i % 9),
                                          .header_lines = {"Location: /r" + std::to_string(i + 1)}});
  }
  // Replaces the route from the loop. The header name is in lower case, and "../r6" seen from /r5
  // resolves to /r6, since a path cannot climb above the root.
  web_.route("/r5", {.status = 308, .header_lines = {"location: ../r6"}});
  web_.route("/r6", {.body = "end"});
  // From /r1 there are five redirects (r1 to r2, and so on up to r5 to r6), which is the most
  // allowed. Starting at /r0 makes six and fails.
  const auto five = reply_of(fetch("http://fetch.test/r1"));
  EXPECT_EQ(five.at("finalUrl"), "http://fetch.test/r6");
  EXPECT_EQ(five.at("body"), "end");
  EXPECT_EQ(fetch("http://fetch.test/r0"), "err Network fetch exceeded the redirect limit");
  for (const auto& request : web_.requests()) EXPECT_EQ(request.method, "GET");

  // Each redirect target goes through the same checks as a first address: literal addresses, names
  // leading inside and other schemes are refused. An unclosed bracket, raw non-ASCII bytes or a
  // missing Location makes the redirect itself invalid.
  const std::pair<std::string, std::string> cases[] = {
      {"Location: http://11.0.0.1/r6", "err Network fetch destination is not allowed"},
      {"Location: http://loop.test/r6", "err Network fetch failed"},
      {"Location: http://mixed.test/r6", "err Network fetch failed"},
      {"Location: ftp://fetch.test/", "err Network fetch destination is not allowed"},
      {"Location: http://[::1/", "err Network fetch redirect is invalid"},
      {"Location: /caf\xC3\xA9", "err Network fetch redirect is invalid"},
      {"X-Other: 1", "err Network fetch redirect is invalid"},
  };
  for (const auto& [line, expected] : cases) {
    web_.route("/hop", {.status = 302, .header_lines = {line}});
    EXPECT_EQ(fetch("http://fetch.test/hop"), expected) << line;
  }
  web_.route("/hop", {.status = 304});
  // A 304 counts as a redirect here, so without a Location it is an error and not an empty reply.
  EXPECT_EQ(fetch("http://fetch.test/hop"), "err Network fetch redirect is invalid");
  // Across schemes and families: http on 11.0.0.1 to https on 2600::1.
  secure_.route("/there", {.body = "secure"});
  web_.route("/hop", {.status = 307, .header_lines = {"Location: https://v6.test/there"}});
  EXPECT_EQ(reply_of(fetch("http://fetch.test/hop")).at("finalUrl"), "https://v6.test/there");
}

TEST_F(FetchTest, BodyLimitWhateverTheDeclaredLength) {
  const std::string limit(1'572'864, 'a');
  using Framing = ScriptedRoute::Framing;
  // The body is exactly at the limit and goes through whole; the other routes carry one byte more.
  web_.route("/exact", {.body = limit, .framing = Framing::Chunked, .piece = 200'000});
  web_.route("/over", {.body = limit + "b", .framing = Framing::Unstated, .piece = 200'000});
  web_.route("/over-declared-small", {.body = limit + "b", .declared_length = 10});
  web_.route("/over-chunked", {.body = limit + "b", .framing = Framing::Chunked, .piece = 300'000});
  EXPECT_EQ(reply_of(fetch("http://fetch.test/exact")).at("body").get<std::string>().size(), limit.size());
  EXPECT_EQ(fetch("http://fetch.test/over"), "err Network fetch response is too large");
  EXPECT_EQ(fetch("http://fetch.test/over-chunked"), "err Network fetch response is too large");
  // The declared length ends the body first here; the client reads no more.
  EXPECT_EQ(reply_of(fetch("http://fetch.test/over-declared-small")).at("body"), "aaaaaaaaaa");
}

TEST_F(FetchTest, OneDeadlineForTheWholeCall) {
  // Every piece comes quickly; together they take longer than the deadline.
  web_.route("/trickle", {.body = std::string(40, 't'), .framing = ScriptedRoute::Framing::Chunked,
                          .piece = 1, .pause = std::chrono::milliseconds(100)});
  EXPECT_EQ(fetch("http://fetch.test/trickle"), "err Network fetch timed out");
  web_.route("/cut", {.body = "abcdef", .close_after = 2});
  // Two of six bytes arrived; a body cut short is an error, not a shorter reply.
  EXPECT_EQ(fetch("http://fetch.test/cut"), "err Network fetch failed");
}

}  // namespace
}  // namespace tx::test_net
