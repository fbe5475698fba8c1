// Address rules, catalog records and checks, transfers and image processing:
// everything of the catalog and the plugin fetch that needs no server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "plugins/catalog_client.h"
#include "plugins/catalog_download.h"
#include "plugins/catalog_image.h"
#include "plugins/plugin_requests.h"
#include "plugins/public_address.h"
#include "test_support/temp_dir.h"
#include "plugins/net/test_images.h"

namespace tx::plugins {
namespace {

using test_net::grey_png;
using test_net::png_head;

// Reduces a result to "ok" or its error text, so tables can hold one expected string whatever type
// the call returns. The value of a success is not looked at.
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().text(); }

TEST(PublicAddress, RangeEdges) {
  const std::pair<const char*, bool> cases[] = {
      {"0.0.0.0", false},         {"0.255.255.255", false},   {"1.0.0.0", true},
      {"9.255.255.255", true},    {"10.0.0.0", false},        {"10.255.255.255", false},
      {"11.0.0.0", true},         {"100.63.255.255", true},   {"100.64.0.0", false},
      {"100.127.255.255", false}, {"100.128.0.0", true},      {"126.255.255.255", true},
      {"127.0.0.0", false},       {"127.255.255.255", false}, {"128.0.0.0", true},
      {"169.253.255.255", true},  {"169.254.0.0", false},     {"169.254.255.255", false},
      {"169.255.0.0", true},      {"172.15.255.255", true},   {"172.16.0.0", false},
      {"172.31.255.255", false},  {"172.32.0.0", true},       {"191.255.255.255", true},
      {"192.0.0.0", false},       {"192.0.0.9", false},       {"192.0.0.255", false},
      {"192.0.1.1", true},        {"192.0.2.0", false},       {"192.0.2.255", false},
      {"192.0.3.0", true},        {"192.88.98.255", true},    {"192.88.99.0", false},
      {"192.88.99.255", false},   {"192.88.100.0", true},     {"192.167.255.255", true},
      {"192.168.0.0", false},     {"192.168.255.255", false}, {"192.169.0.0", true},
      {"198.17.255.255", true},   {"198.18.0.0", false},      {"198.19.255.255", false},
      {"198.20.0.0", true},       {"198.51.99.255", true},    {"198.51.100.0", false},
      {"198.51.100.255", false},  {"198.51.101.0", true},     {"203.0.112.255", true},
      {"203.0.113.0", false},     {"203.0.113.255", false},   {"203.0.114.0", true},
      {"223.255.255.255", true},  {"224.0.0.0", false},       {"239.255.255.255", false},
      {"240.0.0.0", false},       {"255.255.255.255", false}, {"8.8.8.8", true},
      {"::", false},              {"::1", false},             {"::ffff:8.8.8.8", false},
      {"fe80::1", false},         {"fc00::1", false},         {"ff02::1", false},
      {"1fff:ffff::", false},     {"2000::", true},           {"2001::", false},
      {"2001:ff::", false},       {"2001:100::", true},       {"2001:db7:ffff::", true},
      {"2001:db8::1", false},     {"2001:db9::", true},       {"2002::", false},
      {"2002:ffff::1", false},    {"2003::", true},           {"2600::1", true},
      {"3fff:ffff::", true},      {"4000::", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_public_address(boost::asio::ip::make_address(text)), expected) << text;
  }
}

TEST(PublicAddress, ResolverRefusesTheWholeNameForOneBadAddress) {
  const auto ip = [](const char* text) { return boost::asio::ip::make_address(text); };
  // Builds a resolver around a given lookup function, so these cases choose the answer themselves
  // and ask no DNS server.
  const auto resolver_of = [](SystemNameResolver lookup) {
    return PublicAddressResolver(std::make_shared<const SystemNameResolver>(std::move(lookup)));
  };
  // The private address comes second here and first in the next list, so a check that looked at
  // just one end of the answer would fail one of the two.
  const std::vector<IpAddress> mixed{ip("8.8.8.8"), ip("10.0.0.1")};
  const std::vector<IpAddress> mixed_after{ip("10.0.0.1"), ip("2600::1")};
  const std::vector<IpAddress> good{ip("2600::1"), ip("8.8.4.4")};
  EXPECT_EQ(error_of(resolver_of([&](std::string_view) { return mixed; }).resolve("h")),
            "network fetch destination is not public");
  EXPECT_EQ(error_of(resolver_of([&](std::string_view) { return mixed_after; }).resolve("h")),
            "network fetch destination is not public");
  // An empty answer holds no bad address, so it needs its own refusal; a plain "all are public"
  // test would let it through.
  EXPECT_EQ(error_of(resolver_of([](std::string_view) { return std::vector<IpAddress>{}; }).resolve("h")),
            "network fetch destination is not public");
  // The lookup's own error text must not come through: the caller gets one fixed message instead
  // of "lookup detail".
  EXPECT_EQ(error_of(resolver_of([](std::string_view) -> Result<std::vector<IpAddress>> {
                       return fail_text(ErrorKind::NotFound, "lookup detail");
                     }).resolve("h")),
            "network fetch DNS lookup failed");
  const auto answered = resolver_of([&](std::string_view) { return good; }).resolve("h");
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, good);  // unchanged, in the system's order
}

