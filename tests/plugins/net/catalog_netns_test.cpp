// The catalog commands against a scripted catalog on a "public" address of
// the test's private network, reached through the catalog's built-in host
// name and verified against the per-run test CA.
#include <openssl/evp.h>

#include <filesystem>
#include <fmt/format.h>
#include <thread>

#include "plugins/catalog_client.h"
#include "plugins/net/netns_fixture.h"
#include "plugins/net/test_images.h"
#include "plugins/plugin_test_support.h"
#include "test_support/wait_deadline.h"

namespace tx::test_net {
namespace {

namespace fs = std::filesystem;
using plugins::Release;
using plugins::ReleasePin;

// Runs the catalog commands end to end and compares their reply text, in which "ok " leads a JSON
// value and "err " a message. A helper builds a plugin archive together with the release and pin
// that describe it, the fixture class puts both on the scripted server, and the tests then run
// commands for that pin under a ticket. Besides the reply, they look at the requests the server
// recorded and at the transfer folders on disk. Routes and lookup answers are replaced in the
// middle of a test, so the order of its steps matters.
constexpr std::string_view kIndexTarget = "/api/v1/plugins?product_id=tarvex";
const std::string kTicket = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
// Upper-case digits show that a ticket may use either case. The last digit differs too, so the two
// tickets stay distinct even when case is ignored.
const std::string kOtherTicket = "3F2504E0-4F89-11D3-9A0C-0305E82C3302";

std::string sha256_of(std::string_view bytes) {
  unsigned char hash[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), hash, &length, EVP_sha256(), nullptr);
  std::string out;
  // Two digits a byte keep leading zeros: 0x0a gives "0a", so 32 bytes give 64 characters. The
  // digits must be lower case, since a pin with an upper-case one is refused.
  for (unsigned char b : hash) out += fmt::format("{:02x}", b);
  return out;
}

// Target of a catalog address (path and query), for the server's routes.
std::string target_of(const std::string& address) { return address.substr(std::string("https://tarvex.app").size()); }

// The three parts describe the same plugin: the pin holds the digest of the package bytes, and the
// release repeats the pin's id, version and digest.
struct PublishedPlugin {
  std::string package;
  Release release;
  ReleasePin pin;
};

// The extra manifest text goes into the archive only, while the release keeps its fixed version
// and platform data. Passing "" therefore yields a package whose checksum is right but whose
// manifest disagrees with its release.
PublishedPlugin publish(const std::string& id, const std::string& manifest_extra =
                                                   R"("minAppVersion":"0.9.0","platforms":["windows"])") {
  PublishedPlugin out;
  out.package = plugin_test::build_zip({{"plugin.json", plugin_test::manifest_text(id, manifest_extra)},
                                        {"index.js", "export default {};\n", true}});
  // The archive has to exist first, because its digest becomes part of the pin, and the pin in
  // turn gives the download address below.
  out.pin = {id, "1.0.0", sha256_of(out.package)};
  out.release.id = id;
  out.release.version = "1.0.0";
  out.release.name = "Plugin " + id;
  out.release.author = "A";
  out.release.min_app_version = "0.9.0";
  out.release.platforms = {"windows"};
  // Size and digest come from the real bytes, so a download that fails its size or checksum test
  // does so because of the route, not the release.
  out.release.package = {plugins::build_release_url(out.pin, "download"), out.package.size(), out.pin.sha256};
  return out;
}

// Doubled braces are literal ones in a fmt pattern. The schema number is a parameter so that a
// test can send one the client does not support.
std::string envelope_of(const Release& release, int schema = 1) {
  return fmt::format(R"({{"schema_version":{},"release":{}}})", schema, plugins::serialize_catalog_release(release));
}

json::Value pin_value(const ReleasePin& pin) {
  return json::Value{{"id", pin.id}, {"version", pin.version}, {"sha256", pin.sha256}};
}

// The inherited constructor lets a derived fixture pass its own timings. The helpers work on the
// base's server, application and temporary folder, which are new for each test.
class CatalogTest : public NetnsTest {
 protected:
  using NetnsTest::NetnsTest;

