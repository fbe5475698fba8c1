#include "url/web_url.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support/subprocess.h"

namespace tx::url {
namespace {

std::string href_or_error(std::string_view input, std::string_view base_text = {}) {
  std::optional<WebUrl> base;
  if (!base_text.empty()) {
    auto parsed = parse_url(base_text);
    if (!parsed) return "base: " + parsed.error().text();
    base = std::move(*parsed);
  }
  auto url = parse_url(input, base ? &*base : nullptr);
  return url ? url->href() : "error: " + url.error().text();
}

struct Case {
  std::string_view input;
  std::string_view base;
  std::string_view expected;  // the href, or "error: " and the description
};

// Hosts are normalised before any rule looks at them: a loopback address
// written another way must come out as the loopback address.
TEST(WebUrl, HostsAreNormalisedAndBadOnesNamed) {
  const Case cases[] = {
      {"http://127.1/", "", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1/", "", "http://127.0.0.1/"},
      {"http://%31%32%37.0.0.1/", "", "http://127.0.0.1/"},
      {"http://2130706433/", "", "http://127.0.0.1/"},
      {"http://0177.0.0.1./", "", "http://127.0.0.1/"},
      {"http://1.2.3.4.5/", "", "error: invalid IPv4 address"},
      {"http://256.0.0.1/", "", "error: invalid IPv4 address"},
      {"http://1.2.3.09/", "", "error: invalid IPv4 address"},
      {"http://[0:0::1]/", "", "http://[::1]/"},
      {"http://[::ffff:8.8.8.8]/", "", "http://[::ffff:808:808]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "", "http://[1:0:0:2::3]/"},
      {"http://[::1/", "", "error: invalid IPv6 address"},
      {"http://[::1::2]/", "", "error: invalid IPv6 address"},
      {"http:///", "", "error: empty host"},
      {"https://:443/", "", "error: empty host"},
      {"http://h:99999/", "", "error: invalid port number"},
      {"http://h:8a/", "", "error: invalid port number"},
      {"http://a b/", "", "error: invalid domain character"},
      {"http://a%20b/", "", "error: invalid domain character"},
      {"http://a<b/", "", "error: invalid domain character"},
      {"http://\xEF\xBF\xBD/", "", "error: invalid international domain name"},
      {"http://%FF/", "", "error: invalid international domain name"},
      {"http://B\xC3\xBC" "cher.Example/", "", "http://xn--bcher-kva.example/"},
      {"http://LOCALHOST:3000/x", "", "http://localhost:3000/x"},
      {"x", "", "error: relative URL without a base"},
      {"x", "mailto:a@b", "error: relative URL with a cannot-be-a-base base"},
      {"http://u@/", "", "error: empty host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(href_or_error(c.input, c.base), c.expected) << c.input;
  }
}

TEST(WebUrl, PartsOfAParsedUrl) {
  auto url = parse_url("HTTPS://user:pa%20ss@Example.COM:443/a/./b/../c?q=1#f");
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "user");
  EXPECT_EQ(url->password, "pa%20ss");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->host_kind, HostKind::Domain);
  EXPECT_EQ(url->port, std::nullopt);
  EXPECT_EQ(url->effective_port(), 443);
  EXPECT_EQ(url->pathname(), "/a/c");
  EXPECT_EQ(url->origin(), "https://example.com");
  EXPECT_EQ(url->href(), "https://user:pa%20ss@example.com/a/c?q=1#f");

  EXPECT_EQ(parse_url("http://1.2.3.4/")->host_kind, HostKind::Ipv4);
  EXPECT_EQ(parse_url("http://[::1]/")->host_kind, HostKind::Ipv6);
  EXPECT_EQ(parse_url("http://h:8080/")->origin(), "http://h:8080");
  EXPECT_EQ(parse_url("data:text/plain,x")->host_kind, HostKind::None);
  EXPECT_EQ(parse_url("foo://h%20x/")->host_kind, HostKind::Opaque);
  EXPECT_EQ(parse_url("foo:///p")->host_kind, HostKind::Empty);
}

// The same inputs through the browser engine's URL class of the nodejs
// package: every serialisation and every refusal must agree.
TEST(WebUrl, AgreesWithNodeOnEveryInput) {
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"http://127.1", ""}, {"http://0x7f.0.0.1", ""}, {"http://%31%32%37.0.0.1/", ""},
      {"http://1.2.3.4.5", ""}, {"http://256.0.0.1", ""}, {"http://0x100000000/", ""},
      {"http://4294967295/", ""}, {"http://[0:0::1]", ""}, {"http://[::1", ""},
      {"http://[::127.0.0.1]/", ""}, {"http://[1::]/", ""}, {"http://[0:1:0:0:1:0:0:0]/", ""},
      {"http:///", ""}, {"http://h:99999", ""}, {"http://h:65535", ""}, {"http://h:080/", ""},
      {"http://a b/", ""}, {"http://\xEF\xBF\xBD/", ""}, {"http://b\xC3\xBC" "cher.example/", ""},
      {"http://xn--bcher-kva.example/", ""}, {"http://ex\xE3\x80\x82" "com/", ""},
      {"http://u:p@h/", ""}, {"http://u@h/", ""}, {"http://:p@h/", ""}, {"http://a@b@c/", ""},
      {"https://h:443/", ""}, {"http://h:80/", ""}, {"ws://h:80/", ""}, {"ftp://h:21/", ""},
      {"../x", "http://h/a/b/c"}, {"//h2/p", "https://h/a"}, {"?q", "http://h/p?o#f"},
      {"#f2", "http://h/p?o#f"}, {"/next", "http://h/a/b"}, {"", "http://h/a?b#c"},
      {"\\\\h\\p\\q", "http://x/"}, {"http:h/p", "http://h/"}, {"  http://h/ x\t\n ", ""},
      {"http://h/a b<c>\"d`{e}|f^", ""}, {"http://h/?a b'c\"<>", ""}, {"foo://h/?a b'c", ""},
      {"http://h/#a b`<>\"", ""}, {"http://h/%2e/%2E%2e/x", ""}, {"http://h/a/..", ""},
      {"http://h/\xC3\xA9", ""}, {"mailto:a b@c", ""}, {"data:text/plain,hi there", ""},
      {"foo://h:1/p", ""}, {"foo:/a/../b", ""}, {"foo://[::1]:99/", ""}, {"foo://a b/", ""},
      {"file:///tmp/x", ""}, {"file://localhost/x", ""}, {"file:c:/x", ""}, {"x", ""},
      {"http://EXAMPLE.com./", ""}, {"http://a..b/", ""}, {"http://1.2.3.4./", ""},
      {"http://0x/", ""}, {"http://09/", ""}, {"http://h/p?#", ""}, {"non-spec:/.//p", ""},
      {"HTTP://H/", ""}, {"h\xC3\xB6st://x/", ""},
  };
  nlohmann::json request = nlohmann::json::array();
  for (const auto& [input, base] : inputs) request.push_back({input, base});
  const std::string script =
      "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>{"
      "const out=JSON.parse(s).map(([i,b])=>{try{return new URL(i,b||undefined).href}"
      "catch(e){return null}});process.stdout.write(JSON.stringify(out))})";
  const auto node = test::run_process("/usr/bin/node", {"-e", script}, request.dump());
  ASSERT_EQ(node.exit_code, 0) << "nodejs must be installed (scripts/setup): " << node.err;
  const auto answers = nlohmann::json::parse(node.out);
  ASSERT_EQ(answers.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& [input, base] = inputs[i];
    const std::string ours = href_or_error(input, base);
    if (answers[i].is_null()) {
      EXPECT_TRUE(ours.starts_with("error: ")) << input << " against " << base << " gave " << ours;
    } else {
      EXPECT_EQ(ours, answers[i].get<std::string>()) << input << " against " << base;
    }
  }
}

}  // namespace
}  // namespace tx::url