TEST(PublicAddress, SystemLookupOfAnUnknownNameFails) {
  // Uses the real system lookup. The .invalid top-level domain is reserved and never resolves, so
  // the result does not depend on the network.
  EXPECT_EQ(error_of(PublicAddressResolver(std::make_shared<const SystemNameResolver>(&system_name_lookup))
                         .resolve("no-such-name.invalid")),
            "network fetch DNS lookup failed");
}

// ---- catalog records and checks ----

constexpr std::string_view kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A release that passes every check as it stands, so a test can change one field and know that the
// change caused the refusal. The empty author is deliberate: an author may be empty, a name may
// not.
Release valid_release(std::string id = "my-plugin", std::string version = "1.2.3") {
  Release release;
  release.id = std::move(id);
  release.version = std::move(version);
  release.name = "My Plugin";
  release.author = "";
  release.permissions = {"network.fetch"};
  release.min_app_version = "0.9.0";
  release.platforms = {"windows"};
  // Reads the id and version from the release, because the parameters have been moved from by now.
  // The download address is built from the same pin, so it agrees with whatever id and version
  // were passed in.
  const ReleasePin pin{release.id, release.version, std::string(kSha)};
  release.package = {build_release_url(pin, "download"), 1000, std::string(kSha)};
  return release;
}

TEST(CatalogChecks, ReleaseAddressIsOneFixedForm) {
  EXPECT_EQ(build_release_url({"my-plugin", "1.2.3", std::string(kSha)}, "release"),
            "https://tarvex.app/api/v1/plugins/my-plugin/release?version=1.2.3&sha256=" + std::string(kSha));
  EXPECT_EQ(catalog_user_agent(), "Tarvex/0.9.60 (+https://tarvex.app)");
}

// An id has 1 to 80 lower-case letters, digits and single inner hyphens; a digest has exactly 64
// lower-case hex digits; a version has three numbers without leading zeros. When both identity and
// version are bad, the identity error is the one reported.
TEST(CatalogChecks, IdentityGrammar) {
  const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
      {"a", "1.0.0", std::string(kSha), "ok"},
      {"a-b-9", "1.0.0", std::string(kSha), "ok"},
      {std::string(80, 'a'), "1.0.0", std::string(kSha), "ok"},
      {std::string(81, 'a'), "1.0.0", std::string(kSha), "Invalid catalog release identity"},
      {"", "1.0.0", std::string(kSha), "Invalid catalog release identity"},
      {"My-plugin", "1.0.0", std::string(kSha), "Invalid catalog release identity"},
      {"a--b", "1.0.0", std::string(kSha), "Invalid catalog release identity"},
      {"-a", "1.0.0", std::string(kSha), "Invalid catalog release identity"},
      {"a-", "1.0.0", std::string(kSha), "Invalid catalog release identity"},
      {"a_b", "1.0.0", std::string(kSha), "Invalid catalog release identity"},
      {"a.b", "1.0.0", std::string(kSha), "Invalid catalog release identity"},
      {"a", "1.0.0", std::string(kSha).substr(1), "Invalid catalog release identity"},
      {"a", "1.0.0", "A" + std::string(kSha).substr(1), "Invalid catalog release identity"},
      {"a", "1.0", std::string(kSha), "Invalid release version"},
      {"a", "01.0.0", std::string(kSha), "Invalid release version"},
      {"A", "1.0", std::string(kSha), "Invalid catalog release identity"},  // identity first
  };
  for (const auto& [id, version, sha, expected] : cases) {
    EXPECT_EQ(error_of(validate_catalog_release_identity(id, version, sha)), expected) << id << " " << version;
  }
}

