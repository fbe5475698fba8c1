/*
 * Checks how a request path turns into served content: a key found through a fallback order, the
 * decoded bytes, a content type and, for HTML, a security policy completed with hashes. serve()
 * runs most requests against the fixture table with one fixed configuration. The tests for an
 * absent policy and for a table without a start page call serve_app_content themselves. Policy
 * completion and the content type lookup are also tested alone, each with a table of cases.
 */
#include "appcontext/app_content.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appcontext/content_policy.h"
#include "appcontext/content_types.h"
#include "appcontext/fixture_assets.h"

namespace tx::appcontext {
namespace {

using testing::fixture_assets;
using testing::fixture_file;

// Has no script-src, and its style-src allows 'unsafe-inline', so one policy shows both outcomes
// of completion: a directive that is derived and one that is left alone.
constexpr std::string_view kPolicy =
    "default-src 'self'; connect-src 'self' https://tarvex.app; style-src 'self' 'unsafe-inline'";

// Sets nothing but the policy; nullopt stands for a configuration without one.
ApplicationConfig config_with_policy(std::optional<std::string> policy) {
  ApplicationConfig config;
  config.content_security_policy = std::move(policy);
  return config;
}

std::optional<ServedContent> serve(std::string_view path) {
  // Built on the first call and shared by the later ones, as the policy is the same for all of
  // them.
  static const ApplicationConfig config = config_with_policy(std::string(kPolicy));
  return serve_app_content(fixture_assets(), config, path);
}

TEST(ServeAppContent, ResolvesPathsThroughTheFallbackOrder) {
  struct Case {
    std::string_view request;
    std::string_view served_key;
  };
  // Each row pairs a request with the key finally served. "/docs/" loses one slash; neither
  // "/docs" nor "/docs.html" is a key, so "/docs/index.html" is served. "/about//" becomes
  // "/about/", for which no candidate exists, and ends at the start page. Unknown paths get the
  // start page too, so a missing script yields HTML and not an absent result.
  constexpr Case kCases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"//", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/about.html", "/about.html"},
      {"/about", "/about.html"},               // path + ".html"
      {"/about/", "/about.html"},              // one trailing "/" dropped first
      {"/docs", "/docs/index.html"},           // path + "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/docs/index", "/docs/index.html"},
      {"/assets/app-A1b2C3d4.js", "/assets/app-A1b2C3d4.js"},
      {"/assets/app-A1b2C3d4.js/", "/assets/app-A1b2C3d4.js"},
      {"/Space%20name.txt", "/Space name.txt"},  // percent-decoded
      {"/%61bout", "/about.html"},
      {"/settings/panels/left", "/index.html"},  // a route of the interface
      {"/Index.html", "/index.html"},           // not a key: the start page by fallback
      {"/assets/missing.js", "/index.html"},
      {"/about//", "/index.html"},              // only one "/" is dropped
      {"/100%", "/index.html"},                 // a stray "%" stays as it is
      {"/../index.html", "/index.html"},
  };
  for (const Case& c : kCases) {
    const auto served = serve(c.request);
    // Has to be an ASSERT, since the next line reads through the optional.
    ASSERT_TRUE(served.has_value()) << c.request;
    // The key tells which candidate won, in the table's own spelling and not the request's.
    EXPECT_EQ(served->key, c.served_key) << c.request;
  }
}

TEST(ServeAppContent, ServesDecodedBytesWithTheirContentType) {
  const auto script = serve("/assets/app-A1b2C3d4.js");
  ASSERT_TRUE(script.has_value());
  // The expected bytes are read from the fixture folder, so this also shows that the stored
  // compression was undone.
  EXPECT_EQ(script->bytes, fixture_file("assets/app-A1b2C3d4.js"));
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(script->content_security_policy.has_value());

  const auto page = serve("/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->bytes, fixture_file("index.html"));
  EXPECT_EQ(page->content_type, "text/html");
}

TEST(ServeAppContent, CompletesThePolicyOfHtmlPagesOnly) {
  const auto page = serve("/");
  ASSERT_TRUE(page.has_value());
  // Four hashes are expected below. The first three come from script files, with one value twice
  // because two files have the same content; the last belongs to an inline block of the start
  // page.
  ASSERT_TRUE(page->content_security_policy.has_value());
  const std::string& policy = *page->content_security_policy;
  // script-src did not exist: it starts from default-src's 'self' so the
  // page's own module files still load, then takes every script hash.
  EXPECT_THAT(policy, ::testing::EndsWith(
                          "; script-src 'self' "
                          "'sha256-N2xkXjj31sejODtIhfizAnJByz+cyPFWlXSvNH+G+ww=' "
                          "'sha256-GuHRa8Z3NcE0rZVBDEW5ex6eoabvPxNH9V7SGL0IZRg=' "
                          "'sha256-GuHRa8Z3NcE0rZVBDEW5ex6eoabvPxNH9V7SGL0IZRg=' "
                          "'sha256-1ob5HGXzMHoDXK+BzNdthxcgBx3Aa1QNg8STTXygqZI='"));
  // style-src allows 'unsafe-inline'; a hash there would switch that off.
  EXPECT_THAT(policy, ::testing::HasSubstr("; style-src 'self' 'unsafe-inline'; "));
  // The configured text stays unchanged at the front, and the derived directive is appended behind
  // it.
  EXPECT_THAT(policy, ::testing::StartsWith(std::string(kPolicy)));

  const auto about = serve("/about");
  ASSERT_TRUE(about.has_value());
  // The inline block belongs to the start page alone, so its hash must not appear for another
  // page, while the hashes of the script files still do.
  EXPECT_THAT(*about->content_security_policy, ::testing::Not(::testing::HasSubstr("1ob5HGXz")));
  EXPECT_THAT(*about->content_security_policy, ::testing::HasSubstr("N2xkXjj3"));

  for (const std::string_view path : {"/assets/app-Ab12Cd34.css", "/licenses/library.txt"}) {
    EXPECT_FALSE(serve(path)->content_security_policy.has_value()) << path;
  }
}

TEST(ServeAppContent, NoPolicyConfiguredMeansNoneIsSent) {
  // The start page has hashes of its own, yet without a configured policy none is made up to carry
  // them.
  const auto page = serve_app_content(fixture_assets(), config_with_policy(std::nullopt), "/");
  ASSERT_TRUE(page.has_value());
  EXPECT_FALSE(page->content_security_policy.has_value());
}

TEST(ServeAppContent, WithoutAStartPageEveryUnknownPathIsNotFound) {
  // An empty table lacks even "/index.html", the last fallback, so the result is absent and not an
  // empty page.
  const EmbeddedAssetTable empty;
  for (const std::string_view path : {"", "/", "/index.html", "/anything"}) {
    EXPECT_FALSE(serve_app_content(empty, config_with_policy(std::nullopt), path).has_value());
  }
}

TEST(CompleteContentPolicy, AddsHashesByKindToTheirDirective) {
  // The kinds are interleaved: s1 and s2 must reach script-src in list order, although t1, which
  // goes to style-src, stands between them.
  const CspHashEntry hashes[] = {
      {CspHashKind::Script, "'sha256-s1'"},
      {CspHashKind::Style, "'sha256-t1'"},
      {CspHashKind::Script, "'sha256-s2'"},
  };
  struct Case {
    std::string_view policy;
    std::string_view completed;
  };
  constexpr Case kCases[] = {
      {"default-src 'self'; script-src 'self'; style-src 'self'",
       "default-src 'self'; script-src 'self' 'sha256-s1' 'sha256-s2'; style-src 'self' 'sha256-t1'"},
      // Missing directives start from default-src.
      {"default-src 'self' https://a.example",
       "default-src 'self' https://a.example; script-src 'self' https://a.example 'sha256-s1' "
       "'sha256-s2'; style-src 'self' https://a.example 'sha256-t1'"},
      // 'unsafe-inline' (in any letter case) already allows the blocks.
      {"default-src 'self'; script-src 'self' 'UNSAFE-INLINE'; style-src 'unsafe-inline'",
       "default-src 'self'; script-src 'self' 'UNSAFE-INLINE'; style-src 'unsafe-inline'"},
      // Without default-src nothing restricts scripts; nothing is added.
      {"img-src 'self'", "img-src 'self'"},
      // Directive names match without case; spacing is normalised.
      {"Default-Src 'self';  Script-Src  'self' ;", "Default-Src 'self'; Script-Src 'self' "
                                                    "'sha256-s1' 'sha256-s2'; style-src 'self' "
                                                    "'sha256-t1'"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(complete_content_policy(c.policy, hashes), c.completed) << c.policy;
  }
  // Without hashes the text comes back exactly as given, with its odd spacing and the bare "x";
  // the normalising of the last row above does not take place.
  EXPECT_EQ(complete_content_policy("default-src 'none' ;x", {}), "default-src 'none' ;x");
}

TEST(ContentTypeFor, MapsExtensionsWithoutCase) {
  struct Case {
    std::string_view key;
    std::string_view type;
  };
  // The dot in "/dir.d/file" belongs to a folder and must not count as an extension. That key, a
  // name without a dot and an unknown extension all get the generic binary type.
  constexpr Case kCases[] = {
      {"/index.html", "text/html"},         {"/a/b.js", "text/javascript"},
      {"/a/b.mjs", "text/javascript"},      {"/a.css", "text/css"},
      {"/a.json", "application/json"},      {"/icon.png", "image/png"},
      {"/a.WEBP", "image/webp"},            {"/a.svg", "image/svg+xml"},
      {"/favicon.ico", "image/x-icon"},     {"/a.mp3", "audio/mpeg"},
      {"/a.wasm", "application/wasm"},      {"/l.txt", "text/plain"},
      {"/f.woff2", "font/woff2"},           {"/noext", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"}, {"/a.unknown", "application/octet-stream"},
  };
  for (const Case& c : kCases) EXPECT_EQ(content_type_for(c.key), c.type) << c.key;
}

}  // namespace
}  // namespace tx::appcontext