  // The release document and the package of a plugin, as the catalog serves them.
  void serve(const PublishedPlugin& plugin, ScriptedRoute package_route = {}) {
    catalog_.route(target_of(plugins::build_release_url(plugin.pin, "release")), {.body = envelope_of(plugin.release)});
    // An empty body stands for the plugin's own package, so a caller can change only the framing
    // or the holding. A route meant to send something else needs a non-empty body, which is why
    // the 302 case further down carries "x".
    if (package_route.body.empty()) package_route.body = plugin.package;
    catalog_.route(target_of(plugins::build_release_url(plugin.pin, "download")), std::move(package_route));
  }
  // Waits for the reply, so it does not suit a test that must act during the transfer; such a test
  // invokes the command with a reply log instead.
  std::string download(const ReleasePin& pin, const std::string& ticket = kTicket) {
    return run("catalog_plugin_download", json::Value{{"pin", pin_value(pin)}, {"ticket", ticket}});
  }
  std::string cleanup(const std::string& ticket = kTicket) {
    return run("catalog_plugin_cleanup", json::Value{{"ticket", ticket}});
  }
  // The fixture points XDG_DATA_HOME at its temporary folder, so the transfers land there and not
  // in the user's own data.
  fs::path transfers() const { return temp_.path() / "tarvex" / "catalog-transfers"; }
  std::size_t requests_for(std::string_view target) const {
    std::size_t count = 0;
    // Adds one for each exact match of path and query; a request for the same path with another
    // query does not count.
    for (const auto& request : catalog_.requests()) count += request.target == target;
    return count;
  }
};

std::string index_body(const std::vector<Release>& releases) {
  std::string body = R"({"schema_version":1,"plugins":[)";
  for (std::size_t i = 0; i < releases.size(); ++i) {
    // The comma goes before every entry but the first, so an empty list gives "plugins":[] and
    // still parses.
    body += (i ? "," : "") + plugins::serialize_catalog_release(releases[i]);
  }
  return body + "]}";
}

TEST_F(CatalogTest, IndexListsTheAcceptedReleases) {
  auto good = publish("good").release;
  auto bad = publish("bad").release;
  // Only the download address is off the catalog's origin; the rest of the release is as valid as
  // the other one.
  bad.package.download_url = "https://elsewhere.example/x";
  // The bad release comes first, so the test also shows that dropping it does not stop the reading
  // of those after it.
  catalog_.route(std::string(kIndexTarget), {.body = index_body({bad, good})});
  const std::string outcome = run("catalog_plugin_index");
  // Comparing raw text pins the order of the keys and shows that "good" is the first release
  // listed.
  ASSERT_TRUE(outcome.starts_with(R"(ok {"hostVersion":"0.9.60","releases":[{"author":"A","id":"good",)")) << outcome;
  EXPECT_EQ(json::Value::parse(outcome.substr(3)).at("releases").size(), 1u);
  const auto sent = catalog_.requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header("User-Agent"), "Tarvex/0.9.60 (+https://tarvex.app)");
  EXPECT_EQ(sent.header("Accept"), "*/*");
  EXPECT_EQ(sent.header("Host"), "tarvex.app");

  // Another window is refused before any request.
  fixture_.shell().open_window("viewer-1");
  EXPECT_TRUE(run("catalog_plugin_index", json::Value::object(), "viewer-1").starts_with("err "));
  EXPECT_EQ(catalog_.requests().size(), 1u);
}