TEST(CatalogChecks, ReleaseAgainstItsPin) {
  // Equal to the defaults of valid_release(), so the case that changes nothing passes.
  const ReleasePin pin{"my-plugin", "1.2.3", std::string(kSha)};
  const std::string mismatch = "Catalog release metadata does not match requested identity";
  // Each entry makes one change to a valid release. The download address is compared as exact
  // text, so swapping its two query parameters is already a mismatch. The size may be 1 to
  // 16,777,216 bytes (16 MiB), a name 1 to 256 characters, and there may be up to 32 permissions;
  // nine platforms are too many. A malformed minimum version keeps its own error.
  const std::pair<std::function<void(Release&)>, std::string> cases[] = {
      {[](Release&) {}, "ok"},
      {[](Release& r) { r.version = "1.2.4"; }, mismatch},
      {[](Release& r) { r.package.download_url = "https://other.example/api/v1/plugins/my-plugin/download?version=1.2.3&sha256=" + std::string(kSha); }, mismatch},
      {[](Release& r) { r.package.download_url = "https://tarvex.app/api/v1/plugins/my-plugin/download?sha256=" + std::string(kSha) + "&version=1.2.3"; }, mismatch},
      {[](Release& r) { r.package.download_url += "&x=1"; }, mismatch},
      {[](Release& r) { r.package.size_bytes = 0; }, mismatch},
      {[](Release& r) { r.package.size_bytes = 16'777'216; }, "ok"},
      {[](Release& r) { r.package.size_bytes = 16'777'217; }, mismatch},
      {[](Release& r) { r.name = ""; }, mismatch},
      {[](Release& r) { r.name = std::string(256, 'n'); }, "ok"},
      {[](Release& r) { r.author = std::string(257, 'a'); }, mismatch},
      {[](Release& r) { r.permissions.assign(32, "p"); }, "ok"},
      {[](Release& r) { r.permissions.assign(33, "p"); }, mismatch},
      {[](Release& r) { r.platforms.clear(); }, mismatch},
      {[](Release& r) { r.platforms.assign(9, "windows"); }, mismatch},
      {[](Release& r) { r.min_app_version = "1"; }, "Invalid release version"},
  };
  for (const auto& [change, expected] : cases) {
    // Built anew for each case, so that changes do not pile up.
    Release release = valid_release();
    change(release);
    EXPECT_EQ(error_of(verify_release_matches_pin(pin, release)), expected)
        << serialize_catalog_release(release);
  }
}

TEST(CatalogChecks, CompatibilityWithThisHost) {
  const std::string refused = "This plugin requires a newer or different Tarvex version";
  // The host counts as version 0.9.60 on "windows". Version parts compare as numbers, the platform
  // name must match in case, and one match in the list is enough. A version that cannot be read
  // gives the version error, not the refusal.
  const std::tuple<std::string, std::vector<std::string>, std::string> cases[] = {
      {"0.9.60", {"windows"}, "ok"},
      {"0.9.6", {"linux", "windows"}, "ok"},  // 60 is more than 6
      {"0.9.61", {"windows"}, refused},
      {"0.10.0", {"windows"}, refused},
      {"0.9.0", {"Windows"}, refused},
      {"0.9.0", {"linux"}, refused},
      {"0.9", {"windows"}, "Invalid release version"},
  };
  for (const auto& [min_version, platforms, expected] : cases) {
    Release release = valid_release();
    release.min_app_version = min_version;
    release.platforms = platforms;
    EXPECT_EQ(error_of(check_release_compatibility(release)), expected) << min_version;
  }
}

std::string release_json(const Release& release) { return serialize_catalog_release(release); }

// Joins the elements and the schema as raw JSON text, so callers can pass in broken or wrongly
// typed pieces; the schema "\"1\"" becomes a JSON string, for example. The extra "other" key is in
// every index and must be ignored.
std::string index_of(const std::vector<std::string>& elements, std::string_view schema = "1") {
  std::string body = R"({"schema_version":)" + std::string(schema) + R"(,"plugins":[)";
  for (std::size_t i = 0; i < elements.size(); ++i) body += (i ? "," : "") + elements[i];
  return body + R"(],"other":{"x":1}})";
}

TEST(CatalogIndex, SchemaAndShape) {
  // The schema must be the integer 1, so 1.0 and "1" are refused. It is judged before the plugin
  // list: a body without a schema gives the schema error even though its list is fine. Text that
  // does not parse gives "Invalid catalog", and so do 200 nested arrays, although they are
  // well-formed JSON.
  const std::pair<std::string, std::string> cases[] = {
      {index_of({}, "1.0"), "Invalid catalog schema"},
      {index_of({}, "2"), "Invalid catalog schema"},
      {index_of({}, "\"1\""), "Invalid catalog schema"},
      {index_of({}, "-1"), "Invalid catalog schema"},
      {"[1]", "Invalid catalog schema"},
      {R"({"plugins":[]})", "Invalid catalog schema"},
      {R"({"schema_version":1})", "Invalid catalog"},
      {R"({"schema_version":1,"plugins":{}})", "Invalid catalog"},
      {"{", "Invalid catalog"},
      {index_of({}) + "x", "Invalid catalog"},
      {std::string(200, '[') + std::string(200, ']'), "Invalid catalog"},
      {index_of({}), "ok"},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(error_of(read_catalog_index(body)), expected) << body.substr(0, 60);
  }
  // The limit of 500 counts raw elements, before they are judged. The element 1 is no release, so
  // these 500 are all dropped and the index still reads as ok, while one more element refuses the
  // whole index.
  EXPECT_EQ(error_of(read_catalog_index(index_of(std::vector<std::string>(500, "1")))), "ok");
  EXPECT_EQ(error_of(read_catalog_index(index_of(std::vector<std::string>(501, "1")))), "Invalid catalog");
}

TEST(CatalogIndex, BadElementsAreLeftOutAndTheRestKeepTheirOrder) {
  Release capital = valid_release("Bad-id");
  Release oversize = valid_release("big");
  // One byte over the package limit of 16,777,216.
  oversize.package.size_bytes = 16'777'217;
  Release empty_name = valid_release("nameless");
  empty_name.name = "";
  Release no_platforms = valid_release("nowhere");
  no_platforms.platforms.clear();
  std::string extra_keys = release_json(valid_release("second"));
  // Position 1 is just after the opening brace, and the inserted text ends in a comma, so the
  // object stays valid JSON. An unknown key must be ignored and must not cost the element its
  // place.
  extra_keys.insert(1, R"("screenshots":[1,2],)");
  // Nine elements go in and three come out: the two named "first" and the one with the extra key.
  // A bad element never fails the whole index.
  const auto reply = read_catalog_index(index_of({
      release_json(valid_release("first")), release_json(capital), "17", R"({"id":"x"})",
      release_json(oversize), release_json(empty_name), release_json(no_platforms), extra_keys,
      release_json(valid_release("first")),
  }));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->host_version, "0.9.60");
  // Has to be fatal, since the lines below index into the list.
  ASSERT_EQ(reply->releases.size(), 3u);
  EXPECT_EQ(reply->releases[0].id, "first");
  EXPECT_EQ(reply->releases[1].id, "second");
  EXPECT_EQ(reply->releases[2].id, "first");  // a repeated id stays
  // The reply carries the eight keys only, each object's keys in byte order.
  const std::string text = json::to_canonical_text(*reply);
  EXPECT_EQ(text.find("screenshots"), std::string::npos);
  // In this canonical form "author" comes before "id"; serialize_catalog_release() writes the id
  // first instead.
  EXPECT_TRUE(text.starts_with(R"({"hostVersion":"0.9.60","releases":[{"author":"","id":"first","min_app_version")"))
      << text;
}

TEST(CatalogRelease, EnvelopeRules) {
  const ReleasePin pin{"my-plugin", "1.2.3", std::string(kSha)};
  const std::string release = release_json(valid_release());
  // Schemas 0 and 2 are read and then called unsupported, while 256, which no unsigned byte can
  // hold, and 1.5 make the whole document invalid. A repeated key is refused but an unknown one is
  // ignored. The array form gives schema and release by position and is accepted. White space may
  // follow the document, other text may not. The last case is a valid release for another version,
  // which only the comparison with the pin catches.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"schema_version":1,"release":)" + release + "}", "ok"},
      {R"({"release":)" + release + R"(,"schema_version":1,"more":true} )", "ok"},
      {R"({"schema_version":2,"release":)" + release + "}", "Unsupported catalog release schema"},
      {R"({"schema_version":0,"release":)" + release + "}", "Unsupported catalog release schema"},
      {R"({"schema_version":256,"release":)" + release + "}", "Invalid catalog release metadata"},
      {R"({"schema_version":1.5,"release":)" + release + "}", "Invalid catalog release metadata"},
      {R"({"schema_version":1,"release":)" + release + R"(,"release":)" + release + "}",
       "Invalid catalog release metadata"},
      {R"({"schema_version":1})", "Invalid catalog release metadata"},
      {R"([1,)" + release + "]", "ok"},
      {R"({"schema_version":1,"release":)" + release + "} x", "Invalid catalog release metadata"},
      {R"({"schema_version":1,"release":)" + release_json(valid_release("my-plugin", "1.2.4")) + "}",
       "Catalog release metadata does not match requested identity"},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(error_of(read_release_document(body, pin)), expected) << body.substr(0, 80);
  }
}