TEST_F(CatalogTest, IndexSizeLimitWithAndWithoutADeclaredLength) {
  std::string exact = index_body({});
  // Trailing spaces are legal JSON whitespace, so the body reaches exactly 1,572,864 bytes (1.5
  // MiB) and still parses. One more space is then the only difference between success and failure.
  exact.append(1'572'864 - exact.size(), ' ');
  using Framing = ScriptedRoute::Framing;
  // Only the declared framing tells the client the length in advance; with the other two the limit
  // has to hold while the bytes arrive.
  const std::tuple<std::string, Framing, std::string> cases[] = {
      {exact, Framing::Declared, "ok"},
      {exact, Framing::Chunked, "ok"},
      {exact + " ", Framing::Declared, "err Catalog resource exceeds size limit"},
      {exact + " ", Framing::Unstated, "err Catalog resource exceeds size limit"},
      {exact + " ", Framing::Chunked, "err Catalog resource exceeds size limit"},
  };
  for (const auto& [body, framing, expected] : cases) {
    catalog_.route(std::string(kIndexTarget), {.body = body, .framing = framing, .piece = 100'000});
    // Compares only as many characters as expected, so "ok" matches whatever JSON follows it.
    EXPECT_EQ(run("catalog_plugin_index").substr(0, expected.size()), expected) << body.size();
  }
}

TEST_F(CatalogTest, StatusesAndAddressesThatFail) {
  catalog_.route(std::string(kIndexTarget), {.status = 301, .header_lines = {"Location: /moved"}});
  EXPECT_EQ(run("catalog_plugin_index"), "err Catalog resource unavailable (301)");
  EXPECT_EQ(catalog_.requests().size(), 1u);  // the target was not asked for
  // A success status without content counts as unavailable too, just like the redirect above.
  catalog_.route(std::string(kIndexTarget), {.status = 204});
  EXPECT_EQ(run("catalog_plugin_index"), "err Catalog resource unavailable (204)");

  // Restores a good answer first, so that the failures below can come only from the addresses.
  catalog_.route(std::string(kIndexTarget), {.body = index_body({})});
  // A name leading to this machine or the local network fails even where a
  // server listens, and one private address spoils a public one.
  for (const std::vector<std::string>& answer : {std::vector<std::string>{"127.0.0.1"}, {"10.0.0.1"},
                                                 {kPublicV4, "10.0.0.1"}, {"::1"}, {}}) {
    lookup_->answer("tarvex.app", answer);
    EXPECT_EQ(run("catalog_plugin_index"), "err Catalog connection failed") << answer.size();
  }
  // The same catalog on a public IPv6 address.
  ScriptedHttpServer v6(&test_certificates(), kPublicV6, 443);
  // The last lookup answer was an empty list, so this server becomes reachable only once the name
  // is given its address on the next line.
  v6.route(std::string(kIndexTarget), {.body = index_body({})});
  lookup_->answer("tarvex.app", {kPublicV6});
  EXPECT_EQ(run("catalog_plugin_index"), R"(ok {"hostVersion":"0.9.60","releases":[]})");
}

TEST_F(CatalogTest, SlowCatalogTimesOut) {
  // The server sends five bytes of the body and then stalls, so the time limit has to cover the
  // body as well as the connection. The fixture's shortened timings keep the wait to seconds.
  catalog_.route(std::string(kIndexTarget), {.body = index_body({}), .hold_after = 5});
  EXPECT_EQ(run("catalog_plugin_index"), "err Catalog lookup timed out");
}

TEST_F(CatalogTest, ReleaseByItsPin) {
  const auto plugin = publish("demo");
  serve(plugin);
  const std::string outcome = run("catalog_plugin_release", json::Value{{"pin", pin_value(plugin.pin)}});
  // The reply is the release alone, without the envelope and its schema number.
  EXPECT_EQ(outcome, "ok " + plugins::serialize_catalog_release(plugin.release));
  // A pin may also come as an array in the order id, version, sha256, and must give the same
  // reply.
  const json::Value as_array{{"pin", {plugin.pin.id, plugin.pin.version, plugin.pin.sha256}}};
  EXPECT_EQ(run("catalog_plugin_release", as_array), outcome);

  // The three bad pins that follow must leave this count unchanged: each is refused before the
  // catalog is asked.
  const std::size_t asked = catalog_.requests().size();
  json::Value extra_key = pin_value(plugin.pin);
  extra_key["name"] = "x";
  EXPECT_TRUE(run("catalog_plugin_release", json::Value{{"pin", extra_key}})
                  .starts_with("err invalid args `pin` for command `catalog_plugin_release`: unknown field `name`"));
  ReleasePin short_version = plugin.pin;
  short_version.version = "1.0";
  EXPECT_EQ(run("catalog_plugin_release", json::Value{{"pin", pin_value(short_version)}}),
            "err Invalid release version");
  ReleasePin upper = plugin.pin;
  // The digest keeps its 64 characters, so the case of one digit is all that is wrong with it.
  upper.sha256[0] = 'A';
  EXPECT_EQ(run("catalog_plugin_release", json::Value{{"pin", pin_value(upper)}}),
            "err Invalid catalog release identity");
  EXPECT_EQ(catalog_.requests().size(), asked);

  Release other = plugin.release;
  other.version = "1.0.1";
  // The document is well formed and sits at the pin's own address, but names version 1.0.1 where
  // the pin says 1.0.0. The client must compare the contents, not rely on the address.
  catalog_.route(target_of(plugins::build_release_url(plugin.pin, "release")), {.body = envelope_of(other)});
  EXPECT_EQ(run("catalog_plugin_release", json::Value{{"pin", pin_value(plugin.pin)}}),
            "err Catalog release metadata does not match requested identity");
  catalog_.route(target_of(plugins::build_release_url(plugin.pin, "release")), {.body = envelope_of(plugin.release, 2)});
  EXPECT_EQ(run("catalog_plugin_release", json::Value{{"pin", pin_value(plugin.pin)}}),
            "err Unsupported catalog release schema");
}

TEST_F(CatalogTest, DownloadProvesInspectsAndHoldsOneTransfer) {
  const auto plugin = publish("demo");
  serve(plugin);
  const std::string outcome = download(plugin.pin);
  ASSERT_TRUE(outcome.starts_with("ok ")) << outcome;
  const auto reply = json::Value::parse(outcome.substr(3));
  const fs::path folder = transfers() / kTicket;
  EXPECT_EQ(reply.at("path"), (folder / "package.txx").string());
  EXPECT_EQ(reply.at("inspection").at("fingerprint"), plugin.pin.sha256);
  EXPECT_EQ(reply.at("inspection").at("manifest").at("id"), "demo");
  // Comparing the whole tree shows that the package is the folder's only entry and holds the exact
  // bytes served.
  EXPECT_EQ(plugin_test::tree_of(folder), (std::vector<std::pair<std::string, std::string>>{{"package.txx", plugin.package}}));
  // The mask drops bits outside the nine permission bits; what remains must be 0700, with no
  // access for group or others.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // The interface stages the file like any package.
  const std::string staged = run("stage_plugin_install", json::Value{{"path", reply.at("path")},
                                                                     {"expectedFingerprint", plugin.pin.sha256}});
  EXPECT_TRUE(staged.starts_with("ok ")) << staged;

  // Staging does not end the transfer. The slot stays taken until its ticket is cleaned up, so a
  // second ticket has to wait for that.
  EXPECT_EQ(download(plugin.pin, kOtherTicket), "err Another catalog installation is already open");
  EXPECT_EQ(cleanup(), "ok null");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(download(plugin.pin, kOtherTicket).starts_with("ok "));
  EXPECT_EQ(cleanup(kOtherTicket), "ok null");
}

TEST_F(CatalogTest, DownloadFailuresLeaveNoTransfer) {
  const auto plugin = publish("demo");
  using Framing = ScriptedRoute::Framing;
  const std::string longer = plugin.package + "x";
  const std::string shorter = plugin.package.substr(0, plugin.package.size() - 1);
  // In order: one byte too many with no length given; one byte short, which only the checksum can
  // reveal; a declared length one too large with no body sent, so the head alone must decide; a
  // redirect; and a connection closed after ten bytes.
  const std::tuple<ScriptedRoute, std::string> cases[] = {
      {{.body = longer, .framing = Framing::Unstated, .piece = 100}, "Catalog package exceeds declared size"},
      {{.body = shorter, .framing = Framing::Chunked}, "Catalog package checksum mismatch"},
      {{.body = plugin.package, .declared_length = plugin.package.size() + 1, .hold_after = 0},
       "Catalog package is unavailable or changed"},
      {{.status = 302, .header_lines = {"Location: /elsewhere"}, .body = "x"}, "Catalog package is unavailable or changed"},
      {{.body = plugin.package, .close_after = 10}, "Catalog download interrupted"},
  };
  for (const auto& [route, expected] : cases) {
    serve(plugin, route);
    EXPECT_EQ(download(plugin.pin), "err " + expected);
    // Also a condition for the next round, which uses the same ticket: a folder left behind would
    // make that download fail for another reason, as the last case of this test shows.
    EXPECT_FALSE(fs::exists(transfers() / kTicket)) << expected;
  }
  EXPECT_EQ(requests_for("/elsewhere"), 0u);

  // A package without the release's compatibility data fails the cross-check.
  const auto bare = publish("bare", "");
  serve(bare);
  // The checksum holds, because the pin was made from these bytes. Only the manifest, which lacks
  // the minimum version and the platforms, differs from the release.
  EXPECT_EQ(download(bare.pin), "err Plugin archive does not match its verified release");
  EXPECT_FALSE(fs::exists(transfers() / kTicket));

  fs::create_directories(transfers() / kTicket);
  serve(plugin);
  EXPECT_EQ(download(plugin.pin), "err Catalog cache unavailable");
  EXPECT_TRUE(fs::exists(transfers() / kTicket));  // an earlier run's folder is not ours
}

TEST_F(CatalogTest, TicketsAndTheDownloadSlot) {
  const auto plugin = publish("demo");
  serve(plugin, {.body = plugin.package, .hold_after = 10});
  test::ReplyLog log;
  // Returns without waiting for the outcome, which goes to the log, so the test can act while the
  // server holds the transfer after ten bytes.
  app::invoke_command(fixture_.app(), fixture_.call("catalog_plugin_download",
                                                    json::Value{{"pin", pin_value(plugin.pin)}, {"ticket", kTicket}}, log));
  ASSERT_TRUE(catalog_.wait_until_holding()) << "the package transfer to begin";
  // The ticket is malformed, yet the reply speaks of the active download: the slot is checked
  // before the ticket.
  EXPECT_EQ(download(plugin.pin, "not a ticket"), "err Another catalog download is active");
  // The server has sent the head and some bytes; the client opens the file when it reads the head.
  const auto until = std::chrono::steady_clock::now() + test::wait_deadline();
  while (!fs::exists(transfers() / kTicket / "package.txx") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(transfers() / kTicket / "package.txx")) << "waited for the package file";
  // A release during the transfer cancels it and removes its folder.
  EXPECT_EQ(cleanup(), "ok null");
  const auto outcomes = log.wait_for(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(test::describe(outcomes[0]), "err Catalog installation cancelled");
  EXPECT_FALSE(fs::exists(transfers() / kTicket));

  serve(plugin);
  // A ticket needs 36 characters. The first two are one short and one long; the third has the
  // right length but ends in a letter that is no hex digit.
  for (const std::string& bad : {std::string(35, 'a'), std::string(37, 'a'), std::string(35, 'a') + "g"}) {
    EXPECT_EQ(download(plugin.pin, bad), "err Invalid transfer ticket");
    EXPECT_EQ(cleanup(bad), "err Invalid transfer ticket");
  }
  // A ticket released before it was used refuses its first download only.
  const std::string unused(36, '-');
  EXPECT_EQ(cleanup(unused), "ok null");
  EXPECT_EQ(download(plugin.pin, unused), "err Catalog installation cancelled");
  EXPECT_TRUE(download(plugin.pin, unused).starts_with("ok "));
  EXPECT_EQ(cleanup(unused), "ok null");
}

class CatalogExpiryTest : public CatalogTest {
 protected:
  // The network state takes its timings when the base is constructed, so they must be complete by
  // then; the lambda changes the one value inside the initializer. Expiry drops from 60 seconds to
  // 300 ms.
  CatalogExpiryTest() : CatalogTest([] {
    auto timings = short_timings();
    timings.transfer_expiry = std::chrono::milliseconds(300);
    return timings;
  }()) {}
};

TEST_F(CatalogExpiryTest, AnUnreleasedTransferExpires) {
  const auto plugin = publish("demo");
  serve(plugin);
  ASSERT_TRUE(download(plugin.pin).starts_with("ok "));
  const auto until = std::chrono::steady_clock::now() + test::wait_deadline();
  // Polls until the folder is gone or the deadline passes; the assertion after the loop tells the
  // two apart.
  while (fs::exists(transfers() / kTicket) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(fs::exists(transfers() / kTicket)) << "waited for the transfer to expire";
  // Expiry must free the slot as well as the folder, or this second ticket would be refused.
  EXPECT_TRUE(download(plugin.pin, kOtherTicket).starts_with("ok "));
}

TEST_F(CatalogTest, ImagesAreProvenAndReencoded) {
  const std::string png = grey_png(400, 300);
  // An image address ends in the digest of the image's bytes, which is what the client checks the
  // body against.
  const std::string target = "/api/v1/plugins/demo/images/" + sha256_of(png);
  catalog_.route(target, {.body = png});
  const std::string outcome = run("catalog_plugin_image", json::Value{{"url", "https://tarvex.app" + target}});
  ASSERT_TRUE(outcome.starts_with("ok \"data:image/png;base64,")) << outcome.substr(0, 100);
  // The prefix checked above has 26 characters, and the closing quote is one more, hence 27 off
  // the length.
  const std::string encoded = outcome.substr(26, outcome.size() - 27);
  // The 400 by 300 image comes back four times as large in each direction, so the reply cannot be
  // the served bytes passed through.
  EXPECT_EQ(png_size(decode_base64(encoded)), std::pair(1600u, 1200u));

  const std::string wrong = "/api/v1/plugins/demo/images/" + sha256_of("other");
  catalog_.route(wrong, {.body = png});
  EXPECT_EQ(run("catalog_plugin_image", json::Value{{"url", "https://tarvex.app" + wrong}}),
            "err Catalog image checksum mismatch");
  EXPECT_EQ(run("catalog_plugin_image", json::Value{{"url", "https://tarvex.app" + target + "?x"}}),
            "err Invalid catalog image origin or path");
}

TEST_F(CatalogTest, TwoImagesAtATime) {
  const std::string png = grey_png(4, 3);
  const std::string slow = "/api/v1/plugins/demo/images/" + sha256_of(png);
  catalog_.route(slow, {.body = png, .hold_after = 1});
  test::ReplyLog log;
  for (int i = 0; i < 2; ++i) {
    app::invoke_command(fixture_.app(), fixture_.call("catalog_plugin_image", json::Value{{"url", "https://tarvex.app" + slow}}, log));
  }
  const auto until = std::chrono::steady_clock::now() + test::wait_deadline();
  // Both requests must have reached the server before the third is tried; otherwise a slot might
  // still be free and the limit would not show.
  while (requests_for(slow) < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(requests_for(slow), 2u) << "waited for both image requests to reach the catalog";
  EXPECT_EQ(run("catalog_plugin_image", json::Value{{"url", "https://tarvex.app" + slow}}),
            "err Catalog image limit reached");
  const auto outcomes = log.wait_for(2);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(test::describe(outcomes[0]), "err Catalog image timed out");
  // The two timed-out images must have given back their slots for this one to succeed.
  catalog_.route(slow, {.body = png});
  EXPECT_TRUE(run("catalog_plugin_image", json::Value{{"url", "https://tarvex.app" + slow}}).starts_with("ok "));
}

}  // namespace
}  // namespace tx::test_net