TEST(CatalogRelease, ReplyKeepsDeclarationOrder) {
  // Fields come out in a fixed order, not sorted by key, and the nested package follows the same
  // rule.
  const std::string text = serialize_catalog_release(valid_release());
  EXPECT_TRUE(text.starts_with(R"({"id":"my-plugin","version":"1.2.3","name":"My Plugin","author":"",)")) << text;
  EXPECT_NE(text.find(R"("package":{"download_url":")"), std::string::npos);
  EXPECT_NE(text.find(R"("size_bytes":1000,"sha256":")"), std::string::npos);
}

// ---- transfers ----

TEST(CatalogTransfers, TicketForm) {
  // A ticket is 36 characters, each a hex digit of either case or a dash. Dashes may stand
  // anywhere, so a UUID fits but its layout is not required.
  const std::pair<std::string, bool> cases[] = {
      {std::string(36, '-'), true},
      {"0123456789ABCDEF0123456789abcdef-AbC", true},
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", true},
      {std::string(35, 'a'), false},
      {std::string(37, 'a'), false},
      {std::string(35, 'a') + "g", false},
      {"", false},
  };
  for (const auto& [ticket, expected] : cases) EXPECT_EQ(is_transfer_ticket(ticket), expected) << ticket;
}

// Pads the number with zeros on the left to 36 characters, so 7 becomes 35 zeros and a 7. Decimal
// digits are hex digits too, so each result has a valid ticket form.
std::string ticket_number(int n) {
  const std::string digits = std::to_string(n);
  return std::string(36 - digits.size(), '0') + digits;
}

TEST(CatalogTransfers, ReleasedTicketsAreRememberedUpToTheLast128) {
  test::TempDir temp;
  CatalogTransfers transfers;
  // Cancels tickets 0 to 128 without any of them being admitted. With room for 128, the last one
  // pushes out ticket 0 and leaves 1 to 128.
  for (int i = 0; i < 129; ++i) transfers.cancel(ticket_number(i));
  // The first was pushed out; the second is still remembered, once.
  EXPECT_TRUE(transfers.admit(ticket_number(0), temp.path() / "t").has_value());
  // Frees the single transfer place; otherwise the next admit would report another open
  // installation. Cancelling an open transfer must not add to the remembered tickets: the list is
  // full, and one more would push out ticket 1, which the next line relies on.
  transfers.cancel(ticket_number(0));
  // The refusal uses up the remembered entry, which is why the same ticket is admitted straight
  // afterwards.
  EXPECT_EQ(error_of(transfers.admit(ticket_number(1), temp.path() / "t")), "Catalog installation cancelled");
  EXPECT_TRUE(transfers.admit(ticket_number(1), temp.path() / "t").has_value());
}

TEST(CatalogTransfers, OneTransferAtATimeAndAnOldFolderIsLeftAlone) {
  test::TempDir temp;
  // Neither folder exists yet, so admit() has to create both.
  const auto root = temp.path() / "data" / "catalog-transfers";
  CatalogTransfers transfers;
  const auto first = transfers.admit(ticket_number(1), root);
  ASSERT_TRUE(first);
  // Masking with perms::all keeps only the nine access bits, which must give the owner full access
  // and nobody else any.
  EXPECT_EQ(std::filesystem::status(root).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(error_of(transfers.admit(ticket_number(2), root)), "Another catalog installation is already open");
  // Admitting the open ticket a second time is refused as well; it does not hand back the running
  // transfer.
  EXPECT_EQ(error_of(transfers.admit(ticket_number(1), root)), "Another catalog installation is already open");
  // An output stream creates no folders, so this write needs the ticket's folder made by admit().
  // The file makes sure that cancel() removes a folder that is not empty.
  std::ofstream(root / ticket_number(1) / "package.txx") << "x";
  transfers.cancel(ticket_number(1));
  // The value returned by admit() stays usable after the cancel, and through it running work
  // learns that it should stop.
  EXPECT_TRUE(first->stop_requested());
  EXPECT_FALSE(std::filesystem::exists(root / ticket_number(1)));

  // The transfer place is free again, so only the folder already on disk can cause the refusal.
  // Its contents must survive, and the failed admit must not leave the ticket registered, or it
  // would block later installations.
  std::filesystem::create_directories(root / ticket_number(3));
  std::ofstream(root / ticket_number(3) / "keep") << "earlier run";
  EXPECT_EQ(error_of(transfers.admit(ticket_number(3), root)), "Catalog cache unavailable");
  EXPECT_TRUE(std::filesystem::exists(root / ticket_number(3) / "keep"));
  EXPECT_FALSE(transfers.is_registered(ticket_number(3)));
}

TEST(CatalogTransfers, DownloadSlotIsTakenWithoutWaiting) {
  CatalogTransfers transfers;
  ASSERT_TRUE(transfers.try_take_download_slot());
  {
    // Takes over the place already won by try_take_download_slot() and gives it back at the end of
    // the scope. It does not take one itself, so the try must have succeeded first.
    const DownloadSlot slot(transfers);
    EXPECT_FALSE(transfers.try_take_download_slot());
  }
  EXPECT_TRUE(transfers.try_take_download_slot());
}

TEST(CatalogTransfers, PackageAgainstItsRelease) {
  Release release = valid_release();
  // The repeated "a" is deliberate: permissions are compared without regard to order but with
  // their counts, so {"a","b","a"} matches and {"a","b"} does not.
  release.permissions = {"b", "a", "a"};
  release.platforms = {"windows", "linux"};
  PluginInstallInspection inspection;
  inspection.manifest.id = release.id;
  inspection.manifest.version = release.version;
  inspection.manifest.name = release.name;
  inspection.manifest.author = release.author;
  inspection.manifest.min_app_version = release.min_app_version;
  // Platforms, unlike permissions, must match in order as well; the case that swaps the two is
  // refused.
  inspection.manifest.platforms = release.platforms;
  inspection.manifest.permissions = {"a", "b", "a"};  // another order passes
  inspection.fingerprint = release.package.sha256;
  const std::string refused = "Plugin archive does not match its verified release";
  // A manifest may lack the minimum version or the platforms, but against a release a missing
  // value is a mismatch, not a wildcard. The digest begins with 0, so writing 'f' there really
  // changes it.
  const std::pair<std::function<void(PluginInstallInspection&)>, std::string> cases[] = {
      {[](PluginInstallInspection&) {}, "ok"},
      {[](PluginInstallInspection& i) { i.manifest.min_app_version.reset(); }, refused},
      {[](PluginInstallInspection& i) { i.manifest.platforms.reset(); }, refused},
      {[](PluginInstallInspection& i) { i.manifest.platforms = {{"linux", "windows"}}; }, refused},
      {[](PluginInstallInspection& i) { i.manifest.permissions = {"a", "b"}; }, refused},
      {[](PluginInstallInspection& i) { i.manifest.author = "Someone"; }, refused},
      {[](PluginInstallInspection& i) { i.fingerprint[0] = 'f'; }, refused},
  };
  for (const auto& [change, expected] : cases) {
    PluginInstallInspection changed = inspection;
    change(changed);
    EXPECT_EQ(error_of(verify_package_against_release(release, changed)), expected);
  }
}

// ---- images ----

std::string sha256_of(std::string_view bytes) {
  unsigned char hash[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), hash, &length, EVP_sha256(), nullptr);
  std::string out;
  // Two lower-case digits per byte give 64 characters, the only form in which the catalog checks
  // accept a digest.
  for (unsigned char b : hash) out += fmt::format("{:02x}", b);
  return out;
}

TEST(CatalogImage, OnlyTheCatalogsOwnImagePaths) {
  const std::string base = "https://tarvex.app/api/v1/plugins/my-plugin/images/" + std::string(kSha);
  const std::string origin = "Invalid catalog image origin or path";
  // Scheme, host and port are compared as parsed, so an upper-case host and an explicit 443 pass.
  // Even an empty query or fragment is refused. The %2D is not decoded into a hyphen, so the id
  // fails its grammar. The format call makes 64 letters A, a digest of the right length in the
  // wrong case; both of these get past the path check and fail on identity.
  const std::pair<std::string, std::string> cases[] = {
      {base, "ok"},
      {"https://TARVEX.app:443/api/v1/plugins/my-plugin/images/" + std::string(kSha), "ok"},
      {base + "?", origin},
      {base + "?a=1", origin},
      {base + "#", origin},
      {base + "/", origin},
      {"https://u@tarvex.app/api/v1/plugins/my-plugin/images/" + std::string(kSha), origin},
      {"http://tarvex.app/api/v1/plugins/my-plugin/images/" + std::string(kSha), origin},
      {"https://tarvex.app:8443/api/v1/plugins/my-plugin/images/" + std::string(kSha), origin},
      {"https://tarvex.app/api/v1/plugins/my-plugin/image/" + std::string(kSha), origin},
      {"https://tarvex.app/api/v1/plugins/my%2Dplugin/images/" + std::string(kSha),
       "Invalid catalog release identity"},
      {"https://tarvex.app/api/v1/plugins/my-plugin/images/" + fmt::format("{:A<64}", ""),
       "Invalid catalog release identity"},
      {"not a url", "Invalid catalog image"},
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(error_of(parse_catalog_image_url(address)), expected) << address;
  }
}

TEST(CatalogImage, FitsTheBoxUpOrDown) {
  // Images are scaled in proportion, up or down, until they touch a box of 1600 by 1200. 1000x1000
  // is bound by the height and becomes 1200x1200. For 3x2 the height is 1600 × 2 / 3 = 1066.7,
  // rounded to 1067. For 8192x1 it would be about 0.2 and is raised to 1, so no side ends up as
  // zero.
  const std::tuple<int, int, int, int> cases[] = {
      {400, 300, 1600, 1200}, {8000, 2000, 1600, 400}, {1000, 1000, 1200, 1200},
      {1, 1, 1200, 1200},     {8192, 1, 1600, 1},      {3, 2, 1600, 1067},
  };
  for (const auto& [w, h, out_w, out_h] : cases) {
    EXPECT_EQ(fit_catalog_image(w, h), std::pair(out_w, out_h)) << w << "x" << h;
  }
}

TEST(CatalogImage, EachStageRefusesWhatItMust) {
  // Passes the true digest of the bytes, so the checksum stage succeeds and the error has to come
  // from a later one.
  const auto checked = [](const std::string& bytes) { return error_of(hash_catalog_image(bytes, sha256_of(bytes))); };
  const std::string png = grey_png(40, 30);
  EXPECT_EQ(error_of(hash_catalog_image(png, sha256_of(png + "x"))), "Catalog image checksum mismatch");
  // As a plain literal this ends at its first zero byte, which leaves the signature and one more
  // byte; that is enough to recognise the format.
  EXPECT_EQ(checked("GIF89a\x01\x00\x01\x00"), "Unsupported catalog image");
  EXPECT_EQ(checked("BM" + std::string(60, '\0')), "Unsupported catalog image");
  // The length of 12 is given because the text starts with zero bytes. The literal is split so
  // that the f of "ftyp" is not read as part of the hex escape.
  EXPECT_EQ(checked(std::string("\0\0\0\x1C" "ftypavif", 12) + std::string(20, '\0')), "Unsupported catalog image");
  // Bytes of no known image format count as invalid, not as unsupported.
  EXPECT_EQ(checked("1234 plain text"), "Invalid catalog image");
  EXPECT_EQ(checked(""), "Invalid catalog image");
  // Twenty bytes hold the signature, the chunk length and type, and the width, and end before the
  // height.
  EXPECT_EQ(checked(png.substr(0, 20)), "Invalid catalog image");
  // Sizes are read from the header: no pixel data is needed to refuse them.
  EXPECT_EQ(checked(png_head(8193, 10)), "Catalog image dimensions exceed limit");
  // Both sides are within the limit here, but 8000 × 4001 is 32,008,000 pixels. The next case has
  // exactly 32,000,000, which is still allowed, and then fails for want of pixel data.
  EXPECT_EQ(checked(png_head(8000, 4001)), "Catalog image dimensions exceed limit");
  EXPECT_EQ(checked(png_head(8000, 4000)), "Invalid catalog image");  // passes the size check
  // Damaged pixel data is refused, not answered with blank rows.
  std::string broken = test_net::png_signature_and_header(64, 64);
  // The header and the chunk sequence are in order, so the refusal must come from unpacking the
  // data.
  test_net::put_chunk(broken, "IDAT", "this is not a zlib stream at all");
  test_net::put_chunk(broken, "IEND", "");
  EXPECT_EQ(checked(broken), "Invalid catalog image");
}

TEST(CatalogImage, AnswersAFreshPngFittedToTheBox) {
  const std::tuple<int, int, std::uint32_t, std::uint32_t> cases[] = {
      {400, 300, 1600, 1200}, {4000, 1000, 1600, 400}, {1, 1, 1200, 1200}};
  for (const auto& [w, h, out_w, out_h] : cases) {
    const std::string png = grey_png(w, h);
    const auto answer = hash_catalog_image(png, sha256_of(png));
    // Fatal, because the next line dereferences the answer.
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_TRUE(answer->starts_with("data:image/png;base64,"));
    // The prefix "data:image/png;base64," is 22 characters long; the base64 text starts right
    // after it.
    const std::string decoded = test_net::decode_base64(std::string_view(*answer).substr(22));
    EXPECT_EQ(test_net::png_size(decoded), std::pair(out_w, out_h)) << w << "x" << h;
  }
}

// ---- plugin fetch request rules ----

TEST(PluginFetchRules, UrlAndAccept) {
  const std::string invalid = "Network fetch request is invalid";
  const std::string refused = "Network fetch destination is not allowed";
  const std::string long_tail = "http://example.com/" + std::string(2048 - 19, 'a');
  ASSERT_EQ(long_tail.size(), 2048u);
  const std::pair<std::string, std::string> urls[] = {
      {"https://example.com/x", "ok"},    {"http://example.com", "ok"},
      {long_tail, "ok"},                  {long_tail + "a", invalid},
      {"", invalid},                      {"example.com", invalid},
      {"ftp://example.com/", refused},    {"file:///etc/passwd", refused},
      {"data:text/plain,x", refused},     {"http://8.8.8.8/", refused},
      {"http://[2600::1]/", refused},     {"http://0x08080808/", refused},
      {"http://u@example.com/", refused}, {"http://u:p@example.com/", refused},
      {"http://:p@example.com/", refused},
  };
  for (const auto& [url, expected] : urls) EXPECT_EQ(error_of(validate_fetch_url(url)), expected) << url;

  // Leaving the value out is fine, but an empty one is not. Up to 512 bytes pass, with tabs and
  // non-ASCII bytes among them. Line breaks are refused because they could begin another header
  // line, as in "a\r\nX: y"; so are zero bytes and DEL. The explicit length of 3 keeps the text
  // after the zero byte in the string.
  const std::pair<std::optional<std::string>, std::string> accepts[] = {
      {std::nullopt, "ok"},           {std::string(512, 'a'), "ok"},  {"text/html;\tq=1", "ok"},
      {"t\xC3\xA9xt", "ok"},          {"", invalid},                   {std::string(513, 'a'), invalid},
      {"a\r\nX: y", invalid},         {"a\nb", invalid},               {std::string("a\0b", 3), invalid},
      {"a\x7F", invalid},
  };
  for (const auto& [accept, expected] : accepts) EXPECT_EQ(error_of(validate_fetch_accept(accept)), expected);
}

TEST(PluginFetchRules, ReportedHeaders) {
  // The first Content-Type is one byte over the limit of 1024, so the name is missing from the
  // result even though a good second value follows. The ETag is dropped for its non-ASCII bytes
  // and Set-Cookie is not reported, while an empty Last-Modified is kept.
  const HeaderFields fields = {
      {"Content-Type", std::string(1025, 'a')}, {"content-type", "text/html"},
      {"ETag", "\"v\xC3\xA9\""},               {"Set-Cookie", "a=1"},
      {"Cache-Control", "no-cache"},            {"cache-control", "max-age=5"},
      {"Last-Modified", ""},
  };
  const auto headers = collect_fetch_response_headers(fields);
  // The first value of a name decides, even when it is refused.
  EXPECT_EQ(headers, (HttpHeaderMap{{"cache-control", "no-cache"}, {"last-modified", ""}}));
  // A value of exactly 1024 bytes is kept, and the name is matched in any case and stored in lower
  // case.
  EXPECT_EQ(collect_fetch_response_headers({{"CONTENT-TYPE", std::string(1024, 'b')}}).at("content-type").size(),
            1024u);
}

}  // namespace
}  // namespace tx::plugins
